#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/manifest.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/workspace_safety/safety.hpp"

namespace {

namespace ws = tarvo_ingest::workspace_safety;
using tarvo_ingest::manifest::LimitRule;
using tarvo_ingest::manifest::Manifest;
using tarvo_ingest::manifest::Per;
using Lines = std::vector<std::string>;

const std::string kValid =
    "connector: shop_api\nversion: 1\ndisplay_name: Shop\n"
    "hosts: [api.example.test]\n"
    "setup: {sections: [], fields: []}\n"
    "http: {base_url: 'https://api.example.test'}\n"
    "check: {request: {url: /me}}\n"
    "streams:\n"
    "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders}, output: {schema: "
    "shop_api/orders, unique_keys: [id]}}\n";

const tarvo_ingest::schema::SchemaTexts kSchemas{{"shop_api/orders", R"([{"name": "id", "type": "INT64"}])"}};

// The fixture with one piece of it replaced.
std::string with(const std::string& from, const std::string& to) {
  std::string text = kValid;
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

Lines safety_of(const std::string& text) {
  auto m = Manifest::parse(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  return m ? ws::workspace_safety_problems(*m) : Lines{};
}

struct Case {
  std::string from, to;
  Lines expected;
};

}  // namespace

TEST(WorkspaceSafety, FixturePassesAndGetsDefaultLimits) {
  auto m = ws::validate_workspace_connector(kValid, kSchemas);
  ASSERT_TRUE(m) << m.error().front();
  ASSERT_EQ(m->limits.budgets.size(), 1u);
  const auto& [name, budget] = m->limits.budgets.front();
  EXPECT_EQ(name, "workspace_default");
  EXPECT_EQ(budget.label, "Workspace connector default limit");
  EXPECT_EQ(budget.key, "{{ source.id }}");
  EXPECT_EQ(budget.rules, (std::vector<LimitRule>{LimitRule{LimitRule::Rate{5, Per::Second}},
                                                  LimitRule{LimitRule::Rate{10000, Per::Day}}}));
  EXPECT_EQ(m->http.budget, "workspace_default");
}

TEST(WorkspaceSafety, EachBrokenRuleGivesItsProblem) {
  const std::string id64(64, 'a');
  const std::string snake =
      "' must be snake_case (lowercase letters, digits, underscores, starting with a letter, 2-64 chars).";
  const std::vector<Case> cases{
      {"connector: shop_api", "connector: s", {"connector: 's" + snake}},
      {"connector: shop_api", "connector: a" + id64, {"connector: 'a" + id64 + snake}},
      {"connector: shop_api", "connector: '9shop'", {"connector: '9shop" + snake}},
      {"connector: shop_api", "connector: _shop", {"connector: '_shop" + snake}},
      {"connector: shop_api", "connector: Shop", {"connector: 'Shop" + snake}},
      {"connector: shop_api", "connector: shop-api", {"connector: 'shop-api" + snake}},
      {"connector: shop_api", "connector: ab", {}},
      {"connector: shop_api", "connector: " + id64, {}},
      {"connector: shop_api", "connector: stripe", {"connector: 'stripe' conflicts with a built-in connector ID."}},
      {"hosts: [api.example.test]", "hosts: []", {"hosts: workspace connectors must declare at least one host."}},
      {"hosts: [api.example.test]",
       "hosts: [a.test, b.test, c.test, d.test, e.test, LocalHost]",
       {"hosts: workspace connectors may list at most 5 hosts (got 6).",
        "hosts: 'LocalHost' is not allowed (local or metadata hostname)."}},
      {"hosts: [api.example.test]",
       "hosts: ['*', '*.com', '*.example.test']",
       {"hosts: '*' is not allowed (a wildcard stands only for the first label of a domain of two labels or more, as "
        "in *.example.com).",
        "hosts: '*.com' is not allowed (a wildcard stands only for the first label of a domain of two labels or "
        "more, as in *.example.com)."}},
      {"display_name: Shop",
       "display_name: \"Sh\\0op\"",
       {"display_name: a display name may not hold a NUL character."}},
      {"hosts: [api.example.test]",
       "hosts: [api.example.test, 'http://api.example.test', '{{ config.host }}']",
       {"hosts: 'http://api.example.test' is not allowed (non-HTTPS scheme)."}},
      {"'https://api.example.test'",
       "'HTTP://api.example.test'",
       {"http.base_url: workspace connectors must use https:// (got 'HTTP://api.example.test')."}},
      {"url: /me",
       "url: 'https://10.0.0.1/me'",
       {"check.request.url: host '10.0.0.1' is not allowed (IP address literal)."}},
      {"url: /v1/orders", "url: 'https://{{ config.host }}/v1/orders'", {}},
      {"url: /v1/orders",
       "url: 'ftp://api.example.test/x'",
       {"streams.orders.request.url: workspace connectors must use https:// (got 'ftp://api.example.test/x')."}},
      {"url: /v1/orders}",
       "url: /v1/orders}, parent: {stream: orders, request: {url: 'https://localhost./x'}}",
       {"streams.orders.parent.request.url: host 'localhost.' is not allowed (local or metadata hostname)."}},
      {"url: /v1/orders}",
       "url: /v1/orders}, files: {url: image_url, key: [id], hosts: [cdn.example.test], types: {}, into: f}",
       {"streams.orders.files: workspace connectors may not use `files:` downloads in v1."}},
      {"check:", "in_place: bigquery\ncheck:", {"in_place: workspace connectors may not use `in_place` in v1."}},
      {"check:", "database: mongodb\ncheck:", {"database: workspace connectors may not use `database` drivers in v1."}},
      {"check:",
       "models: [{key: plain, name: P, sql: x}, {key: ads, name: A, sql: x, role: ad_data}]\ncheck:",
       {"models.ads: canonical `role:` models are not allowed in workspace connectors in v1 (plain models are "
        "allowed)."}},
      {"check:",
       "auth: {type: oauth2, service: shop}\ncheck:",
       {"auth: workspace connectors may not use `oauth2` in v1 (new OAuth sign-in providers require a release)."}},
  };
  for (const auto& c : cases) EXPECT_EQ(safety_of(with(c.from, c.to)), c.expected) << c.to;
}

TEST(WorkspaceSafety, AuthenticationUrlsByKind) {
  const std::vector<Case> cases{
      {"check:",
       "auth: {type: client_credentials, token_url: 'http://t.test/t', client_id: a, client_secret: b}\ncheck:",
       {"auth.token_url: workspace connectors must use https:// (got 'http://t.test/t')."}},
      {"check:",
       "auth: {type: refresh_token, token_url: 'https://[::1]/t', client_id: a, refresh_token: r}\ncheck:",
       {"auth.token_url: host '[::1]' is not allowed (IP address literal)."}},
      {"check:",
       "auth: {type: token_login, login_url: 'https://127.0.0.1/l'}\ncheck:",
       {"auth.login_url: host '127.0.0.1' is not allowed (IP address literal)."}},
      {"check:",
       "auth: {type: token_login, login_url: 'https://a.test/l', refresh_url: 'http://a.test/r'}\ncheck:",
       {"auth.refresh_url: workspace connectors must use https:// (got 'http://a.test/r')."}},
      {"check:",
       "auth: {type: oidc_signin, authorize_url: 'http://a.test/a', signin_url: 'https://localhost/s', "
       "token_url: 'https://metadata.google.internal/t', client_id: c}\ncheck:",
       {"auth.authorize_url: workspace connectors must use https:// (got 'http://a.test/a').",
        "auth.signin_url: host 'localhost' is not allowed (local or metadata hostname).",
        "auth.token_url: host 'metadata.google.internal' is not allowed (local or metadata hostname)."}},
      // A service account's token URL is written in the manifest too.
      {"check:",
       "auth: {type: gcp_service_account, key: k, token_url: 'https://169.254.169.254/t'}\ncheck:",
       {"auth.token_url: host '169.254.169.254' is not allowed (IP address literal)."}},
  };
  for (const auto& c : cases) EXPECT_EQ(safety_of(with(c.from, c.to)), c.expected) << c.to;
}

TEST(WorkspaceSafety, EveryOtherRequestIsHeldToTheUrlRule) {
  const std::string bad = "'http://api.example.test/x'";
  const auto refused = [](const std::string& label) {
    return Lines{label + ": workspace connectors must use https:// (got 'http://api.example.test/x')."};
  };
  const std::vector<Case> cases{
      {"url: /v1/orders}",
       "url: /v1/orders}, incremental: {cursor_field: updated, seed: {request: {url: " + bad + "}}}",
       refused("streams.orders.incremental.seed.request.url")},
      {"url: /v1/orders}",
       "url: /v1/orders}, lookup: {batch: 5, id: id, results: data, into: x, request: {url: " + bad + "}}",
       refused("streams.orders.lookup.request.url")},
      {"url: /v1/orders}", "url: /v1/orders}, async_job: {when: 'true', start: {url: " + bad + "}, url: x}",
       refused("streams.orders.async_job.start.url")},
      {"url: /v1/orders}", "url: /v1/orders}, async_job: {when: 'true', start: {url: /s}, url: " + bad + "}",
       refused("streams.orders.async_job.url")},
      {"url: /v1/orders}",
       "url: /v1/orders}, inner_pages: {list: a, token: '{{ record.next }}', items: data, next: '', request: {url: " +
           bad + "}}",
       refused("streams.orders.inner_pages.request.url")},
      {"check:",
       "verification: {name: v, label: V, streams: [orders], metrics: {}, local: x, tolerance: 0, request: {url: " +
           bad + "}}\ncheck:",
       refused("verification.request.url")},
      {"setup: {sections: [], fields: []}",
       "setup: {sections: [], fields: [], options: {accounts: {request: {url: " + bad + "}, value: v, label: l}}}",
       refused("setup.options.accounts.request.url")},
  };
  for (const auto& c : cases) EXPECT_EQ(safety_of(with(c.from, c.to)), c.expected) << c.to;
}

TEST(WorkspaceSafety, HostRule) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"api.example.test", ""},
      {"api.example.test.", ""},
      {"localhost.example.test", ""},
      {"https://api.example.test", ""},
      {"LOCALHOST", "local or metadata hostname"},
      {"localhost.", "local or metadata hostname"},
      {"api.localhost", "local or metadata hostname"},
      {"metadata.google.internal", "local or metadata hostname"},
      {"Metadata.Google.Internal.", "local or metadata hostname"},
      {"https://localhost", "local or metadata hostname"},
      {"[::1]", "IP address literal"},
      {"10.0.0.1", "IP address literal"},
      {"127.1", "IP address literal"},
      {"0x7f000001", "IP address literal"},
      {"127.0.0.1.", "IP address literal"},
      {"http://api.example.test", "non-HTTPS scheme"},
      {"ftp://api.example.test", "non-HTTPS scheme"},
      {"*.example.test", ""},
      {"*", "a wildcard stands only for the first label of a domain of two labels or more, as in *.example.com"},
      {"*.com", "a wildcard stands only for the first label of a domain of two labels or more, as in *.example.com"},
      {"*.com.", "a wildcard stands only for the first label of a domain of two labels or more, as in *.example.com"},
      {"api.*.example.test",
       "a wildcard stands only for the first label of a domain of two labels or more, as in *.example.com"},
      {"*api.example.test",
       "a wildcard stands only for the first label of a domain of two labels or more, as in *.example.com"},
  };
  for (const auto& [host, reason] : cases) EXPECT_EQ(ws::host_refusal(host), reason) << host;
}

TEST(WorkspaceSafety, UrlRule) {
  const std::vector<std::pair<std::string, Lines>> cases{
      {"", {}},
      {"/v1/x", {}},
      {"v1/orders", {}},
      {"https://{{ config.host }}/x", {}},
      {"https://api.example.test/{{ cursor }}", {}},
      {" https://API.example.test/x\u00a0", {}},
      {"http:{{ x }}", {"u: workspace connectors must use https:// (got 'http:{{ x }}')."}},
      {"https://127.0.0.1/{{ cursor }}", {"u: host '127.0.0.1' is not allowed (IP address literal)."}},
      {"https://user@10.1.2.3/", {"u: host '10.1.2.3' is not allowed (IP address literal)."}},
      {"//localhost/x", {"u: host 'localhost' is not allowed (local or metadata hostname)."}},
      {"https://LOCALHOST/x", {"u: host 'localhost' is not allowed (local or metadata hostname)."}},
      {"https://", {"u: 'https://' is not a valid URL."}},
      {"https:api.example.test", {"u: 'https:api.example.test' is not a valid URL."}},
      {"https://exa mple.test/", {"u: 'https://exa mple.test/' is not a valid URL."}},
      {"https://evil.test\\@api.example.test/", {"u: 'https://evil.test\\@api.example.test/' is not a valid URL."}},
      {"javascript:alert(1)", {"u: workspace connectors must use https:// (got 'javascript:alert(1)')."}},
      // The host the request goes to, whatever stands around it.
      {"https://api.example.test@127.0.0.1/", {"u: host '127.0.0.1' is not allowed (IP address literal)."}},
      {"https://127.0.0.1#@api.example.test/", {"u: host '127.0.0.1' is not allowed (IP address literal)."}},
      {"https://%6Cocalhost/x", {"u: host 'localhost' is not allowed (local or metadata hostname)."}},
      {"https://%25.example.test/", {"u: 'https://%25.example.test/' is not a valid URL."}},
      {"https://256.1.1.1/", {"u: 'https://256.1.1.1/' is not a valid URL."}},
  };
  for (const auto& [url, expected] : cases) {
    Lines out;
    ws::check_url("u", url, out);
    EXPECT_EQ(out, expected) << url;
  }
}

TEST(WorkspaceSafety, DefaultLimitsKeepTheAuthorsChoices) {
  // Own budget: nothing added, an unset http.budget stays unset.
  auto own = Manifest::parse(
      with("check:", "limits: {budgets: {api: {key: k, rules: [{requests: 1, per: second}]}}}\ncheck:"));
  ASSERT_TRUE(own);
  ws::apply_default_workspace_limits(*own);
  ASSERT_EQ(own->limits.budgets.size(), 1u);
  EXPECT_EQ(own->limits.budgets.front().first, "api");
  EXPECT_FALSE(own->http.budget);

  // No budget but http.budget named: the default is added, the name kept.
  auto named = Manifest::parse(kValid);
  ASSERT_TRUE(named);
  named->http.budget = "other";
  ws::apply_default_workspace_limits(*named);
  ASSERT_EQ(named->limits.budgets.size(), 1u);
  EXPECT_EQ(named->limits.budgets.front().first, "workspace_default");
  EXPECT_EQ(named->http.budget, "other");
}

TEST(WorkspaceSafety, ValidateReportsLoadProblemsLineByLine) {
  auto broken = ws::validate_workspace_connector("connector: [", kSchemas);
  ASSERT_FALSE(broken);
  ASSERT_FALSE(broken.error().empty());
  for (const auto& line : broken.error()) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_FALSE(line.empty());
  }
  EXPECT_TRUE(broken.error().front().starts_with("YAML: ")) << broken.error().front();

  // A manifest that loads but breaks a safety rule.
  auto unsafe = ws::validate_workspace_connector(with("connector: shop_api", "connector: stripe"), kSchemas);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), Lines{"connector: 'stripe' conflicts with a built-in connector ID."});
}

TEST(WorkspaceSafety, BuiltinSchemaKeysAreRefused) {
  auto schemas = kSchemas;
  schemas.emplace("stripe/source/charges", R"([{"name": "id", "type": "STRING"}])");
  auto refused = ws::validate_workspace_connector(kValid, schemas);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Lines{"schemas: 'stripe/source/charges' is the key of a built-in connector's table; "
                                   "workspace connectors may not register a schema under it."});
}

// The engine keeps one schema per key: one offered under another workspace
// connector's key would be what that connector's syncs load with.
TEST(WorkspaceSafety, AnotherConnectorsSchemaKeysAreRefused) {
  auto schemas = kSchemas;
  schemas.emplace("rich_shop/items", R"([{"name": "id", "type": "INT64"}])");
  auto refused = ws::validate_workspace_connector(kValid, schemas);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Lines{"schemas: 'rich_shop/items' is another connector's key; the schemas of shop_api "
                                   "are named 'shop_api/' followed by the table."});
  EXPECT_TRUE(ws::validate_workspace_connector(kValid, kSchemas)) << "its own keys pass";
}

// A connector's own tables come with their schemas, whatever this process
// has loaded: a version saved without them validated while an earlier one
// was loaded, and did not load at the next start.
TEST(WorkspaceSafety, ItsOwnSchemasMustComeWithIt) {
  ASSERT_TRUE(tarvo_ingest::schema::workspace_schemas().put(kSchemas));
  auto refused = ws::validate_workspace_connector(kValid, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            Lines{"streams.orders: its schema 'shop_api/orders' is not among the connector's schemas."});
}

// Column names that differ by case alone, or not at all, are one column in
// the warehouse, and every load into the table would fail.
TEST(WorkspaceSafety, ColumnsNamedTwiceAreRefused) {
  for (
      const char* columns :
      {R"([{"name": "id", "type": "STRING"}, {"name": "email", "type": "STRING"}, {"name": "Email", "type": "STRING"}])",
       R"([{"name": "id", "type": "STRING"}, {"name": "email", "type": "STRING"}, {"name": "email", "type": "STRING"}])"}) {
    auto schemas = kSchemas;
    schemas["shop_api/orders"] = columns;
    auto refused = ws::validate_workspace_connector(kValid, schemas);
    ASSERT_FALSE(refused) << columns;
    const std::string second = schemas["shop_api/orders"].find("Email") != std::string::npos ? "Email" : "email";
    EXPECT_EQ(refused.error(), Lines{"schema 'shop_api/orders': the columns email and " + second +
                                     " would be one column, since column names here don't differ by case alone."});
  }
}

// A column or RECORD field with no name, a NUL in its name, or fields of one
// RECORD named alike but for case, make a table or STRUCT the warehouse
// refuses: such a schema passed, and every sync failed with DuckDB's parser
// or binder text.
TEST(WorkspaceSafety, NamesTheWarehouseCannotHoldAreRefused) {
  const std::string prefix = "schema 'shop_api/orders': ";
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"name": "", "type": "STRING"})", "a column has an empty name; give every column a name."},
      {R"({"name": "a\u0000b", "type": "STRING"})", "a column's name holds a NUL character; name it otherwise."},
      {R"({"name": "r", "type": "RECORD", "fields": [{"name": "", "type": "STRING"}]})",
       "a field of r has an empty name; give every field a name."},
      {R"({"name": "r", "type": "RECORD", "fields": [{"name": "x\u0000", "type": "STRING"}]})",
       "a field of r has a name holding a NUL character; name it otherwise."},
      {R"({"name": "r", "type": "RECORD", "fields": [{"name": "city", "type": "STRING"},
                                                     {"name": "City", "type": "STRING"}]})",
       "the fields city and City of r would be one field, since field names here don't differ by case alone."},
      {R"({"name": "r", "type": "RECORD", "mode": "REPEATED", "fields": [
            {"name": "in", "type": "RECORD", "fields": [{"name": "a", "type": "STRING"},
                                                        {"name": "a", "type": "INT64"}]}]})",
       "the fields a and a of r.in would be one field, since field names here don't differ by case alone."},
  };
  for (const auto& [column, problem] : cases) {
    auto schemas = kSchemas;
    schemas["shop_api/orders"] = R"([{"name": "id", "type": "STRING"}, )" + column + "]";
    auto refused = ws::validate_workspace_connector(kValid, schemas);
    ASSERT_FALSE(refused) << column;
    EXPECT_EQ(refused.error(), Lines{prefix + problem}) << column;
  }
  // Fields alike in two RECORDs, or alike to a column, are apart.
  auto schemas = kSchemas;
  schemas["shop_api/orders"] = R"([{"name": "id", "type": "STRING"},
      {"name": "a", "type": "RECORD", "fields": [{"name": "id", "type": "STRING"}, {"name": "b", "type": "STRING"}]},
      {"name": "c", "type": "RECORD", "fields": [{"name": "B", "type": "STRING"}]}])";
  EXPECT_TRUE(ws::validate_workspace_connector(kValid, schemas));
}

// The rows are staged beside columns of the engine's own: a schema column
// of one of their names passed, and every sync failed with "Column with name
// _seq already exists!".
TEST(WorkspaceSafety, ColumnsNamedAsTheStagingColumnsAreRefused) {
  for (const char* name : {"_seq", "_Unknown", "_LATEST"}) {
    auto schemas = kSchemas;
    schemas["shop_api/orders"] =
        fmt::format(R"([{{"name": "id", "type": "STRING"}}, {{"name": "{}", "type": "INT64"}}])", name);
    auto refused = ws::validate_workspace_connector(kValid, schemas);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), Lines{fmt::format("schema 'shop_api/orders': the column {} has a name the engine keeps "
                                                 "for the rows it loads (_seq, _unknown and _latest); name it "
                                                 "otherwise.",
                                                 name)});
  }
  auto schemas = kSchemas;
  schemas["shop_api/orders"] = R"([{"name": "id", "type": "STRING"}, {"name": "seq", "type": "INT64"}])";
  EXPECT_TRUE(ws::validate_workspace_connector(kValid, schemas));
}

TEST(WorkspaceSafety, SchemaCompatibility) {
  const std::string base = R"([{"name": "id", "type": "INT64"},
                               {"name": "tags", "type": "STRING", "mode": "REPEATED"},
                               {"name": "addr", "type": "RECORD", "fields": [{"name": "city", "type": "STRING"}]}])";
  const std::string tail = R"(, {"name": "tags", "type": "STRING", "mode": "REPEATED"},
                               {"name": "addr", "type": "RECORD", "fields": [{"name": "city", "type": "STRING"}]}])";
  const std::string suffix = "; published connectors may only widen tables.";
  const std::vector<std::pair<std::string, Lines>> cases{
      {base, {}},
      // Adding and dropping columns widen or leave the table.
      {R"([{"name": "id", "type": "INT64"}, {"name": "extra", "type": "DATE"}])", {}},
      {R"([{"name": "id", "type": "FLOAT64"})" + tail,
       {"schema 's' column 'id': breaking type change from Integer (repeated=false) to Float (repeated=false)" +
        suffix}},
      {R"([{"name": "id", "type": "INT64", "mode": "REPEATED"})" + tail,
       {"schema 's' column 'id': breaking type change from Integer (repeated=false) to Integer (repeated=true)" +
        suffix}},
      {R"([{"name": "id", "type": "INT64"},
           {"name": "addr", "type": "RECORD", "fields": [{"name": "city", "type": "STRING"},
                                                         {"name": "zip", "type": "STRING"}]}])",
       {"schema 's' column 'addr': breaking type change from Record([Column { name: \"city\", kind: String, "
        "repeated: false }]) (repeated=false) to Record([Column { name: \"city\", kind: String, repeated: false }, "
        "Column { name: \"zip\", kind: String, repeated: false }]) (repeated=false)" +
        suffix}},
      // The warehouse finds a column whatever its case: a rename in case
      // alone is the same column, and its type may not change that way.
      {R"([{"name": "ID", "type": "STRING"})" + tail,
       {"schema 's' column 'id': breaking type change from Integer (repeated=false) to String (repeated=false)" +
        suffix}},
      {R"([{"name": "Id", "type": "INT64"})" + tail, {}},
      {"{}", {"schema 's': invalid JSON (reading a schema file)"}},
      {R"([{"name": "id", "type": "WEIRD"}])", {"schema 's': invalid JSON (column id)"}},
  };
  for (const auto& [next, expected] : cases)
    EXPECT_EQ(ws::check_schema_compatibility({{"s", base}}, {{"s", next}}), expected) << next;

  // An empty new set, keys on one side only and an unreadable published
  // schema give no problem.
  EXPECT_TRUE(ws::check_schema_compatibility({{"s", base}}, {}).empty());
  EXPECT_TRUE(ws::check_schema_compatibility({{"s", base}}, {{"t", "{}"}}).empty());
  EXPECT_TRUE(ws::check_schema_compatibility({{"s", "nope"}}, {{"s", base}}).empty());
}
