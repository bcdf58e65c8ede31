// The built-in Google BigQuery connector (bigquery_source) added through the
// served engine against the connector test kit's BigQuery: the service
// account the kit issued signs in with its key, the source of a whole
// project lists the project's datasets and their tables, runs a SELECT as a
// query job and previews a table's stored rows, all in BigQuery itself.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "served_fixture.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kConnector = "bigquery_source";

std::filesystem::path kit_folder() {
  const char* src = std::getenv("TARVO_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/builtin" / kConnector;
}

class BigQuerySourceServed : public test::ServedFixture {
 protected:
  void start_with_kit(std::vector<std::string> scenarios = {}) {
    auto entry = tarvo_ingest::catalog::find(kConnector);
    ASSERT_TRUE(entry) << kConnector << " is not built in";
    auto manifest = std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
    tarvo_testkit::KitBuilder builder(kit_folder(), manifest);
    for (auto& s : scenarios) builder.scenario(std::move(s));
    auto started = builder.start(*runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    kit = std::move(started->kit);
    auto key = kit->issue_service_account();
    ASSERT_TRUE(key) << key.error().chain();
    key_json = *key;
    test::EngineOptions options;
    options.overrides.connector_bases[kConnector] = kit->url();
    start(options);
    serve();
  }
  void TearDown() override {
    ServedFixture::TearDown();
    if (kit) {
      auto left = kit->finish();
      EXPECT_TRUE(left.violations.empty()) << testing::PrintToString(left.violations);
    }
    kit.reset();
  }

  rt::http::Response add(Json values) {
    return call("POST", "/v1/sources", Json{{"connector", kConnector}, {"values", std::move(values)}}.dump());
  }
  Json data(const std::string& target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body)["data"] : Json::array();
  }

  std::unique_ptr<tarvo_testkit::Kit> kit;
  std::string key_json;
};

TEST_F(BigQuerySourceServed, AWholeProjectListsItsDatasetsRunsASelectAndPreviewsATable) {
  start_with_kit();
  auto added = add({{"service_account_json", key_json}, {"project_id", "kit-warehouse"}});
  ASSERT_EQ(added.status, 201u) << added.body;
  const std::string id = Json::parse(added.body)["source"]["id"];

  EXPECT_EQ(data("/v1/sources/" + id + "/datasets"), (Json{"analytics_412345678", "shop"}));

  // Every dataset's tables with their details: the export's day tables,
  // the shop's table partitioned by day and its view.
  auto tables = data("/v1/sources/" + id + "/tables");
  std::vector<std::string> names;
  for (const auto& t : tables) names.push_back(t["name"]);
  ASSERT_EQ(names.size(), 4u) << tables.dump();
  EXPECT_TRUE(names[0].starts_with("analytics_412345678.events_")) << names[0];
  EXPECT_EQ(names[2], "shop.orders");
  EXPECT_EQ(names[3], "shop.orders_by_day");
  EXPECT_EQ(tables[2]["schema"], "shop");
  EXPECT_EQ(tables[2]["rows"], 3);
  EXPECT_EQ(tables[2]["kind"], "table");
  EXPECT_EQ(tables[2]["partitioning"], (Json{{"by", "day"}, {"field", "created_at"}}));
  EXPECT_EQ(tables[3]["kind"], "view");
  EXPECT_EQ(tables[0]["rows"], 3);

  // A SELECT over the export's day tables, run as a job (a dry run first)
  // and answered with its first page.
  auto r = call("POST", "/v1/sources/" + id + "/query",
                Json{{"sql",
                      "SELECT event_name, user_pseudo_id, (SELECT value.string_value FROM UNNEST(event_params) "
                      "WHERE key = 'page_location') AS page FROM `analytics_412345678.events_*` "
                      "WHERE event_name = 'page_view'"}}
                    .dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  auto answer = Json::parse(r.body);
  EXPECT_EQ(answer["columns"], Json::parse(R"([{"name": "event_name", "type": "STRING"},
    {"name": "user_pseudo_id", "type": "STRING"}, {"name": "page", "type": "STRING"}])"));
  EXPECT_EQ(answer["rows"], Json::parse(R"([["page_view", "1187654321.1731000000", "https://kit-shop.example/boots"],
    ["page_view", "2233445566.1732000000", "https://kit-shop.example/trail"]])"));
  EXPECT_EQ(answer["totalRows"], 2);
  EXPECT_EQ(answer["job"]["location"], "US");
  EXPECT_EQ(answer["bytesBilled"], 10485760);
  EXPECT_GT(answer["bytesProcessed"].get<std::int64_t>(), 0);

  // A table's stored rows in its own schema, the nested lines as JSON.
  auto preview = call("GET", "/v1/sources/" + id + "/tables/shop.orders/preview?limit=2");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  auto shown = Json::parse(preview.body);
  EXPECT_EQ(shown["schema"], "shop");
  EXPECT_EQ(shown["table"], "orders");
  EXPECT_EQ(shown["columns"], (Json{"order_id", "created_at", "customer_email", "total", "currency", "paid", "lines"}));
  ASSERT_EQ(shown["rows"].size(), 2u);
  EXPECT_EQ(shown["rows"][0][0], "1001");
  EXPECT_TRUE(shown["rows"][0][1].get<std::string>().ends_with(" 10:00:00 UTC")) << shown["rows"][0][1];
  EXPECT_EQ(shown["rows"][0][6], R"([{"sku":"SKU-1","quantity":1}])");
  auto view = call("GET", "/v1/sources/" + id + "/tables/shop.orders_by_day/preview");
  EXPECT_EQ(view.status, 400u) << view.body;

  // Every call carried a token the kit's grant issued for the key, and the
  // call log holds nothing of the key.
  const auto calls = kit->calls();
  std::set<std::string> endpoints;
  for (const auto& c : calls) {
    EXPECT_EQ(c.status, 200) << c.path;
    if (c.endpoint) endpoints.insert(*c.endpoint);
  }
  EXPECT_EQ(endpoints, (std::set<std::string>{"datasets", "tables", "table", "data", "insert", "job", "results"}));
  EXPECT_EQ(tarvo_testkit::calls::to_json(calls).dump().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(BigQuerySourceServed, ARefusedProjectIsNotAddedAndSaysWhy) {
  start_with_kit({"denied"});
  auto added = add({{"service_account_json", key_json}, {"project_id", "kit-warehouse"}});
  EXPECT_EQ(added.status, 422u) << added.body;
  EXPECT_EQ(Json::parse(added.body)["error"],
            "Access denied. Make sure the service account has the BigQuery Data Viewer and BigQuery Job User roles: "
            "Access Denied: Project kit-warehouse: User does not have bigquery.datasets.list permission in project "
            "kit-warehouse.");
}

TEST_F(BigQuerySourceServed, ThrottlingIsNoMissingRoleAndAStrangersKeyIsRefusedInGooglesWords) {
  start_with_kit({"busy"});
  // A key made for the same account by another kit: its signature is not
  // the one Google knows.
  auto entry = tarvo_ingest::catalog::find(kConnector);
  auto manifest = std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
  auto other = tarvo_testkit::KitBuilder(kit_folder(), manifest).start(*runtime_);
  ASSERT_TRUE(other) << other.error().chain();
  auto stranger = other->kit->issue_service_account();
  ASSERT_TRUE(stranger);
  (void)other->kit->finish();
  auto refused = add({{"service_account_json", *stranger}, {"project_id", "kit-warehouse"}});
  EXPECT_EQ(refused.status, 422u) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["error"], "Google refused the service account key: Invalid JWT Signature.");

  auto added = add({{"service_account_json", key_json}, {"project_id", "kit-warehouse"}});
  ASSERT_EQ(added.status, 201u) << added.body;
  const std::string id = Json::parse(added.body)["source"]["id"];
  auto tables = call("GET", "/v1/sources/" + id + "/tables?refresh=true");
  EXPECT_EQ(tables.status, 502u) << tables.body;
  EXPECT_EQ(Json::parse(tables.body)["error"],
            "BigQuery's limits for the project are used up for now. Try again in a minute: Exceeded rate limits: too "
            "many api requests per user per method for this user_method. For more information, see "
            "https://cloud.google.com/bigquery/docs/troubleshoot-quotas");
}

}  // namespace
