#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/manifest/identifiers.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/manifest/yaml_node.hpp"

namespace {

using namespace tarvo_ingest::manifest;

constexpr const char* kHead = "connector: shop\nversion: 1\ndisplay_name: Shop\nsetup: {sections: [], fields: []}\n";

std::expected<Manifest, Invalid> parse(std::string_view rest) {
  return Manifest::parse(fmt::format("{}{}", kHead, rest));
}
Manifest read(std::string_view rest) {
  auto m = parse(rest);
  EXPECT_TRUE(m) << m.error().text();
  return m ? std::move(*m) : Manifest{};
}
std::vector<std::string> problems(std::string_view text) {
  auto m = Manifest::parse(text);
  return m ? std::vector<std::string>{} : m.error().problems;
}

// The composed streams of a document, as compact JSON, or its problems.
std::string composed(std::string_view yaml) {
  auto tree = read_tree(yaml);
  if (!tree) return "YAML: " + tree.error().message();
  auto found = compose_streams(*tree);
  if (!found.empty()) return Invalid{found}.text();
  for (const auto& e : tree->entries()) {
    if (e.key != "streams") continue;
    decode::Context c(decode::Dialect::Tree);
    nlohmann::ordered_json j;
    EXPECT_TRUE(decode::decode_json(c, e.value, j));
    return j.dump();
  }
  return "no streams";
}

constexpr const char* kAllKeys =
    "one of `connector`, `version`, `display_name`, `description`, `category`, `hosts`, `setup`, `vars`, `auth`, "
    "`http`, `limits`, `errors`, `check`, `paginators`, `stream_defaults`, `stream_presets`, `streams`, "
    "`verification`, `models`, `in_place`, `database`, `dynamic_tables`";

}  // namespace

TEST(ManifestDocument, TableFollowsTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<Manifest>{}).keys(), section_keys(Section::Manifest));
  EXPECT_EQ(decode_shape(decode::Tag<CatalogCategory>{}).variants(), enumeration_names(Enumeration::CatalogCategory));
  EXPECT_EQ(decode_shape(decode::Tag<InPlace>{}).variants(), enumeration_names(Enumeration::InPlace));
  EXPECT_EQ(decode_shape(decode::Tag<Database>{}).variants(), enumeration_names(Enumeration::Database));
}

TEST(ManifestDocument, TheFourRequiredKeysLeaveEverythingAtItsDefault) {
  Manifest m = read("");
  EXPECT_EQ(m.connector, "shop");
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.display_name, "Shop");
  EXPECT_EQ(m.description, "");
  EXPECT_FALSE(m.category || m.check || m.in_place || m.database || m.dynamic_tables);
  EXPECT_TRUE(m.hosts.empty() && m.vars.empty() && m.paginators.empty() && m.stream_presets.empty());
  EXPECT_TRUE(m.streams.empty() && m.verification.empty() && m.models.empty());
  EXPECT_EQ(m.stream_defaults, nullptr);
  EXPECT_EQ(m.auth.type_name(), "none");
  EXPECT_EQ(m.http.timeout_seconds, 300u);
  EXPECT_FALSE(m.http.base_url || m.http.budget || m.http.gzip);
  EXPECT_TRUE(m.http.headers.empty());
  EXPECT_TRUE(m.limits.budgets.empty() && m.limits.slow_down.empty());
  EXPECT_TRUE(m.errors.rules.empty());
  EXPECT_FALSE(m.errors.message_path || m.errors.default_message || m.errors.max_wait_seconds || m.errors.on_success);
  // An http section without a time-out still waits 300 seconds.
  EXPECT_EQ(read("http: {base_url: 'https://api.shop.test'}").http.timeout_seconds, 300u);
}

TEST(ManifestDocument, ReadsTheTopLevelKeys) {
  Manifest m = read(R"(description: Orders and refunds.
category: payment
hosts: [api.shop.test, "*.cdn.shop.test"]
vars: {host: "{{ config.site }}", region: eu}
auth: {type: bearer, token: "{{ secrets.token }}"}
check: {request: {url: /me}}
paginators: {pages: {type: next_url, from: next}}
stream_defaults: {decode: ndjson, extends: ignored}
stream_presets: {daily: {incremental: {lookback_days: 2}}, plain: 5}
streams:
  orders: {display_name: Orders, fetch_method: cursor_rest, output: {schema: shop/orders}}
verification: {name: n, label: L, streams: [orders], metrics: {}, local: q, tolerance: 0}
models: [[orders, Orders, '', 'SELECT * FROM tables.orders']]
in_place: bigquery
database: csv
dynamic_tables: tables
)");
  EXPECT_EQ(m.description, "Orders and refunds.");
  EXPECT_EQ(m.category, CatalogCategory::Payment);
  EXPECT_EQ(m.hosts, (std::vector<std::string>{"api.shop.test", "*.cdn.shop.test"}));
  EXPECT_EQ(m.vars, (Ordered<std::string>{{"host", "{{ config.site }}"}, {"region", "eu"}}));
  EXPECT_EQ(m.auth.type_name(), "bearer");
  ASSERT_TRUE(m.check);
  EXPECT_EQ(m.check->request.url, "/me");
  ASSERT_EQ(m.paginators.size(), 1u);
  EXPECT_EQ(m.paginators[0].first, "pages");
  ASSERT_NE(m.stream_defaults, nullptr);
  EXPECT_EQ(m.stream_defaults->dump(), R"({"decode":"ndjson","extends":"ignored"})");
  ASSERT_EQ(m.stream_presets.size(), 2u);
  EXPECT_EQ(m.stream_presets[0].first, "daily");
  EXPECT_EQ(m.stream_presets[1].second->dump(), "5");
  ASSERT_EQ(m.streams.size(), 1u);
  const sections::StreamSpec& orders = m.streams[0].second;
  EXPECT_EQ(orders.decode, Decode::Ndjson);  // from the defaults
  ASSERT_TRUE(orders.extends);               // a defaults' extends is not followed
  EXPECT_EQ(orders.extends->names, (std::vector<std::string>{"ignored"}));
  EXPECT_EQ(orders.output.schema, "shop/orders");
  ASSERT_EQ(m.verification.size(), 1u);
  EXPECT_EQ(m.verification[0].name, "n");
  ASSERT_EQ(m.models.size(), 1u);
  EXPECT_EQ(m.models[0].streams(), (std::vector<std::string>{"orders"}));
  EXPECT_EQ(m.in_place, InPlace::Bigquery);
  EXPECT_EQ(m.database, Database::Csv);
  EXPECT_EQ(m.dynamic_tables, "tables");

  // Null stands for the keys that may be left out.
  Manifest nulls = read(
      "category: null\ncheck: null\nstream_defaults: null\nverification: null\n"
      "in_place: null\ndatabase: null\ndynamic_tables: null\n");
  EXPECT_FALSE(nulls.category || nulls.check || nulls.stream_defaults || nulls.in_place || nulls.database ||
               nulls.dynamic_tables);
  EXPECT_TRUE(nulls.verification.empty());
  EXPECT_TRUE(read("hosts: []").hosts.empty());
}

TEST(ManifestDocument, OneCheckCountsAsAListOfOne) {
  constexpr const char* check = "{name: n, label: L, streams: [s], metrics: {}, local: q, tolerance: 0.1}";
  Manifest alone = read(fmt::format("verification: {}", check));
  Manifest listed = read(fmt::format("verification: [{}]", check));
  ASSERT_EQ(alone.verification.size(), 1u);
  ASSERT_EQ(listed.verification.size(), 1u);
  EXPECT_EQ(alone.verification[0].name, listed.verification[0].name);
  EXPECT_EQ(alone.verification[0].streams, listed.verification[0].streams);
  EXPECT_DOUBLE_EQ(alone.verification[0].tolerance, listed.verification[0].tolerance);
  EXPECT_TRUE(read("verification: []").verification.empty());
}

TEST(ManifestDocument, RefusesTheFirstValueThatDoesNotRead) {
  struct Case {
    std::string text;
    std::string problem;
  } cases[] = {
      {"connector: shop\ndisplay_name: Shop\n", ".: missing field `version`"},
      {"version: 1\n", ".: missing field `connector`"},
      {"connector: shop\nversion: 1\nsetup: {sections: [], fields: []}\n", ".: missing field `display_name`"},
      {"connector: shop\nversion: 1\ndisplay_name: Shop\n", ".: missing field `setup`"},
      // An unknown key is met before the missing ones are settled.
      {"connector: shop\nstream_default: {}\n",
       fmt::format("stream_default: unknown field `stream_default`, expected {}", kAllKeys)},
      {std::string(kHead) + "Version: 2\n", fmt::format("Version: unknown field `Version`, expected {}", kAllKeys)},
      {"connector: shop\nversion: 4294967296\n", "version: invalid value: integer `4294967296`, expected u32"},
      {"connector: shop\nversion: -1\n", "version: invalid value: integer `-1`, expected u32"},
      {"connector: shop\nversion: 1.5\n", "version: invalid type: floating point `1.5`, expected u32"},
      {"connector: shop\nversion: 1.0\n", "version: invalid type: floating point `1.0`, expected u32"},
      {"connector: shop\nversion: '1'\n", "version: invalid type: string \"1\", expected u32"},
      {"connector: 5\n", "connector: invalid type: integer `5`, expected a string"},
      {std::string(kHead) + "category: Data\n",
       "category: unknown variant `Data`, expected one of `advertising`, `analytics`, `crm`, `mobile_attribution`, "
       "`payment`, `platforms`, `messaging`, `webinar`, `data`, `ai`"},
      {std::string(kHead) + "hosts: null\n", "hosts: invalid type: unit value, expected a sequence"},
      {std::string(kHead) + "hosts: [api.shop.test, 5]\n", "hosts[1]: invalid type: integer `5`, expected a string"},
      {std::string(kHead) + "verification: true\n",
       "verification: invalid type: boolean `true`, expected a check, or a list of checks"},
      {std::string(kHead) + "verification: {name: n}\n", "verification: missing field `label`"},
      {std::string(kHead) + "verification: [{name: n}]\n", "verification[0]: missing field `label`"},
      {std::string(kHead) + "stream_presets: [a]\n", "stream_presets: invalid type: sequence, expected a map"},
      {std::string(kHead) + "stream_presets: null\n", "stream_presets: invalid type: unit value, expected a map"},
      {std::string(kHead) + "in_place: postgres\n", "in_place: unknown variant `postgres`, expected `bigquery`"},
      {std::string(kHead) + "database: mysql\n", "database: unknown variant `mysql`, expected `mongodb` or `csv`"},
      {std::string(kHead) + "vars: {host: 1}\n", "vars.host: invalid type: integer `1`, expected a string"},
      {std::string(kHead) + "description: null\n", "description: invalid type: unit value, expected a string"},
      {std::string(kHead) + "auth: {type: magic}\n",
       "auth.type: unknown variant `magic`, expected one of `none`, `api_key`, `bearer`, `basic`, `oauth2`, "
       "`client_credentials`, `refresh_token`, `token_login`, `oidc_signin`, `gcp_service_account`"},
      {std::string(kHead) + "streams: {orders: {display_name: O, fetch_method: snapshot, output: {schema: s, "
                            "unique_keys: [id, 2]}}}\n",
       "streams.orders.output.unique_keys[1]: invalid type: integer `2`, expected a string"},
      {std::string(kHead) + "models: [{key: k, name: N}]\n", "models[0]: missing field `sql`"},
      {"- connector\n", ".: invalid length 1, expected struct Manifest with 22 elements"},
      {"shop\n", ".: invalid type: string \"shop\", expected struct Manifest"},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(c.text), std::vector<std::string>{c.problem}) << c.text;
}

TEST(ManifestDocument, TheYamlReaderFailsFirst) {
  std::string deep(65, '[');
  deep += std::string(65, ']');
  std::string ok(64, '[');
  ok += std::string(64, ']');
  const std::string texts[] = {
      "",  "# only a comment\n", "connector: a\n---\nconnector: b\n", "connector: a\nconnector: b\n", "connector: [a\n",
      deep};
  for (const auto& text : texts) {
    auto found = problems(text);
    ASSERT_EQ(found.size(), 1u) << text;
    // Empty text is no manifest either way; the others fail in the reader.
    if (!text.empty() && text[0] != '#') {
      EXPECT_TRUE(found[0].starts_with("YAML: ")) << found[0];
    }
  }
  EXPECT_NE(problems(deep)[0].find("budget breached: "), std::string::npos) << problems(deep)[0];
  // 64 levels read; the document is then refused as no manifest, not by the reader.
  EXPECT_FALSE(problems(ok).at(0).starts_with("YAML: ")) << problems(ok)[0];
  // A byte-order mark at the start is skipped.
  EXPECT_TRUE(Manifest::parse(fmt::format("\xEF\xBB\xBF{}", kHead)));
}

TEST(ManifestDocument, ComposesDefaultsThenPresetsInOrderThenTheStreamsOwnKeys) {
  struct Case {
    const char* yaml;
    const char* streams;
  } cases[] = {
      // Mappings merge key by key; lists are replaced whole.
      {"stream_defaults: {request: {params: {limit: '100', fields: [a, b]}}}\n"
       "streams: {s: {request: {params: {fields: [c]}}}}",
       R"({"s":{"request":{"params":{"limit":"100","fields":["c"]}}}})"},
      // A later preset wins over an earlier one, the stream over both.
      {"stream_presets: {one: {x: 1, y: 1}, two: {y: 2}}\n"
       "streams: {a: {extends: [one, two]}, b: {extends: [two, one]}, c: {extends: [one, two], y: 3}}",
       R"({"a":{"x":1,"y":2},"b":{"y":1,"x":1},"c":{"x":1,"y":3}})"},
      {"stream_defaults: {d: 0, y: 0}\nstream_presets: {one: {y: 1}}\nstreams: {s: {extends: one, z: 2}}",
       R"({"s":{"d":0,"y":1,"z":2}})"},
      // One name and a list of just that name give the same; an empty list none.
      {"stream_presets: {p: {x: 1}}\nstreams: {a: {extends: p}, b: {extends: [p]}, c: {extends: []}}",
       R"({"a":{"x":1},"b":{"x":1},"c":{}})"},
      // `stream_defaults: false` on a stream skips the defaults, not the presets;
      // true, or any other value, is as if it were absent.
      {"stream_defaults: {d: 1}\nstream_presets: {p: {x: 1}}\n"
       "streams: {a: {stream_defaults: false, extends: p}, b: {stream_defaults: true}, c: {stream_defaults: 0}}",
       R"({"a":{"x":1},"b":{"d":1},"c":{"d":1}})"},
      // A preset's own extends is not followed; it lands in the stream as written.
      {"stream_presets: {p: {extends: q, x: 1}, q: {y: 1}}\nstreams: {s: {extends: p}}",
       R"({"s":{"extends":"q","x":1}})"},
      // Null in the stream overrides a default; a scalar replaces a mapping.
      {"stream_defaults: {records: {path: data}, when: x}\nstreams: {s: {when: null, records: items}}",
       R"({"s":{"records":"items","when":null}})"},
      // A preset that is no mapping replaces what came before it (and the
      // stream's own mapping then replaces it); a stream that is no mapping
      // ends up as written.
      {"stream_defaults: {d: 1}\nstream_presets: {p: 5, q: {x: 1}}\n"
       "streams: {a: {extends: [p]}, b: {extends: [p, q]}, c: [1, 2]}",
       R"({"a":{},"b":{"x":1},"c":[1,2]})"},
      // Defaults of any kind are taken as they are.
      {"stream_defaults: 7\nstreams: {a: {}, b: {x: 1}}", R"({"a":{},"b":{"x":1}})"},
      // Presets that are no mapping count as absent here.
      {"stream_presets: [p]\nstreams: {a: {x: 1}}", R"({"a":{"x":1}})"},
      // No streams, or an empty mapping of them: nothing to compose.
      {"stream_defaults: {d: 1}\nstreams: {}", R"({})"},
      {"stream_defaults: {d: 1}\nstreams: [a]", R"(["a"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(composed(c.yaml), c.streams) << c.yaml;
}

TEST(ManifestDocument, CollectsEveryCompositionProblemOfEveryStream) {
  struct Case {
    const char* yaml;
    const char* problems;
  } cases[] = {
      {"stream_presets: {a: {}, b: {}}\nstreams: {s: {extends: [a, 5, b]}}",
       "streams.s.extends: expected preset name strings"},
      {"stream_presets: {a: {}}\nstreams: {s: {extends: [5, {x: 1}, a]}}",
       "streams.s.extends: expected preset name strings\nstreams.s.extends: expected preset name strings"},
      {"streams: {s: {extends: null}}", "streams.s.extends: expected a preset name or list of preset names"},
      {"streams: {s: {extends: {a: 1}}}", "streams.s.extends: expected a preset name or list of preset names"},
      {"streams: {s: {extends: true}}", "streams.s.extends: expected a preset name or list of preset names"},
      {"stream_presets: {a: {}}\nstreams: {one: {extends: x}, ok: {extends: a}, two: {extends: [y, A]}}",
       "streams.one.extends: no preset named x in stream_presets\n"
       "streams.two.extends: no preset named y in stream_presets\n"
       "streams.two.extends: no preset named A in stream_presets"},
      // The type problems of a stream come before its missing presets.
      {"streams: {s: {extends: [gone, 1]}}",
       "streams.s.extends: expected preset name strings\nstreams.s.extends: no preset named gone in stream_presets"},
      // Presets that are no mapping hold no names.
      {"stream_presets: 5\nstreams: {s: {extends: a}}", "streams.s.extends: no preset named a in stream_presets"},
  };
  for (const auto& c : cases) EXPECT_EQ(composed(c.yaml), c.problems) << c.yaml;

  // Nothing is decoded once composition failed: the missing fields of the
  // streams are not reported beside the presets.
  auto m = parse("streams: {a: {extends: x}, b: {extends: y}}\n");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().problems, (std::vector<std::string>{"streams.a.extends: no preset named x in stream_presets",
                                                          "streams.b.extends: no preset named y in stream_presets"}));
  EXPECT_EQ(m.error().text(),
            "streams.a.extends: no preset named x in stream_presets\n"
            "streams.b.extends: no preset named y in stream_presets");
}

TEST(ManifestDocument, RefusesCompositionThatWouldOutgrowItsText) {
  // Defaults of 10,002 values (the mapping, its list and the list's items),
  // copied into each stream.
  std::string defaults = "stream_defaults: {l: [0";
  for (int i = 1; i < 10'000; ++i) defaults += ", 0";
  defaults += "]}\nstreams:\n";
  auto compose = [&](int n, std::string_view stream) {
    std::string text = defaults;
    for (int i = 0; i < n; ++i) text += fmt::format("  s{}: {}\n", i, stream);
    auto tree = read_tree(text);
    EXPECT_TRUE(tree);
    return tree ? compose_streams(*tree) : std::vector<std::string>{"YAML"};
  };
  EXPECT_TRUE(compose(99, "{}").empty());
  EXPECT_EQ(
      compose(100, "{}"),
      std::vector<std::string>{
          "streams: composed from stream_defaults and stream_presets, the streams hold more than 1000000 values"});
  // Streams that skip the defaults copy nothing.
  EXPECT_TRUE(compose(200, "{stream_defaults: false}").empty());
}

TEST(ManifestDocument, ComposedStreamsReadWithTheirPaths) {
  Manifest m = read(R"(stream_defaults: {fetch_method: cursor_rest, output: {schema: shop/default, quality: {}}}
stream_presets: {ndjson: {decode: ndjson}}
streams:
  orders: {display_name: Orders, extends: ndjson, output: {schema: shop/orders, unique_keys: [id]}}
  refunds: {display_name: Refunds, stream_defaults: false, fetch_method: snapshot, output: {schema: shop/refunds}}
)");
  ASSERT_EQ(m.streams.size(), 2u);
  const auto& orders = m.streams[0].second;
  EXPECT_EQ(m.streams[0].first, "orders");
  EXPECT_EQ(orders.fetch_method, FetchMethod::CursorRest);
  EXPECT_EQ(orders.decode, Decode::Ndjson);
  EXPECT_FALSE(orders.extends);  // the stream's own is taken out while it is merged
  EXPECT_EQ(orders.output.schema, "shop/orders");
  EXPECT_EQ(orders.output.unique_keys, (std::vector<std::string>{"id"}));
  EXPECT_TRUE(orders.output.quality);  // part of the output came from the defaults
  const auto& refunds = m.streams[1].second;
  EXPECT_EQ(refunds.fetch_method, FetchMethod::Snapshot);
  EXPECT_FALSE(refunds.output.quality);

  // A stream that lacks a key after composition is refused under its path.
  EXPECT_EQ(parse("stream_defaults: {fetch_method: snapshot}\nstreams: {s: {display_name: S}}\n").error().problems,
            std::vector<std::string>{"streams.s: missing field `output`"});
  EXPECT_EQ(parse("stream_defaults: {output: {}}\nstreams: {s: {display_name: S, fetch_method: snapshot}}\n")
                .error()
                .problems,
            std::vector<std::string>{"streams.s.output: missing field `schema`"});
}

TEST(ManifestDocument, FieldValueForms) {
  using Form = FieldValue::Form;
  struct Case {
    const char* text;
    Form form;
    const char* value;
  } cases[] = {
      {"*", Form::Any, ""},
      {"**", Form::Text, "**"},
      {"*x", Form::Text, "*x"},
      {"=paid", Form::Exact, "paid"},
      {"==x", Form::Exact, "=x"},
      {"=", Form::Exact, ""},
      {"order_id", Form::Text, "order_id"},
      {"", Form::Text, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldValue::of(c.text), (FieldValue{c.form, c.value})) << c.text;
}
