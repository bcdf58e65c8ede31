#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/connectors/access.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/sources_list.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/source_health/health.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/run/job.hpp"
#include "secrets_fakes.hpp"
#include "support/control_fixture.hpp"
#include "test_clock.hpp"

namespace tarvo_engine::connectors {
namespace {

using json = nlohmann::ordered_json;
using tarvo_ingest::error::ErrorKind;
using tarvo_ingest::error::IngestError;

// A workspace connector as a user would publish it (they must have a check
// request); its id is unique per test so the process-wide cache never hands
// an earlier test's version.
std::string manifest_text(std::string_view id, std::string_view check = "check: {request: {url: /me}}\n") {
  return fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Shop Api\n"
      "hosts: [api.example.test]\n"
      "setup: {{sections: [{{key: main, title: Main}}], fields: [{{key: shop, label: Shop, kind: text, section: main, "
      "required: true}}]}}\n"
      "http: {{base_url: 'https://api.example.test'}}\n"
      "{1}"
      "streams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, output: {{schema: "
      "{0}/orders, table_suffix: order_rows, unique_keys: [id]}}}}\n",
      id, check);
}

std::string schemas_of(std::string_view id) {
  return json{{fmt::format("{}/orders", id), R"([{"name": "id", "type": "INT64"}])"}}.dump();
}

class ConnectorResolve : public control::test::ControlFixture {
 protected:
  void publish(std::string_view id, const std::string& yaml, const std::string& schemas) {
    auto saved = control::save_workspace_connector_draft(db(), {.id = std::string(id),
                                                                .yaml = yaml,
                                                                .schemas_json = schemas,
                                                                .sha256 = tarvo_ingest::catalog::sha256_hex(yaml),
                                                                .created_by = "test"});
    ASSERT_TRUE(saved);
    auto published = control::publish_workspace_connector_draft(db(), id);
    ASSERT_TRUE(published);
  }
};

TEST_F(ConnectorResolve, PublishedWorkspaceConnectorResolvesOncePerVersion) {
  const std::string id = "resolve_shop";
  EXPECT_FALSE(Connector::resolve(db(), id));
  auto draft = control::save_workspace_connector_draft(
      db(), {.id = id, .yaml = manifest_text(id), .schemas_json = schemas_of(id), .sha256 = "d"});
  ASSERT_TRUE(draft);
  EXPECT_FALSE(Connector::resolve(db(), id)) << "a draft is never used";

  publish(id, manifest_text(id, "check: {request: {url: /me}}\n"), schemas_of(id));
  auto first = Connector::resolve(db(), id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), id);
  EXPECT_EQ(first->display_name(), "Shop Api");
  EXPECT_FALSE(first->reads_in_place());
  EXPECT_FALSE(first->browser_sign_in());
  auto again = Connector::resolve(db(), id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entry().get(), first->entry().get());
  EXPECT_FALSE(Connector::from_id(id));
}

TEST_F(ConnectorResolve, BrokenPublishedVersionsResolveToNone) {
  publish("broken_schemas", manifest_text("broken_schemas"), "{} trailing");
  EXPECT_FALSE(Connector::resolve(db(), "broken_schemas"));
  publish("broken_yaml", "connector: broken_yaml\n", "{}");
  EXPECT_FALSE(Connector::resolve(db(), "broken_yaml"));
}

// A connector whose stream loads another published workspace connector's
// table schema loads though that other one has not loaded in this process
// (as at a start that reaches it first); a schema that no published
// connector holds still leaves it unloaded.
TEST_F(ConnectorResolve, AnotherPublishedConnectorsSchemaIsFoundBeforeItLoads) {
  auto borrowing = [](std::string_view id, std::string_view lender) {
    std::string yaml = manifest_text(id);
    const std::string own = fmt::format("schema: {}/orders", id);
    yaml.replace(yaml.find(own), own.size(), fmt::format("schema: {}/orders", lender));
    return yaml;
  };
  publish("lending_shop", manifest_text("lending_shop"), schemas_of("lending_shop"));
  publish("borrowing_shop", borrowing("borrowing_shop", "lending_shop"), "{}");
  auto loaded = Connector::resolve(db(), "borrowing_shop");
  ASSERT_TRUE(loaded) << "the lending connector's schema is read from its published version";
  ASSERT_EQ(loaded->manifest().streams.size(), 1u);
  EXPECT_EQ(loaded->manifest().streams.front().second.output.schema, "lending_shop/orders");
  ASSERT_TRUE(Connector::resolve(db(), "lending_shop")) << "the lending connector still loads";

  publish("borrowing_nothing", borrowing("borrowing_nothing", "unpublished_shop"), "{}");
  EXPECT_FALSE(Connector::resolve(db(), "borrowing_nothing"));
}

TEST_F(ConnectorResolve, PrepareChecksTheSetupForm) {
  const std::string id = "prepare_shop";
  publish(id, manifest_text(id), schemas_of(id));
  auto c = Connector::resolve(db(), id);
  ASSERT_TRUE(c);
  auto missing = c->prepare(json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 400);
  auto ok = c->prepare(json{{"shop", "acme"}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->first.dump(), R"({"shop":"acme"})");
}

TEST(ConnectorErrors, KindsFollowTheIngestCategories) {
  struct Case {
    ErrorKind kind;
    int status;
    const char* display;
  } cases[] = {
      {ErrorKind::Auth, 422, "m"},
      {ErrorKind::Permission, 422, "m"},
      {ErrorKind::Config, 400, "m"},
      {ErrorKind::NotFound, 400, "m"},
      {ErrorKind::Data, 500, "The engine failed: m"},
      {ErrorKind::RateLimit, 502, "m"},
      {ErrorKind::Transient, 502, "m"},
      {ErrorKind::Canceled, 500, "The engine failed: m"},
      {ErrorKind::Empty, 500, "The engine failed: m"},
  };
  for (const auto& c : cases) {
    auto e = ConnectorError::from(IngestError{c.kind, "m"});
    EXPECT_EQ(e.status(), c.status) << static_cast<int>(c.kind);
    EXPECT_EQ(e.display(), c.display) << static_cast<int>(c.kind);
  }
}

TEST(ConnectorErrors, OverridesThatAreNotUrls) {
  EndpointOverrides bad{.sign_in_base = "not a url"};
  auto s = bad.sign_in();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "The engine failed: not a url is not a URL");
  EXPECT_TRUE(EndpointOverrides{}.sign_in());
}

class ConnectionCheck : public ConnectorResolve {
 protected:
  Connector publish_with(std::string_view id, std::string_view check) {
    publish(id, manifest_text(id, check), schemas_of(id));
    auto c = Connector::resolve(db(), id);
    EXPECT_TRUE(c);
    return *c;
  }
  std::expected<void, ConnectorError> check(const Connector& c) {
    overrides.connector_bases[c.id()] = provider.base_url();
    Access access{.source_id = "s1", .config = &config, .runtime = &test_support::runtime(), .overrides = &overrides};
    return test_support::run(test_support::runtime(), check_connection(access, c));
  }
  test_support::FakeProvider provider;
  EndpointOverrides overrides;
  json config = json{{"shop", "acme"}};
};

TEST_F(ConnectionCheck, CheckRequestAndItsExpectation) {
  provider.script([](const test_support::Call& c) {
    if (c.path == "/me") return test_support::Reply::json(200, R"({"ok": false, "why": "closed"})");
    return test_support::Reply{.status = 404};
  });
  struct Case {
    const char* id;
    const char* check;
    std::optional<std::string> error;
  } cases[] = {
      {"check_plain", "check: {request: {url: /me}}\n", std::nullopt},
      {"check_false", "check: {request: {url: /me}, expect: 'response.ok'}\n",
       "Shop Api returned an unexpected response during connection check."},
      {"check_message", "check: {request: {url: /me}, expect: 'response.ok', message: 'Shop is {{ response.why }}.'}\n",
       "Shop is closed."},
      {"check_missing", "check: {request: {url: /gone}}\n", std::nullopt},
      // The setup values stand beside the answer, as a project check needs.
      {"check_config", "check: {request: {url: /me}, expect: 'config.shop == \"acme\"'}\n", std::nullopt},
      {"check_config_message",
       "check: {request: {url: /me}, expect: 'response.why == config.shop', message: 'Shop {{ config.shop }} is {{ "
       "response.why }}.'}\n",
       "Shop acme is closed."},
  };
  for (const auto& c : cases) {
    auto r = check(publish_with(c.id, c.check));
    if (std::string_view(c.id) == "check_missing") {
      ASSERT_FALSE(r) << c.id;
      continue;
    }
    ASSERT_EQ(r.has_value(), !c.error) << c.id;
    if (c.error) {
      EXPECT_EQ(r.error().display(), *c.error) << c.id;
    }
  }
}

// A provider that quotes the key back in its answer does not show it through
// the check's sentence: the rendered message, like every error text of the
// check's request, has the source's secrets hidden.
TEST_F(ConnectionCheck, ASentenceRenderedFromTheAnswerHidesTheSecrets) {
  provider.script([](const test_support::Call& c) {
    return test_support::Reply::json(200, fmt::format(R"({{"ok": false, "why": "key {} is revoked", "key": "{}"}})",
                                                      c.header("X-Key"), c.header("X-Key")));
  });
  auto yaml = [](std::string_view id, std::string_view message) {
    return fmt::format(
        "connector: {0}\nversion: 1\ndisplay_name: Shop Api\n"
        "hosts: [api.example.test]\n"
        "auth: {{type: api_key, in: header, name: X-Key, value: '{{{{ secrets.key }}}}'}}\n"
        "setup: {{sections: [{{key: main, title: Main}}], fields: [{{key: shop, label: Shop, kind: text, section: "
        "main, required: true}}, {{key: key, label: Key, kind: secret, section: main, required: true}}]}}\n"
        "http: {{base_url: 'https://api.example.test'}}\n"
        "check: {{request: {{url: /me}}, expect: 'response.ok', message: {1}}}\n"
        "streams:\n"
        "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, output: {{schema: "
        "{0}/orders, unique_keys: [id]}}}}\n",
        id, message);
  };
  struct Case {
    const char* id;
    const char* message;
    const char* shown;
  } cases[] = {
      {"quoting_shop", "'Shop says: {{ response.why }}.'", "Shop says: key [redacted] is revoked."},
      {"quoting_json_shop", "'Shop says: {{ response | tojson }}'",
       R"(Shop says: {"key": "[redacted]", "ok": false, "why": "key [redacted] is revoked"})"},
  };
  const json secrets{{"key", "sk_live_0123456789"}};
  for (const auto& c : cases) {
    publish(c.id, yaml(c.id, c.message), schemas_of(c.id));
    auto connector = Connector::resolve(db(), c.id);
    ASSERT_TRUE(connector) << c.id;
    overrides.connector_bases[connector->id()] = provider.base_url();
    Access access{.source_id = "s1",
                  .config = &config,
                  .secrets = &secrets,
                  .runtime = &test_support::runtime(),
                  .overrides = &overrides};
    auto r = test_support::run(test_support::runtime(), check_connection(access, *connector));
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().display(), c.shown) << c.id;
    EXPECT_EQ(r.error().display().find("sk_live"), std::string::npos) << c.id;
  }
}

// The token a check gets for its request is no secret of the source's, and
// a provider that quotes it back does not show it through the check's
// sentence either.
TEST_F(ConnectionCheck, ASentenceRenderedFromTheAnswerHidesTheTokenTheCheckGot) {
  provider.script([](const test_support::Call& c) {
    if (c.path == "/token") {
      return test_support::Reply::json(200, R"({"access_token":"tok_got_by_the_check","expires_in":3600})");
    }
    return test_support::Reply::json(
        200, json{{"ok", false}, {"why", "token in " + c.header("authorization") + " is revoked"}}.dump());
  });
  const std::string yaml =
      "connector: token_shop\nversion: 1\ndisplay_name: Token Shop\n"
      "hosts: [api.example.test]\n"
      "auth: {type: client_credentials, token_url: 'https://api.example.test/token', client_id: '{{ config.shop }}', "
      "client_secret: '{{ secrets.key }}'}\n"
      "setup: {sections: [{key: main, title: Main}], fields: [{key: shop, label: Shop, kind: text, section: main, "
      "required: true}, {key: key, label: Key, kind: secret, section: main, required: true}]}\n"
      "http: {base_url: 'https://api.example.test'}\n"
      "check: {request: {url: /me}, expect: 'response.ok', message: 'Shop says: {{ response.why }}.'}\n"
      "streams:\n"
      "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders}, output: {schema: "
      "token_shop/orders, unique_keys: [id]}}\n";
  publish("token_shop", yaml, schemas_of("token_shop"));
  auto connector = Connector::resolve(db(), "token_shop");
  ASSERT_TRUE(connector);
  overrides.connector_bases[connector->id()] = provider.base_url();
  const json secrets{{"key", "sk_live_0123456789"}};
  Access access{.source_id = "s1",
                .config = &config,
                .secrets = &secrets,
                .runtime = &test_support::runtime(),
                .overrides = &overrides};
  auto r = test_support::run(test_support::runtime(), check_connection(access, *connector));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Shop says: token in Bearer [redacted] is revoked.");
}

// A check whose budget is used up for long (an hourly limit) is told when
// to try again, where it waited for the budget, the user's request with it.
// A check that the provider answers as having nothing yet, which the
// connector's rules say is no failure, passes: the setup was taken.
TEST_F(ConnectionCheck, AnAnswerOfNothingYetPasses) {
  provider.script([](const test_support::Call&) {
    return test_support::Reply::json(400, R"({"name": "INVALID_REQUEST", "message": "Not ready."})");
  });
  const std::string rules =
      "errors: {message_path: message, rules: [{status: [400], when: \"response.message == 'Not ready.'\", "
      "category: empty}]}\n";
  auto empty = check(publish_with("empty_shop", rules + "check: {request: {url: /me}, expect: 'response.ok'}\n"));
  EXPECT_TRUE(empty) << empty.error().display();
  // Any other refusal still fails the check.
  auto refused = check(publish_with("refused_shop", "check: {request: {url: /me}}\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), R"(Shop Api returned 400: {"name":"INVALID_REQUEST","message":"Not ready."})");
}

// A provider's refusal that the connector's rules name capacity (a day's
// requests or a plan's searches used up) is the provider's answer, not the
// engine's failure: the check says it in the rule's words, as a provider's
// refusal (502), where it said "The engine failed: ..." with 500. The
// engine's own capacity (a job's memory) stays its failure.
TEST_F(ConnectionCheck, AProvidersQuotaNamedCapacityIsTheProvidersRefusal) {
  provider.script([](const test_support::Call&) {
    return test_support::Reply::json(
        429, R"({"status": "error", "message": "You have reached your daily limit.", "errorType": "RATE_LIMIT", )"
             R"("policyName": "DAILY"})");
  });
  auto quota = check(publish_with("daily_shop",
                                  "errors: {message_path: message, rules: [{status: [429], when: \"response.policyName "
                                  "== 'DAILY'\", category: capacity, message: 'The daily limit is used up ({{ error "
                                  "}}).'}]}\n"
                                  "check: {request: {url: /me}}\n"));
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().status(), 502);
  EXPECT_EQ(quota.error().display(), "The daily limit is used up (You have reached your daily limit.).");
  auto memory = ConnectorError::from(IngestError{ErrorKind::Capacity, "The data needs 2 MB."});
  EXPECT_EQ(memory.status(), 500);
}

TEST_F(ConnectionCheck, ABudgetUsedUpForLongIsToldAsAWait) {
  provider.script([](const test_support::Call&) { return test_support::Reply::json(200, R"({"ok": true})"); });
  auto c = publish_with("hourly_shop",
                        "limits: {budgets: {api: {label: The hourly limit, key: '{{ config.shop }}', rules: "
                        "[{requests: 1, per: hour}]}}}\n"
                        "errors: {max_wait_seconds: 300}\n"
                        "check: {request: {url: /me, budget: api}}\n");
  overrides.connector_bases[c.id()] = provider.base_url();
  Access access{.source_id = "s1",
                .config = &config,
                .runtime = &test_support::runtime(),
                .overrides = &overrides,
                .limiter = tarvo_ingest::limits::Limiter::with_in_flight(8)};
  ASSERT_TRUE(test_support::run(test_support::runtime(), check_connection(access, c)));
  auto again = test_support::run(test_support::runtime(), check_connection(access, c));
  ASSERT_FALSE(again);
  // The hour the first check's request opened, in whole minutes.
  const auto told = again.error().display();
  EXPECT_TRUE(told.starts_with("Shop Api asks to wait 6") &&
              told.ends_with(" minutes before more requests: its limit is used up. Try again then."))
      << told;
  EXPECT_EQ(provider.call_count(), 1u);
}

TEST_F(ConnectionCheck, JobsGetTheirOwnCancelFlagAndValues) {
  auto c = publish_with("job_shop", "check: {request: {url: /me}}\n");
  Access access{.source_id = "s1", .config = &config, .runtime = &test_support::runtime(), .overrides = &overrides};
  auto a = access.job_of(c, "one", nullptr);
  auto b = access.job_of(c, "two", nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->stop.get(), (*b)->stop.get());
  EXPECT_EQ((*a)->override_origin, std::nullopt);
  EXPECT_EQ((*a)->config->dump(), R"({"shop":"acme"})");
  EXPECT_TRUE((*a)->runs.empty());
  EXPECT_FALSE((*a)->sign_in);
  // Only a connector the engine ships may call a setup value's host.
  EXPECT_FALSE((*a)->builtin);
  auto shipped = Connector::from_id("woocommerce");
  ASSERT_TRUE(shipped);
  auto woo = access.job_of(*shipped, "four", nullptr);
  ASSERT_TRUE(woo);
  EXPECT_TRUE((*woo)->builtin);
  overrides.connector_bases["job_shop"] = "::";
  auto bad = access.job_of(c, "three", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "The engine failed: :: is not a URL");
}

// A job that spools into the workspace keeps the disk's low-space line free
// for its warehouse; one spooling into the system's temporary folder keeps
// nothing of the workspace's volume.
TEST_F(ConnectionCheck, AJobSpoolingIntoTheWorkspaceKeepsTheLowSpaceLineFree) {
  auto c = publish_with("spool_shop", "check: {request: {url: /me}}\n");
  Access access{.source_id = "s1", .config = &config, .runtime = &test_support::runtime(), .overrides = &overrides};
  auto loose = access.job_of(c, "one", nullptr);
  ASSERT_TRUE(loose);
  EXPECT_EQ((*loose)->spool_keep_free, 0u);
  access.spool = std::filesystem::path("/ws/spool");
  auto kept = access.job_of(c, "two", nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->spool_dir, std::filesystem::path("/ws/spool"));
  EXPECT_EQ((*kept)->spool_keep_free, 2'147'483'648u);
}

// A source that lists its tables syncs one stream per table; names that are
// no table names refuse the job with the connector's sentence.
TEST(ConnectorJobs, ListedTablesAreTheJobsStreams) {
  auto supabase = Connector::from_id("supabase");
  ASSERT_TRUE(supabase);
  json config{{"project_ref", "abcdefghijklmnop"}, {"tables", "customers, orders"}};
  Access access{.source_id = "s1", .config = &config, .runtime = &test_support::runtime()};
  auto job = access.job_of(*supabase, "sync", nullptr);
  ASSERT_TRUE(job) << job.error().display();
  std::vector<std::string> names;
  for (const auto& [name, spec] : (*job)->manifest->streams) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"customers", "orders"}));
  EXPECT_EQ(supabase->manifest().streams.size(), 1u) << "the connector itself keeps its template stream";

  config["tables"] = "orders; drop table orders";
  auto refused = access.job_of(*supabase, "sync", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConnectorErrorKind::Invalid);
  EXPECT_EQ(refused.error().display(),
            "Supabase can't read a table named orders; drop table orders: a table name is letters, digits and "
            "underscores, starting with a letter or an underscore.");
}

TEST(HeldTokens, KeepTheLatestSet) {
  sign_in::HeldTokens held("source:s1");
  EXPECT_EQ(held.latest(), std::nullopt);
  tarvo_ingest::oauth::Tokens t{.access_token = "a", .refresh_token = "r"};
  ASSERT_TRUE(held.save(t));
  EXPECT_EQ(held.latest(), t);
  EXPECT_EQ(held.key(), "source:s1");
}

class SourceHealth : public control::test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    source.id = "s1";
    source.connector = "unknown";
    source.state = "active";
    source.created_at = "2025-03-01T00:00:00Z";
    source.schedule_minutes = 60;
    exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES "
        "('s1', 'n', 'unknown', '2025-03-01T00:00:00Z', 't')");
  }
  std::vector<control::sources::SourceWarning> at(int hh, int mm = 0, int day = 1) {
    return source_health::evaluate(db(), source, streams, control::test::utc(2025, 3, day, hh, mm));
  }
  void failed_job(int n, const char* status, const std::string& error) {
    exec(
        fmt::format("INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, stats) VALUES "
                    "('j{0}', 's1', 'source_sync', '{1}', 'scheduled', '2025-03-01T0{0}:00:00Z', '{2}')",
                    n, status, json{{"orders", {{"rows", 0}, {"error", error}}}}.dump()));
  }
  // Stored the way the semantic layer keeps a mapping of one of the source's tables.
  void add_mapping(const char* id, const char* name, bool active, const char* drift, const char* drift_at,
                   const char* created) {
    auto quoted = [](const char* v) { return v ? fmt::format("'{}'", v) : std::string("NULL"); };
    exec(fmt::format(
        "INSERT INTO semantic_mappings (id, input_type, source_id, table_schema, table_name, name, data_type, "
        "column_mapping, is_active, drift_error, drift_at, created_at, updated_at) VALUES ('{}', 'source', 's1', "
        "'raw', 'shop_orders', {}, 'event', '{{\"event_time\":\"ts\"}}', {}, {}, {}, '{}', '{}')",
        id, quoted(name), active ? 1 : 0, quoted(drift), quoted(drift_at), created, created));
  }
  control::sources::Source source;
  std::vector<streams::StreamSettings> streams;
};

TEST_F(SourceHealth, ScheduleTexts) {
  struct Case {
    std::int64_t minutes;
    const char* text;
  } cases[] = {
      {60, "hourly"}, {120, "every 2 hours"}, {1440, "daily"}, {2880, "every 2 days"}, {90, "every 90 minutes"}};
  for (const auto& c : cases) EXPECT_EQ(source_health::schedule_text(c.minutes), c.text);
}

TEST_F(SourceHealth, OverdueIsStrictAndNeedsAnActiveSignedInSource) {
  EXPECT_TRUE(at(2, 59).empty());
  EXPECT_TRUE(at(3, 0).empty());
  auto late = at(3, 1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].summary, "Syncs are overdue (scheduled hourly).");
  EXPECT_EQ(late[0].schedule_minutes, 60);
  source.state = "paused";
  EXPECT_TRUE(at(5).empty());
  source.state = "active";
  source.auth_failed_at = "2025-03-01T00:00:00Z";
  EXPECT_TRUE(at(5).empty());
}

TEST_F(SourceHealth, StreamFailingNeedsFiveInARowWithAWarning) {
  source.schedule_minutes = std::nullopt;  // no interval: only the stream rule is left
  streams.push_back({.name = "orders", .display_name = "Orders", .enabled = true});
  std::string long_error(200, 'x');
  for (int n = 1; n <= 5; ++n) failed_job(n, "failed", long_error + "\nsecond line");
  EXPECT_TRUE(at(9).empty());
  exec("UPDATE jobs SET status = 'warning' WHERE id = 'j3'");
  auto w = at(9);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].summary, "Orders has failed 5 syncs in a row.");
  EXPECT_EQ(w[0].consecutive_failures, 5u);
  EXPECT_EQ(w[0].last_error, std::string(157, 'x') + "…");
}

// The clock was put back a day after five failing syncs: the syncs made since
// carry earlier times than the failures, yet they are the newest, and the
// source's own read and the list's read of many sources both walk them first.
TEST_F(SourceHealth, StreamFailuresEndAtTheLatestSyncMadeWhenTheClockWasPutBack) {
  source.schedule_minutes = std::nullopt;
  streams.push_back({.name = "orders", .display_name = "Orders", .enabled = true});
  auto sync = [&](const std::string& id, const char* status, const char* created, const json& stats) {
    exec(
        fmt::format("INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, stats) VALUES "
                    "('{}', 's1', 'source_sync', '{}', 'scheduled', '{}', '{}')",
                    id, status, created, stats.dump()));
  };
  for (int n = 1; n <= 5; ++n) {
    sync(fmt::format("ahead{}", n), n == 3 ? "warning" : "failed", fmt::format("2025-03-02T0{}:00:00Z", n).c_str(),
         json{{"orders", {{"rows", 0}, {"error", "boom"}}}});
  }
  auto both = [&] {
    std::vector<control::sources::Source> list{source};
    auto facts = control::sources::list_facts(
        db(), list, control::test::utc(2025, 3, 1, 9), std::string(), [](const auto&) { return false; },
        source_health::kRecentSyncs);
    EXPECT_TRUE(facts && facts->front().recent_jobs);
    auto listed = source_health::evaluate(db(), source, streams, control::test::utc(2025, 3, 1, 9), nullptr, nullptr,
                                          facts ? &facts->front() : nullptr);
    auto own = at(9);
    EXPECT_EQ(listed.size(), own.size());
    return own;
  };
  ASSERT_EQ(both().size(), 1u) << "failing while the clock ran ahead";

  struct Case {
    const char* status;
    json stats;
    std::size_t warnings;
  } cases[] = {
      {"completed", json{{"orders", {{"rows", 3}}}}, 0},                  // the stream recovered
      {"failed", json{{"orders", {{"rows", 0}, {"error", "boom"}}}}, 1},  // a sixth failure in a row
  };
  for (const auto& c : cases) {
    exec("DELETE FROM jobs WHERE id = 'back'");
    sync("back", c.status, "2025-03-01T06:00:00Z", c.stats);
    auto w = both();
    ASSERT_EQ(w.size(), c.warnings) << c.status;
    if (c.warnings) EXPECT_EQ(w[0].consecutive_failures, 6u);
  }
}

TEST_F(SourceHealth, NoNewDataAfterThreeDays) {
  exec(
      "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at, rows_written) VALUES "
      "('j1', 's1', 'source_sync', 'completed', 'scheduled', '2025-03-05T00:00:00Z', '2025-03-05T00:01:00Z', 0)");
  source.last_job_created_at = "2025-03-05T00:00:00Z";
  auto w = at(0, 30, 5);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, "no_new_data");
  source.connector = "shopify_plus";
  EXPECT_TRUE(at(0, 30, 5).empty());
}

TEST_F(SourceHealth, BrokenMappingsComeLastInCreationOrder) {
  add_mapping("m2", "Orders", true, "column ts is gone", "2025-03-01T02:00:00Z", "2025-03-01T01:00:00Z");
  add_mapping("m1", nullptr, true, "table is gone", nullptr, "2025-03-01T01:00:00Z");
  add_mapping("m0", nullptr, true, "older", nullptr, "2025-03-01T00:30:00Z");
  add_mapping("paused", "Paused", false, "column ts is gone", nullptr, "2025-03-01T00:00:00Z");
  add_mapping("fits", "Fits", true, nullptr, nullptr, "2025-03-01T00:00:00Z");
  // A model's mapping that names the source is the model's, not the source's.
  exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
      "('mod1', 'M', 'm', 'SELECT 1', 't', 't')");
  exec(
      "INSERT INTO semantic_mappings (id, input_type, source_id, model_id, table_schema, table_name, data_type, "
      "column_mapping, drift_error, created_at, updated_at) VALUES ('model', 'model', 's1', 'mod1', 'models', 'm', "
      "'event', '{}', 'broken', '2025-03-01T00:00:00Z', 't')");

  auto w = at(3, 1);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].kind, "syncs_overdue") << "the source's own warnings first";
  std::vector<std::string> summaries;
  for (std::size_t i = 1; i < w.size(); ++i) summaries.push_back(w[i].summary);
  EXPECT_EQ(summaries, (std::vector<std::string>{"Semantic mapping \"shop_orders (event)\" is broken.",
                                                 "Semantic mapping \"shop_orders (event)\" is broken.",
                                                 "Semantic mapping \"Orders\" is broken."}));
  EXPECT_EQ(w[1].stream, "m0");
  EXPECT_EQ(w[2].stream, "m1") << "equal creation times in id order";
  source.warnings = {w[3]};
  EXPECT_EQ(source.to_json()["warnings"].dump(),
            R"([{"kind":"mapping_broken","summary":"Semantic mapping \"Orders\" is broken.","stream":"m2",)"
            R"("streamDisplayName":"Orders","lastError":"column ts is gone","lastSyncAt":"2025-03-01T02:00:00Z"}])");

  source.state = "paused";
  EXPECT_TRUE(at(3, 1).empty()) << "a paused source has no warnings at all";
}

TEST_F(SourceHealth, SourceMappingsReadTheirColumns) {
  add_mapping("m1", "Orders", false, "gone", "2025-03-01T02:00:00Z", "2025-03-01T01:00:00Z");
  auto read = control::semantic_mappings_for_source(db(), "s1");
  ASSERT_TRUE(read) << read.error().chain();
  ASSERT_EQ(read->size(), 1u);
  const auto& m = read->front();
  EXPECT_EQ(m.input_type, "source");
  EXPECT_EQ(m.source_id, "s1");
  EXPECT_EQ(m.model_id, std::nullopt);
  EXPECT_EQ(m.table_schema, "raw");
  EXPECT_FALSE(m.is_active);
  EXPECT_EQ(m.column_mapping, (std::vector<std::pair<std::string, std::string>>{{"event_time", "ts"}}));

  // A mapping that is not an object of texts reads as none; a blob in a text
  // column fails the read (text affinity would turn a number into text).
  for (const char* mapping : {"[1]", "{\"a\": 1}", "not json"}) {
    exec(fmt::format("UPDATE semantic_mappings SET column_mapping = '{}'", mapping));
    auto again = control::semantic_mappings_for_source(db(), "s1");
    ASSERT_TRUE(again) << mapping;
    EXPECT_TRUE(again->front().column_mapping.empty()) << mapping;
  }
  exec("UPDATE semantic_mappings SET table_name = X'07'");
  EXPECT_FALSE(control::semantic_mappings_for_source(db(), "s1"));
}

}  // namespace
}  // namespace tarvo_engine::connectors

namespace tarvo_engine::secrets {
namespace {

TEST(KeychainTokens, SaveKeepsTheRecordsOtherValuesAndNeverWritesOverAnUnreadableOne) {
  auto store = std::make_shared<test::ControlledStore>();
  sign_in::KeychainTokens tokens(store, "source:s1");
  EXPECT_EQ(*tokens.load(), std::nullopt) << "no record: no tokens";
  store->put("source:s1", CredentialSet{{"api_key", "k"}, {"token_secret", "old"}});
  tarvo_ingest::oauth::Tokens set{.access_token = "a", .refresh_token = "r"};
  ASSERT_TRUE(tokens.save(set));
  auto stored = *store->stored("source:s1");
  EXPECT_EQ(stored["api_key"], "k");
  EXPECT_EQ(stored["access_token"], "a");
  EXPECT_EQ(stored["token_secret"], "old") << "a set without a secret keeps the stored one, as a reconnect does";
  auto loaded = *tokens.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->access_token, "a");
  EXPECT_EQ(loaded->refresh_token, "r");
  EXPECT_EQ(loaded->token_secret, "old");
  ASSERT_TRUE(tokens.save({.access_token = "a", .refresh_token = "r", .token_secret = "new"}));
  EXPECT_EQ((*store->stored("source:s1"))["token_secret"], "new");

  store->answer_status(-25293);
  auto refused = tokens.save({.access_token = "b", .refresh_token = "r2"});
  ASSERT_FALSE(refused);
  // The store's failure is the engine's, not a refusal of the credentials.
  EXPECT_EQ(refused.error().kind, tarvo_ingest::error::ErrorKind::Internal);
  store->answer_status(std::nullopt);
  EXPECT_EQ((*store->stored("source:s1"))["access_token"], "a");
  EXPECT_EQ(tokens.key(), "source:s1");
}

// A renewal that ends after its source was removed, the record with it:
// the tokens are not written into a record of their own.
TEST(KeychainTokens, SaveWritesNoRecordForRemovedCredentials) {
  auto store = std::make_shared<test::ControlledStore>();
  sign_in::KeychainTokens tokens(store, "source:gone");
  auto refused = tokens.save({.access_token = "a", .refresh_token = "r"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, tarvo_ingest::error::ErrorKind::Credential);
  EXPECT_EQ(refused.error().message, "Could not keep the sign-in tokens: their credentials were removed.");
  EXPECT_FALSE(store->stored("source:gone"));
  EXPECT_EQ(*tokens.load(), std::nullopt);
}

}  // namespace
}  // namespace tarvo_engine::secrets
