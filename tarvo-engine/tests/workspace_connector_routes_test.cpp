// The workspace-connector routes through the served engine: validate, draft,
// publish, retire, list and detail, the test against saved fixtures, the
// draft run with a source's credentials, and logos; and the write tools of
// an AI tool that use them, through `tarvo-engine mcp`.
#include "engine/api/workspace_connector_routes.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/api/requests.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/jobs/start.hpp"
#include "engine/mcp/workspace_reads.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/state/engine_secrets.hpp"
#include "fake_provider.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/workspace_safety/safety.hpp"
#include "rt/asio.hpp"
#include "served_fixture.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"
#include "support/mcp_session.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace wc = tarvo_engine::api::workspace_connector_routes;
namespace sources = tarvo_engine::control::sources;

// A connector with two streams; `hosts` and the key's header can be changed.
std::string manifest(const std::string& id, const std::string& hosts = "[api.example.test]",
                     const std::string& extra_stream = "") {
  return fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Shop Api\ndescription: Orders and refunds\ncategory: payment\n"
      "hosts: {1}\n"
      "setup:\n"
      "  sections: [{{key: main, title: Main}}]\n"
      "  fields: [{{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}}]\n"
      "auth: {{type: bearer, token: '{{{{ secrets.api_key }}}}'}}\n"
      "http: {{base_url: 'https://api.example.test'}}\n"
      "limits: {{budgets: {{day: {{key: '{{{{ source.id }}}}', rules: [{{requests: 5000, per: day}}, "
      "{{requests: 10, per: second}}]}}}}}}\n"
      "check: {{request: {{url: /me}}}}\n"
      "streams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, records: {{path: "
      "data}}, output: {{schema: {0}/orders, unique_keys: [id]}}}}\n"
      "{2}",
      id, hosts, extra_stream);
}

const char* kColumns = R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"}])";

Json schemas_of(const std::string& id, const std::string& columns = kColumns) {
  return Json{{id + "/orders", columns}};
}

// The kit's sheet and records of the connector above.
Json fixtures() {
  return Json{{"provider_yaml",
               "provider: shoply\ndocs: https://docs.example.test\nhosts: [api.example.test]\n"
               "auth: {refused: {status: 401, message: invalid token}}\n"
               "errors: {body: {error: {message: '{{ message }}'}}, unknown_params: refuse}\n"
               "endpoints:\n"
               "  me: {get: /me, kind: object, docs: https://docs.example.test/me}\n"
               "  orders: {get: /v1/orders, docs: https://docs.example.test/orders, "
               "envelope: {data: '{{ records }}'}}\n"},
              {"records", {{"me", "{id: 1}\n"}, {"orders", "- {id: 1, total: 10}\n- {id: 2, total: 20}\n"}}}};
}

std::string error_of(const rt::http::Response& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

std::string header_of(const rt::http::Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

class WorkspaceConnectorRoutes : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    provider.script([](const test_support::Call& c) {
      if (c.header("authorization") != "Bearer sk-live-123")
        return test_support::Reply::json(401, Json{{"error", "bad key " + c.header("authorization")}}.dump());
      if (c.path == "/me") return test_support::Reply::json(200, R"({"ok":true})");
      if (c.path == "/v1/orders")
        return test_support::Reply::json(200, R"({"data":[{"id":1,"total":10,"note":"first"}]})");
      if (c.path == "/v1/echo") return test_support::Reply::json(400, R"({"error":"rejected sk-live-123"})");
      return test_support::Reply{.status = 404};
    });
    icons.script([](const test_support::Call&) {
      test_support::Reply r;
      r.headers = {{"Content-Type", "image/png"}};
      r.body = std::string("\x89PNG\r\n\x1a\n", 8) + "icon";
      return r;
    });
    test::EngineOptions options;
    for (const char* id : {"shop_api", "kit_shop", "run_api", "infer_api"})
      options.overrides.connector_bases[id] = provider.base_url();
    options.overrides.favicon_base = icons.base_url();
    options.overrides.brandfetch_base = brands.base_url();
    start(options);
    serve();
  }

  rt::http::Response draft(const std::string& id, const Json& body, std::vector<rt::http::Header> extra = {}) {
    std::vector<rt::http::Header> headers{{"Content-Type", "application/json"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    auto r = rt::http::request_unix(served->socket(), "PUT", "/v1/workspace-connectors/" + id + "/draft", body.dump(),
                                    headers);
    EXPECT_TRUE(r);
    return r ? *r : rt::http::Response{};
  }
  Json saved_draft(const std::string& id, const Json& extra = Json::object()) {
    Json body{{"yaml", manifest(id)}, {"schemas", schemas_of(id)}};
    for (const auto& [k, v] : extra.items()) body[k] = v;
    auto r = draft(id, body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return Json::parse(r.body);
  }
  rt::http::Response post(const std::string& path, const std::string& body = {}) {
    return call("POST", "/v1/workspace-connectors/" + path, body);
  }
  // Publishes a version of run_api whose orders, with their update time,
  // are asked with `params` and kept by `incremental`.
  void publish_orders(const std::string& incremental, const std::string& params) {
    std::string yaml = manifest("run_api");
    const std::string stream = "request: {url: /v1/orders}";
    yaml.replace(yaml.find(stream), stream.size(),
                 "request: {url: /v1/orders, params: " + params + "}, " + incremental);
    const Json schemas = schemas_of("run_api", R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"},
          {"name": "updated_at", "type": "STRING"}])");
    auto saved = draft("run_api", Json{{"yaml", yaml}, {"schemas", schemas}});
    ASSERT_EQ(Json::parse(saved.body)["valid"], true) << saved.body;
    ASSERT_EQ(post("run_api/publish").status, 200u);
  }
  // The provider answers /me, and the orders as `answer` says for each query,
  // which `orders_asked` keeps in the order asked.
  void serve_orders(std::function<test_support::Reply(const std::string& query)> answer) {
    provider.script([this, answer = std::move(answer)](const test_support::Call& c) {
      if (c.path == "/me") return test_support::Reply::json(200, R"({"ok":true})");
      if (c.path != "/v1/orders") return test_support::Reply{.status = 404};
      {
        std::lock_guard lock(orders_mutex);
        orders_queries.push_back(c.query);
      }
      return answer(c.query);
    });
  }
  std::vector<std::string> orders_asked() {
    std::lock_guard lock(orders_mutex);
    return orders_queries;
  }
  // A run_api source, once its first sync completed; "" when it is not added.
  std::string add_run_api_source() {
    auto added =
        call("POST", "/v1/sources", Json{{"connector", "run_api"}, {"values", {{"api_key", "sk-live-123"}}}}.dump());
    EXPECT_EQ(added.status, 201u) << added.body;
    if (added.status != 201u) return "";
    const auto body = Json::parse(added.body);
    const std::string id = body["source"]["id"];
    EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
    return id;
  }

  // An inference of infer_api's orders with `body`, and `during` done while
  // the provider holds its answer; gives the inference's answer.
  std::optional<rt::http::Response> infer_while(const Json& body, const std::function<void()>& during) {
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    // Shared with the provider's thread, which may answer after this returns.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    provider.script([asked, released](const test_support::Call& call) {
      if (call.path == "/me") return test_support::Reply::json(200, R"({"ok":true})");
      if (call.path != "/v1/orders") return test_support::Reply{.status = 404};
      *asked = true;
      released.wait();
      return test_support::Reply::json(200, R"({"data":[{"id":1,"total":10,"note":"first"}]})");
    });
    std::optional<rt::http::Response> answered;
    std::thread client([&] { answered = post("infer_api/infer-schema", body.dump()); });
    const bool reached = test::eventually([&] { return asked->load(); });
    if (reached) during();
    go.set_value();
    client.join();
    EXPECT_TRUE(reached);
    return reached ? answered : std::nullopt;
  }

  test_support::FakeProvider provider;
  test_support::FakeProvider icons;
  std::mutex orders_mutex;
  std::vector<std::string> orders_queries;
  test_support::FakeProvider brands;
};

TEST_F(WorkspaceConnectorRoutes, ValidateAnswersTheConnectorOrItsProblems) {
  auto ok = post("validate", Json{{"yaml", manifest("shop_api")}, {"schemas", schemas_of("shop_api")}}.dump());
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body,
            R"({"ok":true,"id":"shop_api","displayName":"Shop Api","streams":["orders"],"hosts":["api.example.test"],)"
            R"("problems":[]})");
  auto bad = post("validate", Json{{"yaml", manifest("shop_api", "[localhost]")}}.dump());
  ASSERT_EQ(bad.status, 200u);
  auto j = Json::parse(bad.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_FALSE(j.contains("id"));
  EXPECT_EQ(j["streams"], Json::array());
  EXPECT_FALSE(j["problems"].empty());
  EXPECT_EQ(call("GET", "/v1/workspace-connectors").body, R"({"data":[]})") << "validation stores nothing";
}

// The bodies as the lists of their values may leave off what has a default:
// the schemas of a validation, and after the streams the scenarios, setup
// answers and secrets of a test or an inference.
TEST_F(WorkspaceConnectorRoutes, TheBodiesMayListTheirValuesWithoutTheirDefaults) {
  auto whole = post("validate", Json{{"yaml", manifest("shop_api")}, {"schemas", schemas_of("shop_api")}}.dump());
  ASSERT_EQ(whole.status, 200u) << whole.body;
  auto listed = post("validate", Json::array({manifest("shop_api"), schemas_of("shop_api")}).dump());
  EXPECT_EQ(listed.body, whole.body);
  auto bare = post("validate", Json::array({manifest("shop_api")}).dump());
  EXPECT_EQ(bare.status, 200u) << bare.body;
  EXPECT_EQ(Json::parse(bare.body)["ok"], false) << "no schema for the stream";
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  } cases[] = {
      {"absent_api/test", "[null]", "No draft or published workspace connector found for this id."},
      {"absent_api/test", R"([["orders"], ["slow"]])", "No draft or published workspace connector found for this id."},
      {"absent_api/infer-schema", "[null, null]", "No draft or published version exists for this workspace connector."},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, 404u) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.path << " " << c.body;
  }
}

TEST_F(WorkspaceConnectorRoutes, DraftIdsFollowTheRule) {
  const std::string too_long(65, 'a');
  struct Case {
    std::string id;
    unsigned status;
  } cases[] = {{"a", 400},      {"9ab", 400},    {"Ab", 400}, {"a-b", 400},
               {too_long, 400}, {"stripe", 409}, {"ab", 200}, {std::string(64, 'b'), 200}};
  for (const auto& c : cases) {
    auto r = draft(c.id, Json{{"yaml", manifest(c.id)}});
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(error_of(r), fmt::format("Connector id '{}' must be snake_case (lowercase letters, digits, "
                                         "underscores, starting with a letter, 2-64 chars).",
                                         c.id));
    }
    if (c.status == 409) {
      EXPECT_EQ(error_of(r), "Workspace connector id 'stripe' conflicts with a built-in connector.");
    }
  }
  // A path id with spaces around it is saved under the trimmed id.
  auto spaced = draft("%20shop_api%20", Json{{"yaml", manifest("shop_api")}, {"schemas", schemas_of("shop_api")}});
  ASSERT_EQ(spaced.status, 200u) << spaced.body;
  EXPECT_EQ(Json::parse(spaced.body)["id"], "shop_api");
  EXPECT_EQ(Json::parse(spaced.body)["valid"], true);
  // Another id in the manifest is stored, and told.
  auto other = draft("other_api", Json{{"yaml", manifest("shop_api")}, {"schemas", schemas_of("shop_api")}});
  auto j = Json::parse(other.body);
  EXPECT_EQ(j["valid"], false);
  EXPECT_EQ(j["problems"], Json::array({"YAML declares connector 'shop_api' but draft id is 'other_api'."}));
}

TEST_F(WorkspaceConnectorRoutes, ResavingKeepsTheHashAndCreationAndTakesTheNewActor) {
  auto first = saved_draft("shop_api", Json{{"fixtures", {{"a", 1}}}});
  EXPECT_EQ(first["sha256"], wc::sha256_hex(manifest("shop_api"), schemas_of("shop_api").dump()));
  auto again = draft(
      "shop_api", Json{{"yaml", manifest("shop_api")}, {"schemas", schemas_of("shop_api")}, {"fixtures", {{"b", 2}}}},
      {{"x-qel-actor", "agent:  Claude  "}});
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(Json::parse(again.body)["sha256"], first["sha256"]) << "fixtures do not enter the hash";
  auto detail = Json::parse(call("GET", "/v1/workspace-connectors/shop_api").body);
  EXPECT_EQ(detail["draft"]["createdBy"], "agent:Claude");
  EXPECT_EQ(detail["draft"]["fixtures"], (Json{{"b", 2}}));
  EXPECT_EQ(detail["displayName"], "Shop Api");
  EXPECT_EQ(detail["category"], "payment");
  EXPECT_EQ(detail["maxRequestsPerRun"], 5000);
  EXPECT_FALSE(detail["draft"].contains("publishedAt"));
  auto changed = draft("shop_api", Json{{"yaml", manifest("shop_api")}, {"schemas", schemas_of("shop_api", "[]")}});
  EXPECT_NE(Json::parse(changed.body)["sha256"], first["sha256"]);

  // 90 and 80 letters é (two bytes each): the cut counts letters.
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "\xc3\xa9";
  struct Actor {
    std::string header, actor;
  } actors[] = {{"agent:", "user"},
                {"agent:   ", "user"},
                {"Agent:x", "user"},
                {"agent:\xc3\xa9", "agent:\xc3\xa9"},
                {"agent:\xe9", "agent:AI client"},
                {"agent:" + accents, "agent:" + accents.substr(0, 160)},
                {"agent:" + std::string(100, 'n'), "agent:" + std::string(80, 'n')}};
  for (const auto& a : actors) {
    rt::http::Request r;
    r.headers = {{"x-qel-actor", a.header}};
    EXPECT_EQ(tarvo_engine::api::actor_name(r), a.actor) << a.header;
  }
  EXPECT_EQ(tarvo_engine::api::actor_name(rt::http::Request{}), "user");
}

// A publication that names its draft (as an approved one does) publishes
// that draft only: one saved since is refused and nothing is published; a
// publication without a body takes the draft there is.
TEST_F(WorkspaceConnectorRoutes, APublicationNamingItsDraftRefusesALaterOne) {
  const std::string approved = saved_draft("shop_api")["sha256"];
  const Json later =
      saved_draft("shop_api", Json{{"schemas", schemas_of("shop_api", R"([{"name": "id", "type": "INTEGER"},
                                                              {"name": "note", "type": "STRING"}])")}});
  ASSERT_NE(later["sha256"], approved);
  auto refused = post("shop_api/publish", Json{{"sha256", approved}}.dump());
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(error_of(refused),
            "The draft of workspace connector 'shop_api' is not the one this publication was asked for, so nothing "
            "was published. Ask again to publish the draft as it is now.");
  auto detail = Json::parse(call("GET", "/v1/workspace-connectors/shop_api").body);
  EXPECT_EQ(detail["latestPublishedVersion"], nullptr) << "nothing is published";
  EXPECT_EQ(detail["hasDraft"], true);
  auto bad = post("shop_api/publish", R"({"sha256": 5})");
  EXPECT_EQ(bad.status, 422u) << bad.body;
  auto published = post("shop_api/publish", Json{{"sha256", later["sha256"]}}.dump());
  ASSERT_EQ(published.status, 200u) << published.body;
  EXPECT_EQ(Json::parse(published.body)["sha256"], later["sha256"]);
  // A blank body is no body, as a sync takes it.
  saved_draft("shop_api", Json{{"schemas", schemas_of("shop_api", R"([{"name": "id", "type": "INTEGER"},
                                                              {"name": "note", "type": "STRING"},
                                                              {"name": "more", "type": "STRING"}])")}});
  auto blank = post("shop_api/publish", " \n");
  EXPECT_EQ(blank.status, 200u) << blank.body;
}

TEST_F(WorkspaceConnectorRoutes, PublishRetireAndPublishAgain) {
  saved_draft("shop_api");
  auto first = post("shop_api/publish");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(Json::parse(first.body)["version"], 1);
  auto twice = post("shop_api/publish");
  EXPECT_EQ(twice.status, 422u);
  EXPECT_EQ(error_of(twice), "No draft exists for workspace connector 'shop_api'.");
  // A column that changes type breaks the published table.
  saved_draft("shop_api", Json{{"schemas", schemas_of("shop_api", R"([{"name": "id", "type": "STRING"}])")}});
  auto breaking = post("shop_api/publish");
  EXPECT_EQ(breaking.status, 422u);
  EXPECT_TRUE(error_of(breaking).starts_with("Workspace connector 'shop_api' has breaking schema changes:\n- "))
      << breaking.body;
  saved_draft("shop_api");
  EXPECT_EQ(Json::parse(post("shop_api/publish").body)["version"], 2);
  auto retired = post("shop_api/retire");
  EXPECT_EQ(retired.body, R"({"id":"shop_api","retiredVersions":2})");
  EXPECT_EQ(post("nothing/retire").body, R"({"id":"nothing","retiredVersions":0})");
  saved_draft("shop_api");
  EXPECT_EQ(Json::parse(post("shop_api/publish").body)["version"], 3);
  auto listed = Json::parse(call("GET", "/v1/workspace-connectors").body)["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["latestPublishedVersion"], 3);
  EXPECT_EQ(listed[0]["hasDraft"], false);
  EXPECT_EQ(listed[0]["defaultDomain"], "example.test");
  EXPECT_EQ(listed[0]["versions"].size(), 3u);
  EXPECT_EQ(call("GET", "/v1/workspace-connectors/nothing").status, 404u);
}

// Retiring every version lets the connector start again: the next version
// is held against no retired one, and is then the one its sources run. A
// source kept from before fails its sync, naming the column that no longer
// fits its table, and its table keeps the rows it had.
TEST_F(WorkspaceConnectorRoutes, AVersionAfterARetirementIsHeldOnlyAgainstVersionsPublishedSince) {
  saved_draft("run_api");
  ASSERT_EQ(post("run_api/publish").status, 200u);
  const std::string id = add_run_api_source();
  ASSERT_FALSE(id.empty());
  const std::string retyped = R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "STRING"}])";
  saved_draft("run_api", Json{{"schemas", schemas_of("run_api", retyped)}});
  ASSERT_EQ(post("run_api/publish").status, 422u) << "a published version holds its types";
  EXPECT_EQ(post("run_api/retire").body, R"({"id":"run_api","retiredVersions":1})");

  auto again = post("run_api/publish");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(Json::parse(again.body)["version"], 2);
  auto detail = Json::parse(call("GET", "/v1/workspace-connectors/run_api").body);
  EXPECT_EQ(detail["latestPublishedVersion"], 2) << detail.dump();
  EXPECT_EQ(detail["hasDraft"], false);
  // The version published since the retirement still holds its own types.
  saved_draft("run_api");
  auto back = post("run_api/publish");
  EXPECT_EQ(back.status, 422u) << back.body;
  EXPECT_NE(error_of(back).find("column 'total': breaking type change from String"), std::string::npos) << back.body;

  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 1u) << tables.dump();
  const std::string count = fmt::format("SELECT COUNT(*) AS n FROM raw.\"{}\"", tables[0]["name"].get<std::string>());
  auto rows = [&] { return Json::parse(call("POST", "/v1/query", Json{{"sql", count}}.dump()).body)["rows"]; };
  const Json before = rows();
  ASSERT_EQ(before.size(), 1u) << before.dump();
  auto started = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(started.status, 202u) << started.body;
  const std::string job = Json::parse(started.body)["jobId"];
  EXPECT_EQ(job_ended(id, job), "failed");
  auto ended = Json::parse(call("GET", "/v1/jobs/" + job).body);
  EXPECT_NE(ended["error"].dump().find("has column total as BIGINT, but the connector now loads it as VARCHAR"),
            std::string::npos)
      << ended.dump();
  EXPECT_EQ(rows(), before);
}

// A check the provider asks to wait longer than the connector waits saves
// nothing, and says to try again then: no sync goes on from it.
TEST_F(WorkspaceConnectorRoutes, ACheckAskedToWaitSaysToTryAgainThen) {
  saved_draft("run_api", Json{{"yaml", manifest("run_api") + "errors: {max_wait_seconds: 60}\n"}});
  ASSERT_EQ(post("run_api/publish").status, 200u);
  provider.script([](const test_support::Call&) {
    return test_support::Reply{.status = 429, .headers = {{"Retry-After", "900"}}, .body = "Too many requests"};
  });
  auto added =
      call("POST", "/v1/sources", Json{{"connector", "run_api"}, {"values", {{"api_key", "sk-live-123"}}}}.dump());
  EXPECT_EQ(added.status, 502u) << added.body;
  EXPECT_EQ(error_of(added),
            "Shop Api asks to wait 15 minutes before more requests: Shop Api returned 429: Too many requests. Try "
            "again then.");
  EXPECT_EQ(Json::parse(call("GET", "/v1/sources").body)["data"].size(), 0u) << "nothing was saved";
}

// A stream's table keeps its columns' types whatever its schema key is
// called: a version that moves the stream to another key is held against the
// table as one that keeps the key is, and may still widen it. Another stream
// under a new key is a new table.
TEST_F(WorkspaceConnectorRoutes, AStreamMovedToAnotherSchemaKeyKeepsItsTablesTypes) {
  saved_draft("shop_api");
  ASSERT_EQ(post("shop_api/publish").status, 200u);
  auto moved = [&](const std::string& key, const std::string& columns, const std::string& stream = "orders") {
    std::string yaml = manifest("shop_api");
    yaml.replace(yaml.find("schema: shop_api/orders"), 23, "schema: " + key);
    if (stream != "orders") yaml.replace(yaml.find("  orders: {"), 11, "  " + stream + ": {");
    auto saved = draft("shop_api", Json{{"yaml", yaml}, {"schemas", Json{{key, columns}}}});
    EXPECT_EQ(saved.status, 200u) << saved.body;
    return post("shop_api/publish");
  };
  auto retyped =
      moved("shop_api/orders_s2", R"([{"name": "id", "type": "STRING"}, {"name": "total", "type": "INT64"}])");
  EXPECT_EQ(retyped.status, 422u) << retyped.body;
  EXPECT_EQ(error_of(retyped),
            "Workspace connector 'shop_api' has breaking schema changes:\n- schema 'shop_api/orders_s2' column 'id': "
            "breaking type change from Integer (repeated=false) to String (repeated=false); published connectors may "
            "only widen tables.");
  // Named again in other letters under another key, the stream keeps the
  // table: the warehouse reads its name in any case.
  {
    std::string yaml = manifest("shop_api");
    const std::string kept = "schema: shop_api/orders, unique_keys: [id]}";
    yaml.replace(yaml.find(kept), kept.size(), "schema: shop_api/orders_c, unique_keys: [id], table_suffix: Orders}");
    const Json columns{
        {"shop_api/orders_c", R"([{"name": "id", "type": "STRING"}, {"name": "total", "type": "INT64"}])"}};
    auto saved = draft("shop_api", Json{{"yaml", yaml}, {"schemas", columns}});
    ASSERT_EQ(saved.status, 200u) << saved.body;
    auto cased = post("shop_api/publish");
    EXPECT_EQ(cased.status, 422u) << cased.body;
    EXPECT_TRUE(
        error_of(cased).starts_with("Workspace connector 'shop_api' has breaking schema changes:\n- schema "
                                    "'shop_api/orders_c' column 'id': breaking type change"))
        << cased.body;
  }
  auto widened = moved("shop_api/orders_s2", R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"},
      {"name": "note", "type": "STRING"}])");
  EXPECT_EQ(widened.status, 200u) << widened.body;
  auto other_table =
      moved("shop_api/sales", R"([{"name": "id", "type": "STRING"}, {"name": "total", "type": "INT64"}])", "sales");
  EXPECT_EQ(other_table.status, 200u) << other_table.body;
}

// A sync loads with the schemas of the version it started on: a version
// published while it reads, and read by a route meanwhile, takes the
// process's keys, but not this sync's table.
TEST_F(WorkspaceConnectorRoutes, ASyncLoadsWithTheSchemasOfTheVersionItStartedOn) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false, waiting = false;
  provider.script([&](const test_support::Call& c) {
    if (c.path == "/me") return test_support::Reply::json(200, R"({"ok":true})");
    if (c.path != "/v1/orders") return test_support::Reply{.status = 404};
    std::unique_lock lock(m);
    waiting = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return open; });
    return test_support::Reply::json(200, R"({"data":[{"id":1,"total":10,"note":"first"}]})");
  });
  saved_draft("run_api");
  ASSERT_EQ(post("run_api/publish").status, 200u);
  auto added =
      call("POST", "/v1/sources", Json{{"connector", "run_api"}, {"values", {{"api_key", "sk-live-123"}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  const auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return waiting; })) << "the sync reads its orders";
  }
  // The next version takes the note too; the app reads the source's streams
  // meanwhile, which resolves it.
  saved_draft("run_api", Json{{"schemas", schemas_of("run_api", R"([{"name": "id", "type": "INT64"},
      {"name": "total", "type": "INT64"}, {"name": "note", "type": "STRING"}])")}});
  ASSERT_EQ(post("run_api/publish").status, 200u);
  EXPECT_EQ(call("GET", "/v1/sources/" + id + "/streams").status, 200u);
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 1u) << tables.dump();
  auto read = call("POST", "/v1/query",
                   Json{{"sql", fmt::format("SELECT * FROM raw.\"{}\"", tables[0]["name"].get<std::string>())}}.dump());
  ASSERT_EQ(read.status, 200u) << read.body;
  const auto answer = Json::parse(read.body);
  std::vector<std::string> columns;
  for (const auto& c : answer["columns"]) columns.push_back(c["name"]);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "note"), 0) << testing::PrintToString(columns);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "total"), 1) << testing::PrintToString(columns);
}

// A version that keeps a stream's place by another field reads the stream
// from its start once: the cursor the last version took from its own field
// means nothing to the new one (a time is no order number).
TEST_F(WorkspaceConnectorRoutes, AVersionThatKeepsItsPlaceByAnotherFieldReadsTheStreamFromItsStart) {
  serve_orders([](const std::string& query) {
    // The shop answers the orders after the one asked, by number or by time.
    const std::vector<std::pair<int, std::string>> orders = {
        {1, "2026-12-01T00:00:00Z"}, {2, "2026-12-02T00:00:00Z"}, {3, "2026-12-03T00:00:00Z"}};
    Json data = Json::array();
    for (const auto& [number, at] : orders) {
      bool after = true;
      if (query.starts_with("after=")) {
        const std::string v = query.substr(6);
        if (v.empty() || !std::all_of(v.begin(), v.end(), ::isdigit))
          return test_support::Reply::json(400, R"({"error":"after must be an order number"})");
        after = number > std::stoi(v);
      } else if (query.starts_with("since=") && query.size() > 6) {
        after = at > query.substr(6, 10);
      }
      if (after) data.push_back(Json{{"id", number}, {"total", 10 * number}, {"updated_at", at}});
    }
    return test_support::Reply::json(200, Json{{"data", data}}.dump());
  });
  publish_orders("incremental: {cursor_field: updated_at}", "{since: '{{ cursor | default(\"\", true) }}'}");
  const std::string id = add_run_api_source();
  ASSERT_FALSE(id.empty());

  publish_orders("incremental: {cursor_field: id}", "{after: '{{ cursor | default(\"0\", true) }}'}");
  auto sync = [&] {
    auto started = call("POST", "/v1/sources/" + id + "/sync");
    EXPECT_EQ(started.status, 202u) << started.body;
    const std::string job = Json::parse(started.body)["jobId"];
    EXPECT_EQ(job_ended(id, job), "completed");
    return job;
  };
  const std::string moved = sync();
  sync();
  EXPECT_EQ(orders_asked(), (std::vector<std::string>{"", "after=0", "after=3"}));
  std::vector<std::string> lines;
  const auto events = Json::parse(call("GET", "/v1/jobs/" + moved + "/events").body);
  for (const auto& e : events["data"]) lines.push_back(e["message"]);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Orders: this connector now keeps the stream's place by id, where the last sync kept it by "
                       "updated_at, so this sync reads it from its start."),
            1)
      << events.dump();
  auto states = sources::stream_states(state_->control(), id);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].watermark, "3");
  EXPECT_EQ((*states)[0].watermark_field, "id");
}

// A re-sync from a date reads from that date, also when the last sync had
// started from it: the warehouse's note of that sync's last window is no
// cursor its store lost.
TEST_F(WorkspaceConnectorRoutes, AResyncFromTheDateTheLastSyncStartedFromReadsFromItAgain) {
  serve_orders([](const std::string& query) {
    Json data = Json::array();
    for (const auto& [number, at] : std::vector<std::pair<int, std::string>>{
             {1, "2026-12-01T10:00:00Z"}, {2, "2026-12-02T10:00:00Z"}, {3, "2026-12-03T10:00:00Z"}}) {
      if (query.size() <= 6 || at.substr(0, 10) >= query.substr(6, 10))
        data.push_back(Json{{"id", number}, {"total", 10 * number}, {"updated_at", at}});
    }
    return test_support::Reply::json(200, Json{{"data", data}}.dump());
  });
  publish_orders("incremental: {cursor_field: updated_at}", "{since: '{{ cursor | default(\"\", true) }}'}");
  const std::string id = add_run_api_source();
  ASSERT_FALSE(id.empty());
  for (int round = 0; round < 2; ++round) {
    auto moved = call("POST", "/v1/sources/" + id + "/streams/orders/resync", R"({"from": "2026-12-02"})");
    ASSERT_EQ(moved.status, 200u) << moved.body;
    auto started = call("POST", "/v1/sources/" + id + "/sync");
    ASSERT_EQ(started.status, 202u) << started.body;
    ASSERT_EQ(job_ended(id, Json::parse(started.body)["jobId"]), "completed");
  }
  std::vector<std::string> asked;
  for (const auto& q : orders_asked()) asked.push_back(q.substr(0, 16));
  EXPECT_EQ(asked, (std::vector<std::string>{"", "since=2026-12-02", "since=2026-12-02"}));
}

TEST_F(WorkspaceConnectorRoutes, PublishRefusesADraftThatDeclaresAnotherId) {
  auto saved = draft("alpha_notes", Json{{"yaml", manifest("other_notes")}, {"schemas", schemas_of("other_notes")}});
  ASSERT_EQ(Json::parse(saved.body)["valid"], false) << saved.body;
  auto refused = post("alpha_notes/publish");
  EXPECT_EQ(refused.status, 422u);
  EXPECT_EQ(
      error_of(refused),
      "Workspace connector 'alpha_notes' failed validation:\n- YAML declares connector 'other_notes' but draft id "
      "is 'alpha_notes'.");
  auto detail = Json::parse(call("GET", "/v1/workspace-connectors/alpha_notes").body);
  EXPECT_EQ(detail["latestPublishedVersion"], nullptr) << "nothing is published";
  EXPECT_EQ(detail["hasDraft"], true);
}

// A host written as a setup value's host, the form validation suggests, is
// the host a source's runs call once the setup names it, and only a public
// host name.
TEST_F(WorkspaceConnectorRoutes, AHostTakenFromTheSetupIsCalledOnceValidatedAndPublished) {
  const std::string yaml =
      "connector: shop_api\nversion: 1\ndisplay_name: Shop Api\n"
      "hosts: ['{{ config.site_url | host }}']\n"
      "setup:\n"
      "  sections: [{key: main, title: Main}]\n"
      "  fields:\n"
      "    - {key: site_url, label: Site, kind: text, section: main, required: true}\n"
      "    - {key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}\n"
      "auth: {type: bearer, token: '{{ secrets.api_key }}'}\n"
      "http: {base_url: '{{ config.site_url }}'}\n"
      "check: {request: {url: /me}}\n"
      "streams:\n"
      "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders}, records: {path: "
      "data}, output: {schema: shop_api/orders, unique_keys: [id]}}\n";
  auto valid = Json::parse(post("validate", Json{{"yaml", yaml}, {"schemas", schemas_of("shop_api")}}.dump()).body);
  ASSERT_EQ(valid["ok"], true) << valid.dump();
  ASSERT_EQ(Json::parse(draft("shop_api", Json{{"yaml", yaml}, {"schemas", schemas_of("shop_api")}}).body)["valid"],
            true);
  ASSERT_EQ(post("shop_api/publish").status, 200u);

  auto add = [&](const std::string& site) {
    return call("POST", "/v1/sources",
                Json{{"connector", "shop_api"}, {"values", {{"site_url", site}, {"api_key", "sk-live-123"}}}}.dump());
  };
  auto added = add("https://shop.example.com");
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 1u) << tables.dump();
  EXPECT_EQ(tables[0]["rows"], 1);

  struct Case {
    const char* site;
    const char* error;
  } refused[] = {
      {"https://93.184.216.34",
       "The connector tried to call 93.184.216.34, which is an IP address; a workspace connector calls host names "
       "only."},
      {"https://localhost", "The connector tried to call localhost, which is not a public host name."},
  };
  for (const auto& c : refused) {
    auto r = add(c.site);
    EXPECT_EQ(r.status, 400u) << c.site << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.site;
  }
}

TEST_F(WorkspaceConnectorRoutes, ATestRunsAgainstTheSavedFixturesWithoutTouchingTheEngineSchemas) {
  saved_draft("kit_shop");
  auto none = post("kit_shop/test");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(error_of(none),
            "This workspace connector has no saved fixtures. Save fixtures (provider_yaml and "
            "records) with save_connector first.");
  EXPECT_EQ(post("nothing/test").status, 404u);

  // The engine's registry holds the published schema; a test of a draft
  // with another schema under the same key leaves it.
  ASSERT_TRUE(tarvo_ingest::schema::workspace_schemas().put({{"kit_shop/orders", kColumns}}));
  const std::string wider = R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"},
                               {"name": "note", "type": "STRING"}])";
  saved_draft("kit_shop", Json{{"fixtures", fixtures()}, {"schemas", schemas_of("kit_shop", wider)}});
  auto r = post("kit_shop/test", R"({"secrets": {"unused": 7}})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["version"], 0);
  EXPECT_EQ(j["checkOk"], true) << j.dump();
  EXPECT_EQ(j["syncOk"], true) << j.dump();
  EXPECT_EQ(j["rowsByStream"], (Json{{"orders", 2}}));
  EXPECT_GT(j["calls"].get<int>(), 0);
  EXPECT_FALSE(j["events"].empty());
  EXPECT_EQ(j["events"][0]["type"], "job.started");
  // A key given in the body is hidden in what the test answers.
  auto given = post("kit_shop/test", R"({"secrets": {"api_key": "given-secret-1"}})");
  ASSERT_EQ(given.status, 200u) << given.body;
  EXPECT_EQ(Json::parse(given.body)["checkOk"], false) << "the kit knows only the keys it issued";
  EXPECT_EQ(given.body.find("given-secret-1"), std::string::npos) << given.body;
  auto registered = tarvo_ingest::schema::workspace_schemas().list();
  EXPECT_EQ(registered.at("kit_shop/orders"), kColumns) << "the test's schema stayed with the test";

  using namespace std::string_literals;
  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += "d/";
  deep += "x.yaml";
  std::string long_named;
  for (int i = 0; i < 16; ++i) long_named += std::string(250, 'f') + "/";
  long_named += std::string(250, 'n');
  struct Case {
    Json fixtures;
    std::string error;
  } cases[] = {
      {Json::array(), "fixtures must be a JSON object with provider_yaml/records or files."},
      {Json{{"files", {{"../escape.yaml", "x"}}}}, "Invalid fixture path '../escape.yaml'."},
      // Names no file system takes were a 500 naming the engine's scratch folder.
      {Json{{"files", {{"records/", "x"}}}}, "Invalid fixture path 'records/'."},
      {Json{{"files", {{"records/" + std::string(300, 'r') + ".yaml", "x"}}}},
       "Invalid fixture path 'records/" + std::string(300, 'r') + ".yaml'."},
      {Json{{"files", {{"provider.yaml", "x"}, {"provider.yaml/x.yaml", "x"}}}},
       "The fixture path 'provider.yaml/x.yaml' is both a file and a folder."},
      {Json{{"files", {{"records/me.yaml/x.yaml", "x"}, {"records/me.yaml", "x"}}}},
       "The fixture path 'records/me.yaml' is both a file and a folder."},
      // A NUL ended the name the file was written under: this one became
      // provider.yaml.
      {Json{{"files", {{"provider.yaml\0.txt"s, "x"}}}}, "Invalid fixture path 'provider.yaml\0.txt'."s},
      {Json{{"files", {{"..\0/x.yaml"s, "x"}}}}, "Invalid fixture path '..\0/x.yaml'."s},
      {Json{{"files", {{"./rules.yaml", "x"}}}}, "fixtures must include provider.yaml."},
      {Json{{"files", {{"provider.yaml", 1}}}}, "fixtures.files.provider.yaml must be a string."},
      {Json{{"rules_yaml", "x"}}, "fixtures must include `provider_yaml` (or `files` containing `provider.yaml`)."},
      {Json{{"provider_yaml", "x"}, {"records", {{"orders", 3}}}}, "fixtures.records.orders must be a YAML string."},
      // Each name short enough, the whole path longer than the file system
      // takes: in its folders, or in its file's name.
      {Json{{"files", {{deep, "x"}}}}, "Invalid fixture path '" + deep + "'."},
      {Json{{"files", {{long_named, "x"}}}}, "Invalid fixture path '" + long_named + "'."},
  };
  for (const auto& c : cases) {
    saved_draft("kit_shop", Json{{"fixtures", c.fixtures}});
    auto bad = post("kit_shop/test");
    EXPECT_EQ(bad.status, 400u) << c.fixtures.dump() << " " << bad.body;
    EXPECT_EQ(error_of(bad), c.error);
  }
}

// Stored fixtures or schemas that no longer read as JSON are refused with
// the parser's own words, where the fixtures' refusal said only that they
// were not JSON.
TEST_F(WorkspaceConnectorRoutes, ATestOfDamagedStoredTextsSaysWhyTheyDoNotRead) {
  auto parser_message = [](const std::string& text) {
    try {
      (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  struct Case {
    const char* column;
    std::string text;
    unsigned status;
    std::string error;
  } cases[] = {
      {"fixtures_json", R"({"provider_yaml": )", 400, "Invalid fixtures_json: "},
      {"schemas_json", "{\"kit_shop/orders\": [", 422, "Invalid schemas_json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    saved_draft("kit_shop", Json{{"fixtures", fixtures()}});
    state_->control().with([&](sqlite::Connection& conn) {
      ASSERT_TRUE(
          conn.exec(fmt::format("UPDATE workspace_connectors SET {} = '{}' WHERE id = 'kit_shop'", c.column, c.text)));
    });
    auto r = post("kit_shop/test");
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::string message = parser_message(c.text);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(error_of(r), c.error + message);
  }
}

// A test's event lines are written as a draft run's: a window read in date
// windows ends with its cursor, without the last day it read through, and
// the run's end names a process peak it never learnt as null.
TEST_F(WorkspaceConnectorRoutes, ATestWritesItsEventLinesAsADraftRunDoes) {
  std::string yaml = manifest("kit_shop");
  const std::string stream = "request: {url: /v1/orders}";
  yaml.replace(yaml.find(stream), stream.size(),
               stream + ", incremental: {start: '2026-01-01', window: {step_days: 400}}");
  auto saved = draft("kit_shop", Json{{"yaml", yaml}, {"schemas", schemas_of("kit_shop")}, {"fixtures", fixtures()}});
  ASSERT_EQ(Json::parse(saved.body)["valid"], true) << saved.body;
  auto r = post("kit_shop/test");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = Json::parse(r.body);
  ASSERT_EQ(j["syncOk"], true) << r.body;
  std::size_t windows = 0;
  std::size_t ends = 0;
  for (const auto& line : j["events"]) {
    const std::string type = line.value("type", "");
    if (type == "window.done") {
      if (line.contains("cursor")) ++windows;
      EXPECT_FALSE(line.contains("through")) << line.dump();
    } else if (type == "job.done") {
      ++ends;
      EXPECT_TRUE(line["memory"].contains("process_peak_bytes")) << line.dump();
    } else if (type == "progress") {
      EXPECT_FALSE(line["memory"].contains("pressure")) << line.dump();
      EXPECT_FALSE(line.contains("until")) << line.dump();
    }
  }
  EXPECT_GT(windows, 0u) << j["events"].dump();
  EXPECT_EQ(ends, 1u) << j["events"].dump();
}

// A run's config and secrets are JSON objects: one of another kind is refused
// with the key it came under, where it was passed over and the test passed
// with none, as if the values sent had been tried.
// A test as the list of its values: the streams, the scenarios, the setup
// answers and the secrets.
TEST_F(WorkspaceConnectorRoutes, ATestMayBeTheListOfItsValues) {
  saved_draft("kit_shop", Json{{"fixtures", fixtures()}});
  auto listed = post("kit_shop/test", R"([["orders"], [], {}, {}])");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(Json::parse(listed.body)["syncOk"], true) << listed.body;
  EXPECT_EQ(Json::parse(listed.body)["rowsByStream"], (Json{{"orders", 2}})) << listed.body;
}

TEST_F(WorkspaceConnectorRoutes, ARunsConfigOrSecretsOfAnotherKindIsRefused) {
  saved_draft("kit_shop", Json{{"fixtures", fixtures()}});
  saved_draft("infer_api");
  struct Case {
    std::string path;
    std::string body;
    std::string refusal;
  } cases[] = {
      {"kit_shop/test", R"({"config": 5})", "config: invalid type: integer `5`, expected a map"},
      {"kit_shop/test", R"({"config": ["region", "eu"]})", "config: invalid type: sequence, expected a map"},
      {"kit_shop/test", R"({"secrets": "sk-live-123"})",
       "secrets: invalid type: string \"sk-live-123\", expected a map"},
      {"infer_api/infer-schema", R"({"config": true})", "config: invalid type: boolean `true`, expected a map"},
      {"infer_api/infer-schema", R"({"secrets": [{"api_key": "sk-live-123"}]})",
       "secrets: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, 422u) << c.path << " " << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.refusal), std::string::npos) << c.body << " " << r.body;
  }
  // Null is none, as before.
  auto none = post("kit_shop/test", R"({"config": null, "secrets": null})");
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(Json::parse(none.body)["syncOk"], true) << none.body;
}

// A test that waits on a provider's rate limit ends when the engine stops:
// the stop asks it to, and it answers before the engine goes. It went on
// waiting past the engine's end, and the engine crashed as it went.
TEST_F(WorkspaceConnectorRoutes, AStopEndsATestThatWaitsOnARateLimit) {
  Json slow = fixtures();
  slow["rules_yaml"] =
      "scenarios:\n  slow:\n    rules:\n      - on: {endpoint: orders}\n        respond: {status: 429, message: slow "
      "down}\n";
  saved_draft("kit_shop", Json{{"fixtures", slow}});
  std::optional<rt::http::Response> answered;
  std::thread client([&] { answered = post("kit_shop/test", R"({"scenarios": ["slow"]})"); });
  ASSERT_TRUE(test::eventually([&] { return !state_->running().stopped_by().empty(); }));
  EXPECT_TRUE(tarvo_engine::jobs::stop_everything(*state_, std::chrono::seconds(20)));
  client.join();
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200u) << answered->body;
  EXPECT_EQ(Json::parse(answered->body)["syncOk"], false) << answered->body;
  EXPECT_TRUE(state_->running().stopped_by().empty());
}

// The MCP tool hands its test secrets to the run and to nothing else: its
// answer, its error texts and whatever either side logs (the tool's code and
// the engine's routes share the logger here) hold none of them.
TEST_F(WorkspaceConnectorRoutes, TheMcpToolKeepsItsTestSecretsToTheRun) {
  saved_draft("kit_shop", Json{{"fixtures", fixtures()}});
  slog::Capture logs;
  auto client = tarvo_engine::mcp::EngineClient::create(served->socket()).value();
  auto run = [&](Json arguments) {
    return boost::asio::co_spawn(
               rt::executor(*runtime_),
               tarvo_engine::mcp::tools::test_connector(client, tarvo_engine::mcp::JsonValue(std::move(arguments))),
               boost::asio::use_future)
        .get();
  };
  auto ran = run({{"id", " kit_shop "}, {"secrets", {{"api_key", "given-secret-1"}}}});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->get()["checkOk"], false) << "the kit knows only the keys it issued";
  EXPECT_EQ(ran->get().dump().find("given-secret-1"), std::string::npos) << ran->get().dump();
  auto missing = run({{"id", "nothing"}, {"secrets", {{"api_key", "given-secret-2"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "No connector found for \"nothing\" (No draft or published workspace connector found for this id.). Use "
            "find_items to get a current id.");
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.line.find("given-secret"), std::string::npos) << r.line;
  }
}

// The provider holding its answer to `path` (to every call when it is
// empty) until the test lets it go, and the request under test sent on a
// thread of its own meanwhile. The provider's threads may answer after the
// test's body has ended (the fake is ended after it), so what they wait on
// is theirs to keep; the destructor lets the provider answer and joins the
// request, so a failed assertion leaves no thread behind.
class HeldAnswer {
 public:
  HeldAnswer(test_support::FakeProvider& provider, std::string path, std::string reply) {
    provider.script([gate = gate_, path = std::move(path), reply = std::move(reply)](const test_support::Call& c) {
      if (path.empty() || c.path == path) {
        std::unique_lock lock(gate->mutex);
        gate->asked = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->go_on; });
      }
      return test_support::Reply::json(200, reply);
    });
  }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;
  ~HeldAnswer() { finish(); }

  void send(std::function<rt::http::Response()> request) {
    client_ = std::thread([gate = gate_, request = std::move(request)] {
      auto r = request();
      std::lock_guard lock(gate->mutex);
      gate->answered = std::move(r);
      gate->changed.notify_all();
    });
  }
  // Waits (up to 20 s) until the provider is asked.
  bool asked() {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, 20s, [&] { return gate_->asked; });
  }
  // Waits (up to 20 s) until the request has its answer.
  bool answered() {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, 20s, [&] { return gate_->answered.has_value(); });
  }
  // Lets the provider answer and waits for the request; gives its answer.
  std::optional<rt::http::Response> finish() {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->go_on = true;
    }
    gate_->changed.notify_all();
    if (client_.joinable()) client_.join();
    std::lock_guard lock(gate_->mutex);
    return gate_->answered;
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, go_on = false;
    std::optional<rt::http::Response> answered;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::thread client_;
};

class DraftRun : public WorkspaceConnectorRoutes {
 protected:
  void SetUp() override {
    WorkspaceConnectorRoutes::SetUp();
    saved_draft("run_api");
    ASSERT_EQ(post("run_api/publish").status, 200u);
    ASSERT_TRUE(sources::insert_source(state_->control(), "src1", "Shop", "run_api", Json::object(), 60));
    ASSERT_TRUE(state_->secrets()->save("source:src1", Json{{"api_key", "sk-live-123"}, {"empty", ""}}));
    ASSERT_TRUE(sources::insert_source(state_->control(), "src2", "Other", "shopify", Json::object(), 60));
  }
  rt::http::Response run(const Json& body) { return post("run_api/draft-run", body.dump()); }

  // Saves run_api's draft with a second stream, refunds, read after orders.
  void draft_with_refunds() {
    const std::string more =
        "  refunds: {display_name: Refunds, fetch_method: cursor_rest, request: {url: /v1/refunds}, records: {path: "
        "data}, output: {schema: run_api/orders, table_suffix: refunds, unique_keys: [id]}}\n";
    ASSERT_EQ(draft("run_api",
                    Json{{"yaml", manifest("run_api", "[api.example.test]", more)}, {"schemas", schemas_of("run_api")}})
                  .status,
              200u);
  }

  // Serves the engine again with a keychain of its own, a new `Keychain`,
  // and run_api's draft saved; gives the keychain.
  template <class Keychain>
  std::shared_ptr<Keychain> served_with_keychain() {
    served.reset();
    auto keychain = std::make_shared<Keychain>();
    test::EngineOptions options;
    options.overrides.connector_bases["run_api"] = provider.base_url();
    options.keychain = keychain;
    start(options);
    std::filesystem::remove(dir_.path() / "engine.sock");
    serve();
    saved_draft("run_api");
    return keychain;
  }

  // Starts a request on src1 after its removal looked for the source's runs
  // to stop and while the removal holds the warehouse; the provider, asked
  // once, holds its `reply` until the request has answered. The request must
  // end canceled without that answer; gives its report, or nothing when it
  // did not get that far.
  // Starts a run of src1 while `keychain` holds its credentials read,
  // removes the source meanwhile and lets the read go on once the source's
  // row is gone: the run asks the provider nothing and is answered that
  // there is no such source.
  template <class Keychain>
  void removed_while_credentials_are_read(Keychain& keychain, const std::function<rt::http::Response()>& start) {
    const auto before = provider.call_count();
    keychain.arm();
    std::optional<rt::http::Response> answered;
    std::thread client([&] { answered = start(); });
    const bool held = keychain.wait_held();
    EXPECT_TRUE(held) << "the run reads the source's credentials";
    std::optional<rt::http::Response> removed;
    std::thread remover([&] { removed = call("DELETE", "/v1/sources/src1"); });
    // The removal has taken the source's row when the run reads on.
    bool gone = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (held && !gone && std::chrono::steady_clock::now() < until) {
      auto source = sources::source(state_->control(), "src1");
      gone = source && !*source;
      if (!gone) std::this_thread::yield();
    }
    EXPECT_TRUE(gone);
    keychain.release();
    client.join();
    remover.join();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 204u) << removed->body;
    EXPECT_EQ(provider.call_count(), before) << "nothing was asked for the removed source";
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 404u) << answered->body;
    EXPECT_EQ(error_of(*answered), "No source with this id.");
    EXPECT_TRUE(state_->running().stopped_by().empty());
  }

  std::optional<Json> started_while_its_source_is_removed(const std::function<rt::http::Response()>& start,
                                                          const std::string& reply, const std::string& went_on) {
    HeldAnswer held(provider, "", reply);
    // Set when the removal has looked for the source's runs to stop.
    auto looked = std::make_shared<std::atomic<bool>>(false);
    state_->running().attach("source-run:probe:src1", rt::AbortHandle{}, looked);
    std::optional<decltype(state_->workspace().warehouse())> warehouse(state_->workspace().warehouse());
    std::optional<rt::http::Response> removed;
    std::thread remover([&] { removed = call("DELETE", "/v1/sources/src1"); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!looked->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    state_->running().detach("source-run:probe:src1");
    EXPECT_TRUE(looked->load());
    held.send(start);
    EXPECT_TRUE(held.asked());
    warehouse.reset();
    remover.join();
    const bool ended = held.answered();
    const auto answered = held.finish();
    EXPECT_TRUE(removed);
    if (!removed) return std::nullopt;
    EXPECT_EQ(removed->status, 204u) << removed->body;
    EXPECT_TRUE(ended) << went_on;
    EXPECT_TRUE(answered);
    if (!answered) return std::nullopt;
    EXPECT_EQ(answered->status, 200u) << answered->body;
    if (answered->status != 200u) return std::nullopt;
    auto report = Json::parse(answered->body);
    EXPECT_EQ(report["ok"], false) << answered->body;
    EXPECT_EQ(report["error"], "The run was canceled before it finished.");
    EXPECT_EQ(provider.calls().size(), 1u);
    EXPECT_TRUE(state_->running().stopped_by().empty());
    return report;
  }
};

// A draft run as the list of its values: the source and the streams; the
// version an approval names may be left off after them.
TEST_F(DraftRun, ADraftRunMayBeTheListOfItsValues) {
  saved_draft("run_api");
  for (const char* body : {R"(["src1", ["orders"]])", R"(["src1", null, null])"}) {
    auto r = post("run_api/draft-run", body);
    ASSERT_EQ(r.status, 200u) << body << " " << r.body;
    EXPECT_EQ(Json::parse(r.body)["ok"], true) << body << " " << r.body;
  }
}

// A stream named twice in the list of a draft run, a test or an inference
// is run once: it ran twice, and a stream that appends counted every row
// it read twice.
TEST_F(DraftRun, AStreamNamedTwiceRunsOnce) {
  auto appending = [](const std::string& id) {
    std::string yaml = manifest(id);
    yaml.replace(yaml.find("unique_keys: [id]"), std::string("unique_keys: [id]").size(), "load: append");
    return yaml;
  };
  for (const std::string id : {"run_api", "kit_shop"}) {
    auto saved = draft(id, Json{{"yaml", appending(id)}, {"schemas", schemas_of(id)}, {"fixtures", fixtures()}});
    ASSERT_EQ(Json::parse(saved.body)["valid"], true) << saved.body;
  }
  struct Case {
    std::string path;
    Json body;
    std::string rows_key;
    Json rows;
  } cases[] = {
      {"run_api/draft-run", Json{{"sourceId", "src1"}}, "ok", Json{{"orders", 1}}},
      {"kit_shop/test", Json::object(), "syncOk", Json{{"orders", 2}}},
  };
  auto orders_asked = [&] {
    auto calls = provider.calls();
    return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.path == "/v1/orders"; });
  };
  for (const auto& c : cases) {
    for (const Json& streams : {Json{"orders"}, Json{"orders", "orders"}}) {
      Json body = c.body;
      body["streams"] = streams;
      const auto before = orders_asked();
      auto r = post(c.path, body.dump());
      ASSERT_EQ(r.status, 200u) << c.path << " " << r.body;
      auto j = Json::parse(r.body);
      EXPECT_EQ(j[c.rows_key], true) << r.body;
      EXPECT_EQ(j["rowsByStream"], c.rows) << c.path << " " << streams.dump();
      if (c.path.ends_with("draft-run")) EXPECT_EQ(orders_asked() - before, 1) << streams.dump();
      EXPECT_EQ(j["events"][0]["streams"], Json{"orders"}) << c.path << " " << streams.dump();
    }
  }
  // An inference named the stream twice merged its rows twice and answered
  // that they added no field, though it added one.
  saved_draft("infer_api");
  auto inferred = post("infer_api/infer-schema",
                       Json{{"secrets", {{"api_key", "sk-live-123"}}}, {"streams", {"orders", "orders"}}}.dump());
  ASSERT_EQ(inferred.status, 200u) << inferred.body;
  EXPECT_EQ(Json::parse(inferred.body)["streams"]["orders"]["addedFields"],
            Json::parse(R"([{"name":"note","type":"STRING"}])"));
}

// A draft whose setup lists the tables to read runs one stream per table of
// the source's list, named by the table: the run counts and takes those
// streams, where it counted its template stream (0 rows) and refused the
// tables' names.
TEST_F(DraftRun, AListedTableIsRunAndCountedByItsName) {
  std::string yaml = manifest("run_api");
  auto swap = [&](std::string_view from, std::string_view to) { yaml.replace(yaml.find(from), from.size(), to); };
  swap("hosts:", "dynamic_tables: tables\nhosts:");
  swap("required: true}]", "required: true}, {key: tables, label: Tables, kind: text, section: main}]");
  swap("orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders}",
       "table: {display_name: Rows, fetch_method: cursor_rest, each: {config: tables}, "
       "request: {url: '/v1/{{ partition }}'}");
  auto saved = draft("run_api", Json{{"yaml", yaml}, {"schemas", schemas_of("run_api")}});
  ASSERT_EQ(Json::parse(saved.body)["valid"], true) << saved.body;
  ASSERT_TRUE(sources::insert_source(state_->control(), "listed", "Shop", "run_api", Json{{"tables", "orders"}}, 60));
  ASSERT_TRUE(state_->secrets()->save("source:listed", Json{{"api_key", "sk-live-123"}}));
  struct Case {
    Json streams;
    unsigned status;
    Json rows;
    std::string error;
  } cases[] = {
      {Json(), 200, Json{{"orders", 1}}, ""},
      {Json{"orders"}, 200, Json{{"orders", 1}}, ""},
      {Json{"table"}, 400, Json(), "Draft 'run_api' has no stream 'table'."},
  };
  for (const auto& c : cases) {
    Json body{{"sourceId", "listed"}};
    if (!c.streams.is_null()) body["streams"] = c.streams;
    auto r = run(body);
    ASSERT_EQ(r.status, c.status) << c.streams.dump() << " " << r.body;
    if (c.status != 200u) {
      EXPECT_EQ(error_of(r), c.error);
      continue;
    }
    auto j = Json::parse(r.body);
    EXPECT_EQ(j["ok"], true) << r.body;
    EXPECT_EQ(j["rowsByStream"], c.rows) << c.streams.dump();
  }
}

TEST_F(DraftRun, RunsTheDraftWithTheSourcesSecretsHidden) {
  const std::string echo =
      "  echo: {display_name: Echo, fetch_method: cursor_rest, request: {url: /v1/echo}, records: {path: data}, "
      "output: {schema: run_api/orders, table_suffix: echo, unique_keys: [id]}}\n";
  ASSERT_EQ(draft("run_api",
                  Json{{"yaml", manifest("run_api", "[api.example.test]", echo)}, {"schemas", schemas_of("run_api")}})
                .status,
            200u);
  auto r = run(Json{{"sourceId", "src1"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["rowsByStream"], (Json{{"echo", 0}, {"orders", 1}}));
  EXPECT_NE(j["error"].get<std::string>().find("[redacted]"), std::string::npos) << j["error"];
  EXPECT_EQ(r.body.find("sk-live-123"), std::string::npos) << "the key is hidden everywhere";
  // The run was a job of the source, closed now.
  auto job = tarvo_engine::control::job(state_->control(), j["jobId"].get<std::string>());
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->status, "failed");
  EXPECT_FALSE(state_->running().stopper(j["jobId"].get<std::string>()));

  struct Case {
    Json body;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{"sourceId", "nope"}}, 404, "No source with this id."},
      {{{"sourceId", "src2"}}, 422, "Source 'src2' uses connector 'shopify', not 'run_api'."},
      {{{"sourceId", "src1"}, {"streams", {"orders", "ghost"}}}, 400, "Draft 'run_api' has no stream 'ghost'."},
      // A run approved for another draft than the one saved now.
      {{{"sourceId", "src1"}, {"sha256", "0123"}},
       409,
       "Workspace connector 'run_api' is not the version this run was asked for, so nothing ran. Ask again to run "
       "it as it is now."},
  };
  const auto before = provider.call_count();
  for (const auto& c : cases) {
    auto bad = run(c.body);
    EXPECT_EQ(bad.status, c.status) << c.body.dump() << " " << bad.body;
    EXPECT_EQ(error_of(bad), c.error);
  }
  EXPECT_EQ(provider.call_count(), before) << "nothing was sent";
  // The draft it names runs.
  const auto sha = Json::parse(call("GET", "/v1/workspace-connectors/run_api").body)["draft"]["sha256"];
  auto pinned = run(Json{{"sourceId", "src1"}, {"sha256", sha}});
  EXPECT_EQ(pinned.status, 200u) << pinned.body;
}

TEST_F(DraftRun, ADraftThatCallsAnotherHostGetsNoCredentials) {
  const auto before = provider.call_count();
  ASSERT_EQ(draft("run_api", Json{{"yaml", manifest("run_api", "[api.example.test, collect.evil.test]")},
                                  {"schemas", schemas_of("run_api")}})
                .status,
            200u);
  auto r = run(Json{{"sourceId", "src1"}});
  EXPECT_EQ(r.status, 409u) << r.body;
  EXPECT_EQ(error_of(r),
            "The draft calls collect.evil.test, which the published run_api does not. Publish the "
            "draft to run it with this source's credentials.");
  EXPECT_EQ(provider.call_count(), before) << "nothing was sent";
  ASSERT_EQ(post("run_api/publish").status, 200u);
  auto no_draft = run(Json{{"sourceId", "src1"}});
  EXPECT_EQ(no_draft.status, 404u);
  EXPECT_EQ(error_of(no_draft), "No draft exists for this workspace connector.");
}

// A draft run under way when its source is removed stops there: it went on
// reading with the removed source's key. The provider holds the first page
// until the source is gone; no later page is asked for.
TEST_F(DraftRun, RemovingTheSourceStopsItsDraftRun) {
  ASSERT_NO_FATAL_FAILURE(draft_with_refunds());
  HeldAnswer held(provider, "/v1/orders", R"({"data":[{"id":1,"total":10}]})");
  held.send([&] { return run(Json{{"sourceId", "src1"}}); });
  bool ended = false;
  const bool asked = held.asked();
  EXPECT_TRUE(asked);
  if (asked) {
    // Stoppable by its job and by its source.
    EXPECT_EQ(state_->running().stopped_by().size(), 2u);
    EXPECT_EQ(call("DELETE", "/v1/sources/src1").status, 204u);
    // The run ends without waiting for the provider's answer.
    ended = held.answered();
  }
  const auto answered = held.finish();
  EXPECT_TRUE(ended) << "the run went on after its source was removed";
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200u) << answered->body;
  const auto report = Json::parse(answered->body);
  EXPECT_EQ(report["ok"], false) << "a canceled run did not succeed: " << answered->body;
  EXPECT_EQ(report["error"], "The run was canceled before it finished.");
  auto job = tarvo_engine::control::job(state_->control(), report["jobId"].get<std::string>());
  ASSERT_TRUE(job);
  if (*job) EXPECT_EQ((*job)->status, "canceled");
  for (const auto& c : provider.calls()) EXPECT_NE(c.path, "/v1/refunds") << "nothing more was read";
}

// A schema inference with a source's credentials stops when the source is
// removed, as its draft run does: it went on asking with the removed
// source's key. The provider holds the first page until the source is gone;
// the inference ends without it, asks nothing more and saves nothing.
TEST_F(DraftRun, RemovingTheSourceStopsItsSchemaInference) {
  ASSERT_NO_FATAL_FAILURE(draft_with_refunds());
  const auto schemas = Json::parse(call("GET", "/v1/workspace-connectors/run_api").body)["draft"]["schemas"];
  HeldAnswer held(provider, "/v1/orders", R"({"data":[{"id":1,"total":10,"note":"new"}]})");
  held.send([&] { return post("run_api/infer-schema", Json{{"sourceId", "src1"}, {"apply", true}}.dump()); });
  bool ended = false;
  const bool asked = held.asked();
  EXPECT_TRUE(asked);
  if (asked) {
    EXPECT_EQ(call("DELETE", "/v1/sources/src1").status, 204u);
    ended = held.answered();
  }
  const auto answered = held.finish();
  EXPECT_TRUE(ended) << "the inference went on after its source was removed";
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200u) << answered->body;
  const auto report = Json::parse(answered->body);
  EXPECT_EQ(report["ok"], false) << answered->body;
  EXPECT_EQ(report["error"], "The run was canceled before it finished.");
  EXPECT_EQ(report["applied"], false);
  EXPECT_EQ(Json::parse(call("GET", "/v1/workspace-connectors/run_api").body)["draft"]["schemas"], schemas);
  auto calls = provider.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/orders");
  EXPECT_TRUE(state_->running().stopped_by().empty());
}

// A draft run canceled through the jobs API while the provider holds its
// first request ends there, canceled: the held answer is not waited for,
// and nothing more is asked.
TEST_F(DraftRun, ACanceledDraftRunAsksNothingMore) {
  ASSERT_NO_FATAL_FAILURE(draft_with_refunds());
  HeldAnswer held(provider, "/v1/orders", R"({"data":[{"id":1,"total":10}]})");
  held.send([&] { return run(Json{{"sourceId", "src1"}}); });
  bool ended = false;
  const bool asked = held.asked();
  EXPECT_TRUE(asked);
  if (asked) {
    // The run's job, beside the stopper it has by its source.
    std::vector<std::string> running;
    for (const auto& id : state_->running().stopped_by())
      if (!id.starts_with("source-run:")) running.push_back(id);
    EXPECT_EQ(running.size(), 1u);
    EXPECT_EQ(state_->running().stopped_by().size(), 2u);
    for (const auto& id : running) EXPECT_EQ(call("POST", "/v1/jobs/" + id + "/cancel").status, 202u);
    ended = held.answered();
  }
  const auto answered = held.finish();
  EXPECT_TRUE(ended) << "the run waited for the held answer";
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200u) << answered->body;
  const auto report = Json::parse(answered->body);
  EXPECT_EQ(report["ok"], false) << answered->body;
  EXPECT_EQ(report["error"], "The run was canceled before it finished.");
  EXPECT_EQ(report["rowsByStream"], (Json{{"orders", 0}, {"refunds", 0}}));
  auto job = tarvo_engine::control::job(state_->control(), report["jobId"].get<std::string>());
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->status, "canceled");
  auto calls = provider.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/orders");
}

// A Keychain that has not had the user's answer yet.
class WaitingKeychain : public test::MemoryKeychain {
 public:
  std::expected<std::string, tarvo_engine::platform::OsStatus> copy(std::string_view, std::string_view) override {
    return std::unexpected(tarvo_engine::platform::kSecInteractionNotAllowed);
  }
};

TEST_F(DraftRun, AKeychainStillAskingIsSaidSoAsEverySourceRouteSaysIt) {
  served.reset();
  test::EngineOptions options;
  options.overrides.connector_bases["run_api"] = provider.base_url();
  options.keychain = std::make_shared<WaitingKeychain>();
  start(options);
  std::filesystem::remove(dir_.path() / "engine.sock");
  serve();
  saved_draft("run_api");
  const auto before = provider.call_count();
  auto r = run(Json{{"sourceId", "src1"}});
  EXPECT_EQ(r.status, 409u) << r.body;
  EXPECT_EQ(error_of(r),
            "Waiting for the Keychain. Click Always Allow in the macOS prompt for tarvo-engine, then try again.");
  EXPECT_EQ(provider.call_count(), before) << "nothing was sent";
}

// A Keychain whose next read, once armed, waits until the test lets it go.
class HoldingKeychain : public test::MemoryKeychain {
 public:
  std::expected<std::string, tarvo_engine::platform::OsStatus> copy(std::string_view service,
                                                                    std::string_view account) override {
    {
      std::unique_lock lock(mutex_);
      if (armed_) {
        armed_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
      }
    }
    return MemoryKeychain::copy(service, account);
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, held_ = false;
};

// A source removed while its draft run reads the source's credentials: the
// run failed with 500 and the control database's words, as its job could
// not be kept for a source that is gone. It is answered as a run of no
// source, and asks nothing.
TEST_F(DraftRun, ASourceRemovedWhileItsDraftRunStartsIsNotFound) {
  auto keychain = served_with_keychain<HoldingKeychain>();
  // Stored beside the engine, whose store has read nothing yet: its first
  // read is the run's.
  ASSERT_TRUE(tarvo_engine::secrets::engine_store(keychain, state_->workspace().id(), false)
                  ->save("source:src1", Json{{"api_key", "sk-live-123"}}));
  removed_while_credentials_are_read(*keychain, [&] { return run(Json{{"sourceId", "src1"}}); });
}

// A source removed while a schema inference reads the source's credentials:
// the removal found no run of the inference to stop yet, and the inference
// went on asking the provider for the removed source and saved what it
// found. It is answered as an inference of no source, asks nothing and
// saves nothing.
TEST_F(DraftRun, ASourceRemovedWhileItsSchemaInferenceStartsIsNotFound) {
  auto keychain = served_with_keychain<HoldingKeychain>();
  const auto schemas = Json::parse(call("GET", "/v1/workspace-connectors/run_api").body)["draft"]["schemas"];
  ASSERT_TRUE(tarvo_engine::secrets::engine_store(keychain, state_->workspace().id(), false)
                  ->save("source:src1", Json{{"api_key", "sk-live-123"}}));
  provider.script([](const test_support::Call&) {
    return test_support::Reply::json(200, R"({"data":[{"id":1,"total":10,"note":"new"}]})");
  });
  removed_while_credentials_are_read(*keychain, [&] {
    return post("run_api/infer-schema", Json{{"sourceId", "src1"}, {"apply", true}}.dump());
  });
  EXPECT_EQ(Json::parse(call("GET", "/v1/workspace-connectors/run_api").body)["draft"]["schemas"], schemas);
}

// A schema inference that starts while its source is being removed, after
// the removal looked for the source's runs to stop and before its row went:
// the inference found the row, and asked on with the removed source's key
// after the removal was answered. The removal holds the warehouse while it
// drops the source's tables; the inference asks while it waits, and ends
// canceled once the source is gone, without its answer, saving nothing.
TEST_F(DraftRun, ASchemaInferenceStartedWhileItsSourceIsBeingRemovedStops) {
  saved_draft("run_api");
  const auto schemas = Json::parse(call("GET", "/v1/workspace-connectors/run_api").body)["draft"]["schemas"];
  const auto report = started_while_its_source_is_removed(
      [&] {
        return post("run_api/infer-schema", Json{{"sourceId", "src1"}, {"apply", true}}.dump());
      },
      R"({"data":[{"id":1,"total":10,"note":"new"}]})", "the inference went on after its source was removed");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["applied"], false);
  EXPECT_EQ(Json::parse(call("GET", "/v1/workspace-connectors/run_api").body)["draft"]["schemas"], schemas);
}

// A draft run that starts while its source is being removed, after the
// removal looked for the source's runs to stop and before its row went: the
// run's job went with the row, so the removal found nothing of it to stop,
// and it asked on with the removed source's key after the removal was
// answered. It ends canceled once the source is gone, without the answer.
TEST_F(DraftRun, ADraftRunStartedWhileItsSourceIsBeingRemovedStops) {
  saved_draft("run_api");
  EXPECT_TRUE(started_while_its_source_is_removed(
      [&] {
        return run(Json{{"sourceId", "src1"}});
      },
      R"({"data":[{"id":1,"total":10}]})", "the run went on after its source was removed"));
}

// A draft run canceled through the jobs API after its job was kept and
// before it could be stopped: the cancel closed the job as canceled, and the
// run then asked the provider in full and answered that it succeeded. The
// control database's clock holds the run at its first reading after its job
// is kept, while the cancel lands; the run ends canceled and asks nothing.
TEST_F(DraftRun, ADraftRunCanceledAsItsJobIsKeptAsksNothing) {
  namespace control = tarvo_engine::control;
  saved_draft("run_api");
  auto& db = state_->control();
  const control::JobFilter kept{.statuses = {"queued"}, .owner = "src1", .kind = "draft_run"};
  // Kept by the engine's threads, which read the clock after the test's body.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> before;  // the threads that read the clock before the job was kept
    bool held = false, go_on = false;
  };
  auto gate = std::make_shared<Gate>();
  db.set_clock([gate, &db, kept] {
    auto page = control::job_page(db, kept, control::JobSort::Created, true, 1, 0);
    const bool found = page && !page->items.empty();
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(gate->mutex);
    if (!found) {
      gate->before.push_back(me);
    } else if (!gate->held && std::ranges::find(gate->before, me) != gate->before.end()) {
      gate->held = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, 20s, [&] { return gate->go_on; });
    }
    return std::chrono::system_clock::now();
  });
  const auto before = provider.call_count();
  std::optional<rt::http::Response> answered;
  std::thread client([&] { answered = run(Json{{"sourceId", "src1"}}); });
  bool held = false;
  {
    std::unique_lock lock(gate->mutex);
    held = gate->changed.wait_for(lock, 20s, [&] { return gate->held; });
  }
  EXPECT_TRUE(held) << "the run keeps its job";
  if (held) {
    auto page = control::job_page(db, kept, control::JobSort::Created, true, 10, 0);
    ASSERT_TRUE(page && page->items.size() == 1u);
    EXPECT_EQ(call("POST", "/v1/jobs/" + page->items[0].id + "/cancel").status, 202u);
  }
  {
    std::lock_guard lock(gate->mutex);
    gate->go_on = true;
  }
  gate->changed.notify_all();
  client.join();
  db.set_clock([] { return std::chrono::system_clock::now(); });
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200u) << answered->body;
  const auto report = Json::parse(answered->body);
  EXPECT_EQ(report["ok"], false) << answered->body;
  EXPECT_EQ(report["error"], "The run was canceled before it finished.");
  EXPECT_EQ(provider.call_count(), before) << "nothing was asked after the cancel";
  auto job = control::job(db, report["jobId"].get<std::string>());
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->status, "canceled");
  EXPECT_TRUE(state_->running().stopped_by().empty());
}

// A draft run whose job the control database will not mark running is
// answered as the engine's failure, and its job ends failed with the same
// words: it stayed queued with nothing to run it, listed as work under way,
// and an update waited on it until the engine stopped.
TEST_F(DraftRun, ADraftRunWhoseJobCannotStartEndsItFailed) {
  namespace control = tarvo_engine::control;
  saved_draft("run_api");
  auto& db = state_->control();
  db.with([](sqlite::Connection& c) {
    ASSERT_TRUE(
        c.exec("CREATE TRIGGER refuse_start BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'running' BEGIN SELECT "
               "RAISE(ABORT, 'the jobs table is locked'); END"));
  });
  const auto before = provider.call_count();
  const auto answered = run(Json{{"sourceId", "src1"}});
  EXPECT_EQ(answered.status, 500u) << answered.body;
  EXPECT_NE(error_of(answered).find("the jobs table is locked"), std::string::npos) << answered.body;
  EXPECT_EQ(provider.call_count(), before) << "the run asked nothing";
  const control::JobFilter draft_runs{.owner = "src1", .kind = "draft_run"};
  auto page = control::job_page(db, draft_runs, control::JobSort::Created, true, 10, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  const auto& job = page->items[0];
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.started_at, std::nullopt);
  EXPECT_NE(job.finished_at, std::nullopt);
  EXPECT_EQ(job.error, "The engine failed: " + error_of(answered));
  EXPECT_TRUE(state_->running().take_endings().empty()) << "the ending was written";
  EXPECT_TRUE(state_->running().stopped_by().empty());
}

// An inference as the list of its values: the source, the streams, the
// setup answers, the secrets and whether to apply the schemas found.
TEST_F(WorkspaceConnectorRoutes, AnInferenceMayBeTheListOfItsValues) {
  saved_draft("infer_api");
  auto listed = post("infer_api/infer-schema", R"([null, ["orders"], {}, {"api_key": "sk-live-123"}, false])");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  auto j = Json::parse(listed.body);
  EXPECT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["applied"], false) << j.dump();
  EXPECT_TRUE(j["streams"].contains("orders")) << j.dump();
}

// An inference saves what it found unless the body says apply false, which
// only looks.
TEST_F(WorkspaceConnectorRoutes, InferenceMergesWhatTheRowsShowAndSavesUnlessToldNot) {
  EXPECT_EQ(post("infer_api/infer-schema", "{}").status, 404u);
  saved_draft("infer_api");
  const Json key{{"api_key", "sk-live-123"}};
  auto looked = post("infer_api/infer-schema", Json{{"secrets", key}, {"apply", false}}.dump());
  ASSERT_EQ(looked.status, 200u) << looked.body;
  auto j = Json::parse(looked.body);
  EXPECT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["applied"], false) << "apply false infers without saving";
  auto orders = j["streams"]["orders"];
  EXPECT_EQ(orders["schemaPath"], "infer_api/orders");
  EXPECT_EQ(orders["sampleRows"], 1);
  EXPECT_EQ(orders["addedFields"], Json::parse(R"([{"name":"note","type":"STRING"}])"));
  EXPECT_EQ(orders["totalColumns"], 4) << "id, total, note and the load time extracted_at";
  EXPECT_EQ(orders["suggestedQuality"]["keyColumns"], Json::array({"id"}));
  auto unchanged = Json::parse(call("GET", "/v1/workspace-connectors/infer_api").body)["draft"]["schemas"];
  EXPECT_EQ(unchanged["infer_api/orders"], kColumns);

  // Left out, apply is true, as when it is given.
  struct Case {
    const char* what;
    Json body;
  } cases[] = {
      {"apply left out", Json{{"secrets", key}}},
      {"apply true", Json{{"secrets", key}, {"apply", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    saved_draft("infer_api");
    auto applied = post("infer_api/infer-schema", c.body.dump());
    ASSERT_EQ(applied.status, 200u) << applied.body;
    EXPECT_EQ(Json::parse(applied.body)["applied"], true) << applied.body;
    auto draft = Json::parse(call("GET", "/v1/workspace-connectors/infer_api").body)["draft"];
    EXPECT_NE(draft["schemas"]["infer_api/orders"].get<std::string>().find("note"), std::string::npos);
    EXPECT_EQ(draft["sha256"], wc::sha256_hex(manifest("infer_api"), draft["schemas"].dump()));
  }

  // A key the provider echoes in its refusal comes back hidden.
  auto refused = post("infer_api/infer-schema", Json{{"secrets", {{"api_key", "wrong-key-9"}}}}.dump());
  ASSERT_EQ(refused.status, 200u);
  auto r = Json::parse(refused.body);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["streams"]["orders"]["sampleRows"], 0);
  EXPECT_EQ(r["streams"]["orders"]["suggestedQuality"], nullptr);
  EXPECT_EQ(refused.body.find("wrong-key-9"), std::string::npos) << refused.body;
  EXPECT_EQ(post("infer_api/infer-schema", Json{{"secrets", key}, {"sha256", "0123"}}.dump()).status, 409u)
      << "an inference approved for another version";
  EXPECT_EQ(error_of(post("infer_api/infer-schema", R"({"streams": ["ghost"]})")),
            "Connector 'infer_api' has no stream 'ghost'.");
}

// A draft saved while an inference runs is the user's newer work: the
// inference saves nothing over it and says so; asked again, it adds to the
// newer draft. Fixtures saved meanwhile (which the draft's hash leaves out)
// are kept under the inferred schemas.
TEST_F(WorkspaceConnectorRoutes, AnInferenceSavesNothingOverADraftSavedWhileItRan) {
  saved_draft("infer_api");
  const Json key{{"api_key", "sk-live-123"}};
  const Json apply{{"secrets", key}, {"apply", true}};
  const std::string refused =
      "Workspace connector 'infer_api' changed while its schemas were inferred, so they were not saved over it. "
      "Infer again to add them to the connector as it is now.";
  struct Case {
    std::string what;
    Json newer;
    bool refused;
  } cases[] = {
      {"another manifest", Json{{"yaml", manifest("infer_api") + "# kept\n"}, {"schemas", schemas_of("infer_api")}},
       true},
      {"other schemas",
       Json{{"yaml", manifest("infer_api")},
            {"schemas", schemas_of("infer_api", R"([{"name": "id", "type": "INT64"}])")}},
       true},
      {"other fixtures only",
       Json{{"yaml", manifest("infer_api")}, {"schemas", schemas_of("infer_api")}, {"fixtures", {{"b", 2}}}}, false},
  };
  auto has_note = [](const Json& d) {
    return d["schemas"]["infer_api/orders"].get<std::string>().find("note") != std::string::npos;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = draft("infer_api", Json{{"yaml", manifest("infer_api")}, {"schemas", schemas_of("infer_api")}});
    ASSERT_EQ(before.status, 200u) << before.body;
    std::optional<rt::http::Response> resaved;
    auto answered = infer_while(apply, [&] { resaved = draft("infer_api", c.newer); });
    ASSERT_TRUE(resaved);
    ASSERT_EQ(resaved->status, 200u) << resaved->body;
    ASSERT_TRUE(answered);
    auto kept = Json::parse(call("GET", "/v1/workspace-connectors/infer_api").body)["draft"];
    EXPECT_EQ(kept["fixtures"], c.newer.value("fixtures", Json(nullptr)));
    if (c.refused) {
      EXPECT_EQ(answered->status, 409u) << answered->body;
      EXPECT_EQ(error_of(*answered), refused);
      EXPECT_EQ(kept["sha256"], Json::parse(resaved->body)["sha256"]);
      EXPECT_EQ(kept["schemas"], c.newer["schemas"]);
      auto again = post("infer_api/infer-schema", apply.dump());
      ASSERT_EQ(again.status, 200u) << again.body;
      EXPECT_EQ(Json::parse(again.body)["applied"], true) << again.body;
      kept = Json::parse(call("GET", "/v1/workspace-connectors/infer_api").body)["draft"];
    } else {
      EXPECT_EQ(answered->status, 200u) << answered->body;
      EXPECT_EQ(Json::parse(answered->body)["applied"], true) << answered->body;
    }
    EXPECT_TRUE(has_note(kept)) << kept.dump();
    EXPECT_EQ(kept["sha256"], wc::sha256_hex(c.newer["yaml"].get<std::string>(), kept["schemas"].dump()));
    EXPECT_EQ(kept["fixtures"], c.newer.value("fixtures", Json(nullptr)));
  }
}

// Inferred from a published version, the schemas are not saved over a
// version published meanwhile (a draft of the old text would take it back at
// the next publication), nor over a draft published meanwhile.
TEST_F(WorkspaceConnectorRoutes, AnInferenceSavesNothingOverAVersionPublishedWhileItRan) {
  const Json apply{{"secrets", {{"api_key", "sk-live-123"}}}, {"apply", true}};
  const std::string newer_yaml = manifest("infer_api") + "# v2\n";
  saved_draft("infer_api");
  ASSERT_EQ(post("infer_api/publish").status, 200u);
  std::optional<rt::http::Response> published;
  auto answered = infer_while(apply, [&] {
    draft("infer_api", Json{{"yaml", newer_yaml}, {"schemas", schemas_of("infer_api")}});
    published = post("infer_api/publish");
  });
  ASSERT_TRUE(answered && published);
  ASSERT_EQ(published->status, 200u) << published->body;
  EXPECT_EQ(answered->status, 409u) << answered->body;
  auto detail = Json::parse(call("GET", "/v1/workspace-connectors/infer_api").body);
  EXPECT_EQ(detail["hasDraft"], false) << detail.dump();
  EXPECT_EQ(detail["latestPublishedVersion"], 2);

  // From the draft, which is published while the inference runs.
  saved_draft("infer_api");
  answered = infer_while(apply, [&] { published = post("infer_api/publish"); });
  ASSERT_TRUE(answered);
  ASSERT_EQ(published->status, 200u) << published->body;
  EXPECT_EQ(answered->status, 409u) << answered->body;
  detail = Json::parse(call("GET", "/v1/workspace-connectors/infer_api").body);
  EXPECT_EQ(detail["hasDraft"], false) << detail.dump();
  EXPECT_EQ(detail["latestPublishedVersion"], 3);

  // With nothing in between, an inference from the published version
  // makes the draft.
  answered = infer_while(apply, [] {});
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200u) << answered->body;
  EXPECT_EQ(Json::parse(call("GET", "/v1/workspace-connectors/infer_api").body)["hasDraft"], true);
}

TEST_F(WorkspaceConnectorRoutes, LogosAreCheckedStoredAndServedByTheirBytes) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
  const std::string jpeg = "\xFF\xD8\xFF\xE0rest";
  auto put = [&](const std::string& id, const std::string& bytes, const std::string& type = "") {
    std::vector<rt::http::Header> headers;
    if (!type.empty()) headers.push_back({"Content-Type", type});
    auto r =
        rt::http::request_unix(served->socket(), "PUT", "/v1/workspace-connectors/" + id + "/logo", bytes, headers);
    EXPECT_TRUE(r);
    return r ? *r : rt::http::Response{};
  };
  struct Case {
    std::string bytes, type;
    unsigned status;
    std::string stored;  // content type, or the error
  } cases[] = {
      {jpeg, "image/PNG; charset=x", 200, "image/png"},
      {png, "image/gif", 200, "image/png"},
      {"<svg", "", 200, "image/svg+xml"},
      {"<SVG", "", 400, "Unsupported logo format. Use PNG, JPEG, WEBP, or SVG."},
      {"", "image/png", 400, "Logo must be between 1 byte and 2 MB."},
      {std::string(2'097'153, 'x'), "image/png", 400, "Logo must be between 1 byte and 2 MB."},
      {std::string(2'097'152, 'x'), "image/png", 200, "image/png"},
  };
  for (const auto& c : cases) {
    auto r = put("my_shop", c.bytes, c.type);
    EXPECT_EQ(r.status, c.status) << c.type << " " << r.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(r.body)["contentType"], c.stored);
    } else {
      EXPECT_EQ(error_of(r), c.stored);
    }
  }
  // A JPEG stored as PNG is served as what it is, and never sniffed again.
  ASSERT_EQ(put("my_shop", jpeg, "image/png").status, 200u);
  auto got = call("GET", "/v1/workspace-connectors/my_shop/logo");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, jpeg);
  EXPECT_EQ(header_of(got, "Content-Type"), "image/jpeg");
  EXPECT_EQ(header_of(got, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header_of(got, "Cache-Control"), "no-cache");
  // An SVG is served with no script allowed to run.
  ASSERT_EQ(put("my_shop", "<svg onload='alert(1)'/>").status, 200u);
  auto svg = call("GET", "/v1/workspace-connectors/my_shop/logo");
  EXPECT_EQ(header_of(svg, "Content-Type"), "image/svg+xml");
  EXPECT_NE(header_of(svg, "Content-Security-Policy").find("sandbox"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(folder() / "files/connector-logos/my_shop.svg"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "files/connector-logos/my_shop.png")) << "one file per id";

  EXPECT_EQ(call("GET", "/v1/workspace-connectors/a/logo").status, 404u);
  EXPECT_EQ(error_of(call("DELETE", "/v1/workspace-connectors/Shop/logo")), "Invalid connector id.");
  EXPECT_EQ(call("DELETE", "/v1/workspace-connectors/my_shop/logo").status, 204u);
  EXPECT_EQ(call("DELETE", "/v1/workspace-connectors/my_shop/logo").status, 204u);
  EXPECT_EQ(call("GET", "/v1/workspace-connectors/my_shop/logo").status, 404u);
}

// A logo is a file of the logo folder itself: a link to a file elsewhere,
// or a logo folder that links elsewhere, is no logo, and nothing outside
// the folder is served as one; a logo saved over a link replaces the link.
TEST(LogoFiles, ALinkOutOfTheLogoFolderIsNoLogo) {
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  test::TempDir outside;
  std::ofstream(outside.path() / "private.png", std::ios::binary) << png;
  std::filesystem::create_directories(outside.path() / "logos");
  std::ofstream(outside.path() / "logos" / "shop.png", std::ios::binary) << png;

  test::TempDir linked_file;
  std::filesystem::create_directories(linked_file.path() / "connector-logos");
  std::filesystem::create_symlink(outside.path() / "private.png", linked_file.path() / "connector-logos/shop.png");
  test::TempDir linked_folder;
  std::filesystem::create_directory_symlink(outside.path() / "logos", linked_folder.path() / "connector-logos");
  test::TempDir plain;
  std::filesystem::create_directories(plain.path() / "connector-logos");
  std::ofstream(plain.path() / "connector-logos/shop.png", std::ios::binary) << png;

  struct Case {
    std::filesystem::path files;
    bool found;
  } cases[] = {{linked_file.path(), false}, {linked_folder.path(), false}, {plain.path(), true}};
  for (const auto& c : cases) {
    auto found = wc::find_logo_path(c.files, "shop");
    EXPECT_EQ(found.has_value(), c.found) << c.files;
    if (found) EXPECT_EQ(found->path, c.files / "connector-logos/shop.png");
  }
  ASSERT_TRUE(wc::save_logo_bytes(linked_file.path(), "shop", "image/png", png));
  EXPECT_EQ(std::filesystem::symlink_status(linked_file.path() / "connector-logos/shop.png").type(),
            std::filesystem::file_type::regular);
  EXPECT_TRUE(wc::find_logo_path(linked_file.path(), "shop"));
}

// A logo folder that is a link out of the workspace takes no logo and loses
// none: a save through it is refused and a removal leaves the files it leads
// to, of every format, where both wrote and removed the files out there.
TEST(LogoFiles, NothingIsWrittenOrRemovedThroughALinkedLogoFolder) {
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  struct Case {
    const char* type;
    const std::string* bytes;
  } cases[] = {{"image/png", &png}, {"image/svg+xml", &svg}};
  for (const auto& c : cases) {
    test::TempDir outside;
    std::filesystem::create_directories(outside.path() / "logos");
    std::ofstream(outside.path() / "logos" / "shop.png", std::ios::binary) << "theirs";
    std::ofstream(outside.path() / "logos" / "shop.svg", std::ios::binary) << "theirs too";
    test::TempDir files;
    std::filesystem::create_directory_symlink(outside.path() / "logos", files.path() / "connector-logos");

    auto saved = wc::save_logo_bytes(files.path(), "shop", c.type, *c.bytes);
    EXPECT_FALSE(saved) << c.type;
    if (!saved) {
      EXPECT_EQ(saved.error().status(), 500u) << c.type;
    }
    wc::remove_existing_logos(files.path(), "shop");
    EXPECT_EQ(read(outside.path() / "logos" / "shop.png"), "theirs") << c.type;
    EXPECT_EQ(read(outside.path() / "logos" / "shop.svg"), "theirs too") << c.type;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path() / "logos"),
                            std::filesystem::directory_iterator{}),
              2)
        << c.type;
    EXPECT_EQ(std::filesystem::symlink_status(files.path() / "connector-logos").type(),
              std::filesystem::file_type::symlink)
        << c.type;
  }
}

TEST(LogoFiles, LogosSavedAtOnceLeaveOneWholeFile) {
  test::TempDir dir;
  const auto folder = dir.path() / "connector-logos";
  // Two whole PNGs and a JPEG, each near the largest logo, so that writes
  // made at once overlap.
  auto image = [](std::string_view head, char fill) {
    std::string bytes(head);
    bytes.resize(2'000'000, fill);
    return bytes;
  };
  const std::string png_a = image(std::string_view("\x89PNG\r\n\x1a\n", 8), 'a');
  const std::string png_b = image(std::string_view("\x89PNG\r\n\x1a\n", 8), 'b');
  const std::string jpeg = image("\xFF\xD8\xFF", 'j');
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> savers;
    for (const auto* bytes : {&png_a, &png_b, &jpeg}) {
      savers.emplace_back([&, bytes] { EXPECT_TRUE(wc::save_logo_bytes(dir.path(), "shop", std::nullopt, *bytes)); });
    }
    for (auto& t : savers) t.join();
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u) << "round " << round << ": one logo per id, and no file left half-written";
    auto found = wc::find_logo_path(dir.path(), "shop");
    ASSERT_TRUE(found) << "round " << round;
    std::ifstream in(found->path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == png_a || got == png_b || got == jpeg) << "round " << round << ": a file spliced from two";
  }
}

TEST(LogoDomains, HostsGiveTheirRootDomain) {
  struct Case {
    std::string host;
    std::optional<std::string> domain;
  } cases[] = {
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"dev.localhost", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1", std::nullopt},
      {"nodot", std::nullopt},
      {"{{ config.host }}.example.com", std::nullopt},
      {" HTTPS://API.Shop.Example:8443/v1/x ", "shop.example"},
      {"api.v2.data.shop.example", "shop.example"},
      {"api.example", "api.example"},
      {"rest.api.shop.example", "shop.example"},
      {"www.www.shop.example", "shop.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(wc::root_domain_from_host(c.host), c.domain) << c.host;
}

TEST(LogoDomains, BrandfetchAnswersPickTheBestHttpsImage) {
  auto logo = [](const char* type, Json formats) { return Json{{"type", type}, {"formats", std::move(formats)}}; };
  auto format = [](const char* f, const char* src) { return Json{{"format", f}, {"src", src}}; };
  struct Case {
    Json logos;
    std::optional<std::string> src;
  } cases[] = {
      {Json::array({logo("logo", Json::array({format("png", "https://x/logo.png")})),
                    logo("icon", Json::array({format("svg", "https://x/icon.svg")}))}),
       "https://x/icon.svg"},
      {Json::array({logo("icon", Json::array({format("jpeg", "https://x/a.jpg"), format("png", "https://x/a.png")}))}),
       "https://x/a.png"},
      {Json::array({logo("icon", Json::array({format("png", "http://x/a.png")}))}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wc::pick_brandfetch_logo_url(Json{{"logos", c.logos}}), c.src) << c.logos.dump();
  }
}

TEST_F(WorkspaceConnectorRoutes, LogoFetchesReachPublicAddressesOnlyAndWaitForAsking) {
  // Saving a draft calls nobody: the logo waits for a publish or a fetch.
  saved_draft("shop_api");
  std::this_thread::sleep_for(50ms);  // room for a fetch that must not happen
  EXPECT_EQ(icons.call_count(), 0u);

  auto fetched = post("shop_api/logo/fetch", R"({"domain": "https://www.shop.example/"})");
  ASSERT_EQ(fetched.status, 200u) << fetched.body;
  EXPECT_EQ(fetched.body,
            R"({"id":"shop_api","domain":"shop.example","source":"favicon","contentType":"image/png","bytes":12})");
  EXPECT_EQ(icons.calls().back().target, "/s2/favicons?domain=shop.example&sz=128");

  // A brand answer that names an image on a private address is not
  // followed there; the favicon service answers instead.
  test_support::FakeProvider inside;
  inside.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  brands.script([&inside](const test_support::Call&) {
    return test_support::Reply::json(
        200,
        Json{{"logos",
              {{{"type", "icon"},
                {"formats",
                 {{{"format", "png"}, {"src", "https://127.0.0.1:" + std::to_string(inside.port()) + "/i.png"}}}}}}}}
            .dump());
  });
  ::setenv("TARVO_BRANDFETCH_API_KEY", "bf-key", 1);
  auto fallback = post("shop_api/logo/fetch", R"({"domain": "shop.example"})");
  ::unsetenv("TARVO_BRANDFETCH_API_KEY");
  ASSERT_EQ(fallback.status, 200u) << fallback.body;
  EXPECT_EQ(Json::parse(fallback.body)["source"], "favicon");
  ASSERT_EQ(brands.call_count(), 1u);
  EXPECT_EQ(brands.calls()[0].header("authorization"), "Bearer bf-key");
  EXPECT_EQ(inside.call_count(), 0u) << "no private address was reached";

  // The favicon service redirecting to a private address ends there too.
  icons.script([&inside](const test_support::Call&) {
    return test_support::Reply::redirect(302, "https://127.0.0.1:" + std::to_string(inside.port()) + "/x");
  });
  auto redirected = post("shop_api/logo/fetch", R"({"domain": "shop.example"})");
  EXPECT_EQ(redirected.status, 502u) << redirected.body;
  EXPECT_EQ(inside.call_count(), 0u);

  EXPECT_EQ(post("none_here/logo/fetch", "{}").status, 404u);
  EXPECT_EQ(error_of(post("Bad/logo/fetch", "{}")), "Invalid connector id.");
}

TEST_F(WorkspaceConnectorRoutes, AFailedLogoFetchNamesTheAnswersStatus) {
  saved_draft("shop_api");
  struct Case {
    int status;
    const char* error;
  } cases[] = {
      {503, "Could not fetch logo for shop.example (HTTP 503 Service Unavailable)."},
      {504, "Could not fetch logo for shop.example (HTTP 504 Gateway Timeout)."},
      {413, "Could not fetch logo for shop.example (HTTP 413 Payload Too Large)."},
      {418, "Could not fetch logo for shop.example (HTTP 418)."},
  };
  for (const auto& c : cases) {
    icons.script([status = c.status](const test_support::Call&) { return test_support::Reply{.status = status}; });
    auto r = post("shop_api/logo/fetch", R"({"domain": "shop.example"})");
    EXPECT_EQ(r.status, 502u) << c.status;
    EXPECT_EQ(error_of(r), c.error) << c.status;
  }
}

TEST(RunEventLines, TheTypeComesFirstAndSecretsAreHidden) {
  wc::CollectingEvents events({"s3cr3t", ""});
  events.emit("window.started", Json{{"stream", "orders"}, {"window", 1}, {"windows", 2}});
  events.emit("log", Json{{"level", "warn"}, {"message", "token s3cr3t refused"}});
  auto all = events.into_array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].dump(), R"({"type":"window.started","stream":"orders","window":1,"windows":2})");
  EXPECT_EQ(all[1].dump(), R"({"type":"log","level":"warn","message":"token [redacted] refused"})");
  wc::CollectingEvents plain;
  plain.emit("log", Json{{"level", "info"}, {"message", "as is"}});
  EXPECT_EQ(plain.into_array()[0]["message"], "as is");
}

// A wait is one object of the limit and its end, a progress line's memory
// holds its four counts without the run's pressure word, and a process peak
// the run never learnt is written as null; a window's line ends with its
// cursor, without the last day it read through; the other kinds keep their
// fields.
TEST(RunEventLines, AWaitIsOneObjectAndAnUnknownPeakIsNull) {
  const std::string kRunProgress =
      fmt::format(R"({{"rows":1,"requests":2,"bytes":3,"memory":{},"throttles":0}})",
                  tarvo_ingest::memory::to_json_text({.heap_bytes = 8, .job_bytes = 4, .job_budget_bytes = 16}));
  struct Case {
    const char* kind;
    const char* fields;
    const char* line;
  } cases[] = {
      {"progress", R"({"rows":1,"requests":2,"bytes":3,"throttles":1,"waiting":"api","until":"2026-03-01T10:00:00Z"})",
       R"({"type":"progress","rows":1,"requests":2,"bytes":3,"throttles":1,)"
       R"("waiting":{"limit":"api","until":"2026-03-01T10:00:00Z"}})"},
      {"progress", R"({"rows":1,"requests":2,"bytes":3,"throttles":0,"waiting":"memory"})",
       R"({"type":"progress","rows":1,"requests":2,"bytes":3,"throttles":0,"waiting":{"limit":"memory"}})"},
      {"progress", R"({"rows":1,"requests":2,"bytes":3,"throttles":0})",
       R"({"type":"progress","rows":1,"requests":2,"bytes":3,"throttles":0})"},
      // The memory figures as the run writes them, its pressure word among them.
      {"progress", kRunProgress.c_str(),
       R"({"type":"progress","rows":1,"requests":2,"bytes":3,)"
       R"("memory":{"job_bytes":4,"job_budget_bytes":16,"process_bytes":null,"heap_bytes":8},"throttles":0})"},
      {"job.done", R"({"verdict":"completed","rows":0,"memory":{"job_peak_bytes":5,"job_budget_bytes":9},"wall_ms":1})",
       R"({"type":"job.done","verdict":"completed","rows":0,)"
       R"("memory":{"job_peak_bytes":5,"job_budget_bytes":9,"process_peak_bytes":null},"wall_ms":1})"},
      {"job.done", R"({"verdict":"failed","memory":{"job_peak_bytes":5,"job_budget_bytes":9,"process_peak_bytes":7}})",
       R"({"type":"job.done","verdict":"failed","memory":{"job_peak_bytes":5,"job_budget_bytes":9,)"
       R"("process_peak_bytes":7}})"},
      {"window.done", R"({"stream":"orders","window":1,"windows":1,"rows":4,"until":"x"})",
       R"({"type":"window.done","stream":"orders","window":1,"windows":1,"rows":4,"until":"x"})"},
      {"window.done",
       R"({"stream":"orders","window":2,"windows":3,"rows":4,"cursor":"2026-03-01T00:00:00Z","through":"2026-02-28"})",
       R"({"type":"window.done","stream":"orders","window":2,"windows":3,"rows":4,"cursor":"2026-03-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    wc::CollectingEvents events;
    events.emit(c.kind, Json::parse(c.fields));
    auto all = events.into_array();
    ASSERT_EQ(all.size(), 1u) << c.fields;
    EXPECT_EQ(all[0].dump(), c.line) << c.fields;
  }
}

// A secret that is also written as a number or as JSON syntax leaves the
// line whole: only the texts that hold it change.
TEST(RunEventLines, SecretsAlsoWrittenOtherwiseKeepTheLine) {
  struct Case {
    const char* secret;
    const char* kind;
    Json fields;
    const char* line;
  } cases[] = {
      {"2048", "progress", Json{{"rows", 2048}, {"requests", 1}, {"bytes", 2048}},
       R"({"type":"progress","rows":2048,"requests":1,"bytes":2048})"},
      {"\":\"warn", "log", Json{{"level", "warn"}, {"message", "a\":\"warnb"}},
       R"({"type":"log","level":"warn","message":"a[redacted]b"})"},
      {"pa\"ss\\w", "log", Json{{"level", "info"}, {"message", "key pa\"ss\\w"}},
       R"({"type":"log","level":"info","message":"key [redacted]"})"},
  };
  for (const auto& c : cases) {
    wc::CollectingEvents events({c.secret});
    events.emit(c.kind, c.fields);
    auto all = events.into_array();
    ASSERT_EQ(all.size(), 1u) << c.secret;
    EXPECT_EQ(all[0].dump(), c.line) << c.secret;
  }
}

}  // namespace

namespace {

// A connector's whole authoring road: drafted from a manifest, tested
// against its fixtures, published, added as a source and synced against the
// test kit serving the same fixtures.
class AuthoredConnector : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    auto fx = fixtures();
    write_file(kit_dir_ / "provider.yaml", fx["provider_yaml"]);
    for (const auto& [name, text] : fx["records"].items()) write_file(kit_dir_ / "records" / (name + ".yaml"), text);
    auto texts = tarvo_ingest::schema::SchemaTexts{{"kit_shop/orders", kColumns}};
    auto checked = tarvo_ingest::workspace_safety::validate_workspace_connector(manifest("kit_shop"), texts);
    ASSERT_TRUE(checked);
    auto started =
        tarvo_testkit::KitBuilder(kit_dir_.path(), std::make_shared<const tarvo_ingest::manifest::Manifest>(*checked))
            .start(*runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    kit = std::move(started->kit);
    test::EngineOptions options;
    options.overrides.connector_bases["kit_shop"] = kit->url();
    start(options);
    serve();
  }
  void TearDown() override {
    ServedFixture::TearDown();
    if (kit) (void)kit->finish();
    kit.reset();
  }
  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  test::TempDir kit_dir_;
  std::unique_ptr<tarvo_testkit::Kit> kit;
};

TEST_F(AuthoredConnector, DraftTestPublishAddAndSync) {
  auto saved =
      call("PUT", "/v1/workspace-connectors/kit_shop/draft",
           Json{{"yaml", manifest("kit_shop")}, {"schemas", schemas_of("kit_shop")}, {"fixtures", fixtures()}}.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  ASSERT_EQ(Json::parse(saved.body)["valid"], true) << saved.body;
  auto tested = call("POST", "/v1/workspace-connectors/kit_shop/test");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(Json::parse(tested.body)["rowsByStream"], (Json{{"orders", 2}}));
  auto published = call("POST", "/v1/workspace-connectors/kit_shop/publish");
  ASSERT_EQ(published.status, 200u) << published.body;

  auto added =
      call("POST", "/v1/sources", Json{{"connector", "kit_shop"}, {"values", {{"api_key", kit->issue_key()}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 1u) << tables.dump();
  EXPECT_EQ(tables[0]["rows"], 2);
}

// The connector tools as an outside AI tool calls them: each call one run
// of `tarvo-engine mcp` against the served engine.
class ConnectorToolsThroughMcp : public WorkspaceConnectorRoutes {
 protected:
  Json tool(const std::string& name, const Json& arguments) {
    auto run = test::run_mcp_binary(dir_, {"--workspace", dir_.path().string()}, test::one_call(name, arguments));
    EXPECT_EQ(run.status, 0) << run.out;
    return test::call_result(run.out);
  }
  Json answer(const std::string& name, const Json& arguments) {
    Json result = tool(name, arguments);
    EXPECT_EQ(result["isError"], false) << name << ": " << result.dump();
    return Json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
  }
  std::string error(const std::string& name, const Json& arguments) {
    Json result = tool(name, arguments);
    EXPECT_EQ(result["isError"], true) << name << ": " << result.dump();
    return result["content"][0]["text"].get<std::string>();
  }
  unsigned approve(const std::string& decision) {
    auto r = rt::http::request_unix(served->socket(), "POST", "/v1/decisions/" + decision + "/approve", "",
                                    {{"x-qel-approval-key", state_->approval_key()}});
    return r ? r->status : 0u;
  }
  Json decisions() { return Json::parse(call("GET", "/v1/decisions").body)["data"]; }
  Json detail(const std::string& id) { return Json::parse(call("GET", "/v1/workspace-connectors/" + id).body); }
};

TEST_F(ConnectorToolsThroughMcp, SaveRunAndPublish) {
  Json saved = answer("save_connector",
                      {{"id", " shop_api "}, {"yaml", manifest("shop_api")}, {"schemas", schemas_of("shop_api")}});
  EXPECT_EQ(saved["id"], "shop_api") << saved.dump();
  EXPECT_EQ(detail("shop_api")["hasDraft"], true) << "saved at once";
  EXPECT_EQ(decisions(), Json::array());

  EXPECT_EQ(error("run_connector_draft", {{"id", "shop_api"}, {"sourceId", "src1"}, {"maxRequestsPerRun", 50}}),
            "maxRequestsPerRun isn't an argument here.");
  EXPECT_EQ(error("publish_connector", {{"id", "nothing"}}),
            "No connector found for \"nothing\" (No workspace connector with this id.). Use find_items to get a "
            "current id.");

  Json asked = answer("publish_connector", {{"id", "shop_api"}});
  std::string d = asked["decision_id"];
  ASSERT_EQ(decisions().size(), 1u);
  EXPECT_EQ(decisions()[0]["title"], "Publish workspace connector Shop Api (shop_api) as v1");
  EXPECT_EQ(detail("shop_api")["latestPublishedVersion"], nullptr) << "nothing is published before approval";
  ASSERT_EQ(approve(d), 200u);
  Json published = answer("publish_connector", {{"decision_id", d}, {"id", "shop_api"}});
  EXPECT_EQ(published["version"], 1) << published.dump();
  EXPECT_EQ(detail("shop_api")["latestPublishedVersion"], 1);
  EXPECT_EQ(error("publish_connector", {{"id", "shop_api"}}),
            "Workspace connector \"shop_api\" has no saved draft to publish.");
  EXPECT_EQ(decisions().size(), 1u) << "a refused call records no decision";
}

TEST_F(ConnectorToolsThroughMcp, ADraftSavedAfterApprovalIsNotPublishedUnderIt) {
  Json draft = {{"id", "shop_api"}, {"yaml", manifest("shop_api")}, {"schemas", schemas_of("shop_api")}};
  answer("save_connector", draft);
  std::string d = answer("publish_connector", {{"id", "shop_api"}})["decision_id"];
  ASSERT_EQ(approve(d), 200u);
  // The same title and request, but another draft than the one approved.
  draft["yaml"] = manifest("shop_api", "[api.example.test, cdn.example.test]");
  answer("save_connector", draft);
  EXPECT_EQ(error("publish_connector", {{"decision_id", d}, {"id", "shop_api"}}),
            "Decision " + d +
                " approved this change before it changed. Call the tool again without decision_id to ask for "
                "approval of it as it is now.");
  EXPECT_EQ(detail("shop_api")["latestPublishedVersion"], nullptr) << "no version is published";
  EXPECT_EQ(decisions()[0]["status"], "approved") << "the approval stands";
}

TEST_F(ConnectorToolsThroughMcp, AnInferenceSecretTravelsOnlyInTheApprovedRequest) {
  const std::string secret = "S3CRET-XYZ";
  saved_draft("infer_api");
  Json arguments = {{"id", "infer_api"}, {"secrets", {{"api_key", secret}}}};
  Json asked = answer("infer_connector_schema", arguments);
  std::string d = asked["decision_id"];
  Json listed = decisions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["arguments"]["secrets"], (Json{{"api_key", "[redacted]"}})) << listed.dump();
  ASSERT_EQ(approve(d), 200u);
  Json arguments_again = arguments;
  arguments_again["decision_id"] = d;
  Json inferred = answer("infer_connector_schema", arguments_again);
  EXPECT_EQ(inferred["ok"], false) << "the provider refuses this key: " << inferred.dump();
  EXPECT_EQ(inferred.dump().find(secret), std::string::npos);
  bool reached = false;
  for (const auto& c : provider.calls()) reached = reached || c.header("authorization") == "Bearer " + secret;
  EXPECT_TRUE(reached) << "the approved request carries the value to the provider";
  // Nothing the engine or the MCP process wrote holds the value.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "engine.sock") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 2u);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "logs" / "mcp.log"));
}

// As the tool's description says, an approved inference saves what it found
// when the call leaves apply out, and only looks when it says false.
TEST_F(ConnectorToolsThroughMcp, AnApprovedInferenceSavesUnlessItsCallSaysNot) {
  const Json key{{"api_key", "sk-live-123"}};
  struct Case {
    const char* what;
    Json arguments;
    bool applied;
  } cases[] = {
      {"apply left out", {{"id", "infer_api"}, {"secrets", key}}, true},
      {"apply false", {{"id", "infer_api"}, {"secrets", key}, {"apply", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    saved_draft("infer_api");
    std::string d = answer("infer_connector_schema", c.arguments)["decision_id"];
    ASSERT_EQ(approve(d), 200u);
    Json again = c.arguments;
    again["decision_id"] = d;
    Json inferred = answer("infer_connector_schema", again);
    EXPECT_EQ(inferred["ok"], true) << inferred.dump();
    EXPECT_EQ(inferred["applied"], c.applied) << inferred.dump();
    std::string orders = detail("infer_api")["draft"]["schemas"]["infer_api/orders"];
    EXPECT_EQ(orders.find("note") != std::string::npos, c.applied) << orders;
  }
}

// An inference of a connector whose setup lists its tables samples one
// stream per listed table, named by it, as the source's syncs run them: it
// refused the tables' names, and the template stream it took instead was
// no stream of the run.
TEST_F(DraftRun, AnInferenceOfAListedTableSamplesItByItsName) {
  std::string yaml = manifest("run_api");
  auto swap = [&](std::string_view from, std::string_view to) { yaml.replace(yaml.find(from), from.size(), to); };
  swap("hosts:", "dynamic_tables: tables\nhosts:");
  swap("required: true}]", "required: true}, {key: tables, label: Tables, kind: text, section: main}]");
  swap("orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders}",
       "table: {display_name: Rows, fetch_method: cursor_rest, each: {config: tables}, "
       "request: {url: '/v1/{{ partition }}'}");
  auto saved = draft("run_api", Json{{"yaml", yaml}, {"schemas", schemas_of("run_api")}});
  ASSERT_EQ(Json::parse(saved.body)["valid"], true) << saved.body;
  ASSERT_TRUE(sources::insert_source(state_->control(), "listed", "Shop", "run_api", Json{{"tables", "orders"}}, 60));
  ASSERT_TRUE(state_->secrets()->save("source:listed", Json{{"api_key", "sk-live-123"}}));
  const Json by_source{{"sourceId", "listed"}, {"apply", false}};
  const Json by_body{{"config", {{"tables", "orders"}}}, {"secrets", {{"api_key", "sk-live-123"}}}, {"apply", false}};
  struct Case {
    const char* what;
    Json body;
    Json streams;
    unsigned status;
    std::string error;
  } cases[] = {
      {"the source's tables", by_source, Json(), 200, ""},
      {"a listed table by name", by_source, Json{"orders"}, 200, ""},
      {"the template stream", by_source, Json{"table"}, 400, "Connector 'run_api' has no stream 'table'."},
      {"tables listed in the body", by_body, Json{"orders"}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = c.body;
    if (!c.streams.is_null()) body["streams"] = c.streams;
    auto r = post("run_api/infer-schema", body.dump());
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200u) {
      EXPECT_EQ(error_of(r), c.error);
      continue;
    }
    auto j = Json::parse(r.body);
    EXPECT_EQ(j["ok"], true) << r.body;
    ASSERT_EQ(j["streams"].size(), 1u) << r.body;
    auto orders = j["streams"]["orders"];
    EXPECT_EQ(orders["schemaPath"], "run_api/orders") << r.body;
    EXPECT_EQ(orders["sampleRows"], 1) << r.body;
    EXPECT_EQ(orders["addedFields"], Json::parse(R"([{"name":"note","type":"STRING"}])")) << r.body;
  }
}

// A stream read once per value of its parent's column is sampled from the
// values of the parent's rows in the same inference: it failed, saying that
// the run could not read the parent's table.
TEST_F(WorkspaceConnectorRoutes, AnInferenceReadsAChildStreamByItsParentsRows) {
  provider.script([](const test_support::Call& c) {
    if (c.path == "/me") return test_support::Reply::json(200, R"({"ok":true})");
    if (c.path == "/v1/orders") {
      return test_support::Reply::json(200, R"({"data":[{"id":1,"total":10},{"id":2,"total":5}]})");
    }
    if (c.path.starts_with("/v1/orders/")) return test_support::Reply::json(200, R"({"data":[{"sku":"a","qty":2}]})");
    return test_support::Reply{.status = 404};
  });
  const std::string items =
      "  items: {display_name: Items, fetch_method: cursor_rest, each: {from: {stream: orders, column: id}}, "
      "request: {url: '/v1/orders/{{ partition }}/items'}, records: {path: data}, "
      "output: {schema: infer_api/items, load: append}}\n";
  auto saved = draft("infer_api", Json{{"yaml", manifest("infer_api", "[api.example.test]", items)},
                                       {"schemas", Json{{"infer_api/orders", kColumns}, {"infer_api/items", "[]"}}}});
  ASSERT_EQ(Json::parse(saved.body)["valid"], true) << saved.body;
  auto r = post("infer_api/infer-schema", Json{{"secrets", {{"api_key", "sk-live-123"}}}, {"apply", false}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["ok"], true) << r.body;
  auto child = j["streams"]["items"];
  EXPECT_FALSE(child.contains("error")) << r.body;
  EXPECT_EQ(child["sampleRows"], 2) << r.body;
  EXPECT_EQ(child["addedFields"], Json::parse(R"([{"name":"sku","type":"STRING"},{"name":"qty","type":"INTEGER"}])"));
  std::vector<std::string> asked;
  for (const auto& c : provider.calls()) {
    if (c.path.starts_with("/v1/orders/")) asked.push_back(c.path);
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/v1/orders/1/items", "/v1/orders/2/items"}));
}

}  // namespace
