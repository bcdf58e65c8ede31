// A source's whole life through the engine's routes over the Unix socket:
// added, synced against the loopback fake provider, read, changed, synced
// again and removed with everything the engine kept for it; beside it a CSV
// source whose uploaded file is synced and removed with it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/api/source_routes.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "rt/http_client.hpp"
#include "served_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kConnector = "life_shop";

std::string life_manifest() {
  return fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Life Shop\n"
      "hosts: [api.example.test]\n"
      "setup:\n"
      "  sections: [{{key: main, title: Main}}]\n"
      "  fields: [{{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}}]\n"
      "auth: {{type: bearer, token: '{{{{ secrets.api_key }}}}'}}\n"
      "http: {{base_url: 'https://api.example.test'}}\n"
      "check: {{request: {{url: /me}}}}\n"
      "streams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, records: {{path: "
      "data}}, output: {{schema: {0}/orders, unique_keys: [id]}}}}\n"
      "  refunds: {{display_name: Refunds, fetch_method: cursor_rest, request: {{url: /v1/refunds}}, records: {{path: "
      "data}}, output: {{schema: {0}/refunds, unique_keys: [id]}}}}\n",
      kConnector);
}

class SourceLife : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    provider.script([](const test_support::Call& c) {
      if (c.header("authorization") != "Bearer sk-live") return test_support::Reply::json(401, R"({"error":"key"})");
      if (c.path == "/me") return test_support::Reply::json(200, R"({"ok":true})");
      if (c.path == "/v1/orders")
        return test_support::Reply::json(200, R"({"data":[{"id":1,"total":10},{"id":2,"total":20}]})");
      if (c.path == "/v1/refunds") return test_support::Reply::json(200, R"({"data":[{"id":7,"total":-5}]})");
      return test_support::Reply{.status = 404};
    });
    test::EngineOptions options;
    options.overrides.connector_bases[kConnector] = provider.base_url();
    start(options);
    auto& db = state_->control();
    const char* columns = R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"}])";
    Json schemas{{fmt::format("{}/orders", kConnector), columns}, {fmt::format("{}/refunds", kConnector), columns}};
    std::string yaml = life_manifest();
    ASSERT_TRUE(
        tarvo_engine::control::save_workspace_connector_draft(db, {.id = kConnector,
                                                                   .yaml = yaml,
                                                                   .schemas_json = schemas.dump(),
                                                                   .sha256 = tarvo_ingest::catalog::sha256_hex(yaml)}));
    ASSERT_TRUE(tarvo_engine::control::publish_workspace_connector_draft(db, kConnector));
    serve();
  }

  test_support::FakeProvider provider;
};

TEST_F(SourceLife, AddSyncReadChangeResyncAndRemove) {
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", kConnector}, {"name", "Shop"}, {"values", {{"api_key", "sk-live"}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  std::string id = body["source"]["id"];
  std::string first = body["jobId"];
  EXPECT_EQ(job_ended(id, first), "completed");

  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 2u) << tables.dump();
  EXPECT_EQ(tables[0]["stream"], "orders");
  EXPECT_EQ(tables[0]["rows"], 2);
  std::string orders = tables[0]["name"];
  auto preview = Json::parse(call("GET", "/v1/sources/" + id + "/tables/" + orders + "/preview?limit=1").body);
  EXPECT_EQ(preview["table"], orders);
  EXPECT_EQ(preview["rows"].size(), 1u);

  auto changed =
      call("PATCH", "/v1/sources/" + id + "/streams", R"({"streams": [{"stream": "refunds", "enabled": false}]})");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["data"][1]["enabled"], false);

  auto again = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  EXPECT_EQ(job_ended(id, Json::parse(again.body)["jobId"]), "completed");

  // A CSV source of the built-in connector: added before its file, which
  // is uploaded and then synced.
  auto sheet = call("POST", "/v1/sources",
                    Json{{"connector", "csv_upload"}, {"name", "Leads"}, {"values", {{"table_name", "leads"}}}}.dump());
  ASSERT_EQ(sheet.status, 201u) << sheet.body;
  EXPECT_FALSE(Json::parse(sheet.body).contains("jobId")) << "no sync before the file";
  std::string csv = Json::parse(sheet.body)["source"]["id"];
  const std::string file = "email,score\nada@shop.test,12\nben@shop.test,7\n";
  auto uploaded = call("PUT", "/v1/sources/" + csv + "/csv", file, "text/csv");
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  EXPECT_EQ(uploaded.body, fmt::format(R"({{"bytes":{},"columns":["email","score"],"rows":2}})", file.size()));
  auto loaded = call("POST", "/v1/sources/" + csv + "/sync");
  ASSERT_EQ(loaded.status, 202u) << loaded.body;
  EXPECT_EQ(job_ended(csv, Json::parse(loaded.body)["jobId"]), "completed");
  auto leads = Json::parse(call("GET", "/v1/sources/" + csv + "/tables").body)["data"];
  ASSERT_EQ(leads.size(), 1u) << leads.dump();
  EXPECT_EQ(leads[0]["rows"], 2);

  auto files = folder() / "files" / id;
  std::filesystem::create_directories(files);
  std::ofstream(files / "kept.bin") << "x";
  auto csv_files = folder() / "files" / csv;
  ASSERT_TRUE(std::filesystem::exists(csv_files / "csv" / "data.csv"));
  for (const auto& gone : {id, csv}) {
    auto removed = call("DELETE", "/v1/sources/" + gone);
    EXPECT_EQ(removed.status, 204u) << removed.body;
    EXPECT_EQ(call("GET", "/v1/sources/" + gone).status, 404u);
    auto secret = state_->secrets()->load("source:" + gone);
    ASSERT_FALSE(secret);
    EXPECT_TRUE(tarvo_engine::secrets::is_missing(secret.error()));
  }
  EXPECT_EQ(call("GET", "/v1/sources").body, R"({"data":[]})");
  EXPECT_FALSE(std::filesystem::exists(files));
  EXPECT_FALSE(std::filesystem::exists(csv_files)) << "the uploaded file goes with its source";
  auto reader = state_->workspace().reader();
  ASSERT_TRUE(reader);
  auto left = reader->query("SELECT count(*) FROM information_schema.tables WHERE table_schema IN ('raw', 'archive')");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->int64(0, 0).value_or(std::nullopt), 0);
}

}  // namespace

// A source is read as the engine's own view of it gives it, active or
// paused, whether its connector is a published workspace connector or a
// built-in one read once the catalog is ready.
TEST_F(SourceLife, ReadsASourceAsItsViewGivesItWhateverItsConnector) {
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", kConnector}, {"name", "Shop"}, {"values", {{"api_key", "sk-live"}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  std::string shop = Json::parse(added.body)["source"]["id"];
  ASSERT_EQ(job_ended(shop, Json::parse(added.body)["jobId"]), "completed");
  auto sheet = call("POST", "/v1/sources",
                    Json{{"connector", "csv_upload"}, {"name", "Leads"}, {"values", {{"table_name", "leads"}}}}.dump());
  ASSERT_EQ(sheet.status, 201u) << sheet.body;
  std::string csv = Json::parse(sheet.body)["source"]["id"];
  ASSERT_TRUE(tarvo_ingest::catalog::bundled());
  ASSERT_TRUE(tarvo_ingest::catalog::bundled_ready());

  for (const std::string& id : {shop, csv}) {
    for (const char* state : {"active", "paused"}) {
      auto patched = call("PATCH", "/v1/sources/" + id, Json{{"state", state}}.dump());
      ASSERT_EQ(patched.status, 200u) << patched.body;
      auto read = call("GET", "/v1/sources/" + id);
      ASSERT_EQ(read.status, 200u) << read.body;
      auto view = tarvo_engine::api::source_routes::load_source_with_next_sync(*state_, id);
      ASSERT_TRUE(view && *view) << id;
      EXPECT_EQ(read.body, (*view)->to_json().dump()) << id << " " << state;
      EXPECT_EQ(Json::parse(read.body)["state"], state);
    }
  }
  auto unknown = call("GET", "/v1/sources/no-such-source");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(Json::parse(unknown.body)["error"], "No source with this id.");
}
