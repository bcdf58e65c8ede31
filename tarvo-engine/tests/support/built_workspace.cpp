// support/built_workspace.cpp: the built workspace's sources, mapping and
// hand-written queries.
#include "support/built_workspace.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/catalog.hpp"
#include "testkit/kit/kit.hpp"

namespace test {

// Times are UTC. New York is five hours behind until 07:00 UTC on March 10
// and after 06:00 UTC on November 3, four hours behind in between; so
// 05:30 and 06:30 UTC on November 3 are both 01:30 there (summer, then
// winter time).
const std::string kBuiltEventsCsv =
    "user_id,anonymous_id,event,happened_at,plan,country,age,value\n"
    "u1,a1,signup,2024-03-09T15:00:00Z,free,US,34,\n"
    "u1,a1,page_view,2024-03-10T06:30:00Z,,US,34,\n"
    "u1,a1,purchase,2024-03-10T07:30:00Z,pro,US,34,19.99\n"
    ",a2,page_view,2024-03-10T04:30:00Z,,DE,27,\n"
    ",a2,signup,2024-03-11T03:30:00Z,free,DE,27,\n"
    "u2,a3,signup,2024-03-11T14:00:00Z,pro,US,41,\n"
    "u2,a3,purchase,2024-03-12T02:00:00Z,pro,US,41,0.10\n"
    "u2,,purchase,2024-03-12T15:00:00Z,pro,US,41,0.20\n"
    "u3,,signup,2024-03-12T16:00:00Z,,FR,19,\n"
    "u3,,page_view,2024-03-13T12:00:00Z,,FR,19,\n"
    ",a4,page_view,2024-03-13T13:00:00Z,,,9,\n"
    "u3,,purchase,2024-03-13T20:00:00Z,free,FR,19,5.00\n"
    "u1,a1,purchase,2024-11-03T03:30:00Z,pro,US,34,0.30\n"
    ",a6,page_view,2024-11-03T04:30:00Z,,US,,\n"
    "u4,a5,signup,2024-11-03T05:30:00Z,pro,US,52,\n"
    "u4,a5,purchase,2024-11-03T06:30:00Z,pro,US,52,100.10\n"
    "u5,,page_view,2024-11-03T07:30:00Z,,CA,33,\n"
    "u5,,signup,2024-11-04T04:30:00Z,free,CA,33,\n";

const std::string kBuiltEventsCsvLater = kBuiltEventsCsv +
                                         "u6,,signup,2024-03-12T18:00:00Z,pro,US,45,\n"
                                         "u6,,purchase,2024-03-12T18:30:00Z,pro,US,45,7.05\n"
                                         "u3,,purchase,2024-03-13T21:00:00Z,free,FR,19,0.15\n";

namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path shop_folder() {
  const char* src = std::getenv("TARVO_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/builtin/woocommerce";
}

}  // namespace

BuiltWorkspace::BuiltWorkspace() = default;
BuiltWorkspace::~BuiltWorkspace() = default;

void BuiltWorkspace::TearDown() {
  ServedFixture::TearDown();
  kit.reset();
}

void BuiltWorkspace::open(std::map<std::string, std::string> settings, bool shop) {
  EngineOptions options;
  options.settings = std::move(settings);
  if (shop) {
    auto entry = tarvo_ingest::catalog::find("woocommerce");
    ASSERT_TRUE(entry);
    auto manifest = std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
    auto started = tarvo_testkit::KitBuilder(shop_folder(), manifest).start(*runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    kit = std::move(started->kit);
    options.overrides.connector_bases["woocommerce"] = kit->url() + "/wp-json/wc/v3";
  }
  start(options);
  serve();
}

std::string BuiltWorkspace::add_csv_source(const std::string& csv, const std::string& name, const std::string& table) {
  Json request{{"connector", "csv_upload"}, {"values", {{"table_name", table}}}};
  if (!name.empty()) request["name"] = name;
  auto added = call("POST", "/v1/sources", request.dump());
  EXPECT_EQ(added.status, 201u) << added.body;
  if (added.status != 201u) return "";
  auto body = Json::parse(added.body);
  std::string id = body["source"]["id"];
  if (body.contains("jobId") && body["jobId"].is_string()) job_ended(id, body["jobId"]);
  sync_csv(id, csv);
  return id;
}

void BuiltWorkspace::sync_csv(const std::string& source, const std::string& csv) {
  auto uploaded = call("PUT", "/v1/sources/" + source + "/csv", csv, "text/csv");
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  auto sync = call("POST", "/v1/sources/" + source + "/sync");
  ASSERT_EQ(sync.status, 202u) << sync.body;
  ASSERT_EQ(job_ended(source, Json::parse(sync.body)["jobId"]), "completed");
}

std::string BuiltWorkspace::raw_table(const std::string& source) {
  auto page = call("GET", "/v1/sources/" + source + "/semantic-mappings");
  EXPECT_EQ(page.status, 200u) << page.body;
  auto tables = Json::parse(page.body)["tables"];
  EXPECT_EQ(tables.size(), 1u) << tables.dump();
  return tables.size() == 1u ? tables[0]["name"].get<std::string>() : "";
}

std::string BuiltWorkspace::map_events(const std::string& source, const std::map<std::string, std::string>& columns) {
  const auto table = raw_table(source);
  if (table.empty()) return "";
  Json body{{"inputType", "source"},
            {"sourceId", source},
            {"tableName", table},
            {"name", "Uploaded events"},
            {"dataType", "event"},
            {"columnMapping",
             {{"event_name", "event"},
              {"timestamp", "happened_at"},
              {"user_id", "user_id"},
              {"properties", "*"},
              {"value", "value"}}}};
  if (!columns.empty()) body["columnMapping"] = Json(columns);
  auto created = call("POST", "/v1/semantic-mappings", body.dump());
  EXPECT_EQ(created.status, 201u) << created.body;
  if (created.status != 201u) return "";
  return Json::parse(created.body)["id"];
}

std::string BuiltWorkspace::map_ads(const std::string& source, const std::string& name,
                                    const std::map<std::string, std::string>& more) {
  const auto table = raw_table(source);
  if (table.empty()) return "";
  std::map<std::string, std::string> columns{{"v_date", "date"},
                                             {"v_ad_platform", "platform"},
                                             {"v_account_id", "account"},
                                             {"v_campaign_id", "campaign_id"},
                                             {"v_campaign_name", "campaign"},
                                             {"v_ad_id", "ad_id"},
                                             {"v_ad_name", "ad"},
                                             {"v_impressions", "impressions"},
                                             {"v_clicks", "clicks"},
                                             {"v_spend", "spend"},
                                             {"v_revenue", "revenue"},
                                             {"v_conversions", "conversions"},
                                             {"v_currency_source", "currency"}};
  for (const auto& [field, column] : more) columns[field] = column;
  Json body{{"inputType", "source"}, {"sourceId", source},    {"tableName", table},
            {"name", name},          {"dataType", "ad_data"}, {"columnMapping", Json(columns)}};
  auto created = call("POST", "/v1/semantic-mappings", body.dump());
  EXPECT_EQ(created.status, 201u) << created.body;
  if (created.status != 201u) return "";
  return Json::parse(created.body)["id"];
}

std::string BuiltWorkspace::add_shop(std::string* sync_job) {
  EXPECT_TRUE(kit) << "the workspace was opened without the shop";
  if (!kit) return "";
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "woocommerce"},
                         {"name", "Shop"},
                         {"values",
                          {{"store_url", "https://shop.example.com"},
                           {"consumer_key", kit->issue_key()},
                           {"consumer_secret", kit->issue_key()}}}}
                        .dump());
  EXPECT_EQ(added.status, 201u) << added.body;
  if (added.status != 201u) return "";
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  const std::string first = body["jobId"];
  EXPECT_EQ(job_ended(id, first), "completed") << ::testing::PrintToString(job_lines(first));
  if (sync_job) *sync_job = first;
  return id;
}

std::vector<std::string> BuiltWorkspace::job_lines(const std::string& job) {
  std::vector<std::string> out;
  auto answer = call("GET", "/v1/jobs/" + job + "/events");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  const auto events = Json::parse(answer.body);
  for (const auto& e : events["data"])
    out.push_back(e["level"].get<std::string>() + " " + e["message"].get<std::string>());
  return out;
}

std::vector<std::string> BuiltWorkspace::hand(const std::string& sql) {
  std::vector<std::string> out;
  auto reader = state_->workspace().reader();
  EXPECT_TRUE(reader) << reader.error().chain();
  if (!reader) return out;
  // Every column read as DuckDB writes it as text.
  auto r = reader->query("SELECT COLUMNS(*)::VARCHAR FROM (\n" + sql + "\n) AS hand");
  EXPECT_TRUE(r) << r.error().chain() << "\n" << sql;
  if (!r) return out;
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    std::string line;
    for (std::size_t col = 0; col < r->column_count(); ++col) {
      auto v = r->text(row, col);
      EXPECT_TRUE(v) << v.error().chain();
      line += (col == 0 ? "" : "|") + (v && *v ? **v : std::string("NULL"));
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string BuiltWorkspace::hand_one(const std::string& sql) {
  auto rows = hand(sql);
  return rows.empty() ? "" : rows.front();
}

}  // namespace test
