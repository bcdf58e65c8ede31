// get_workspace through an MCP session over pipes, on a served engine whose
// WooCommerce shop was synced from the connector test kit, held against
// hand-written SQL over the same warehouse; and with no engine at all.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/duckdb/warehouse_open.hpp"
#include "support/built_workspace.hpp"
#include "support/mcp_session.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class McpWorkspaceViewServed : public test::BuiltWorkspace {
 protected:
  void TearDown() override {
    mcp.reset();
    test::BuiltWorkspace::TearDown();
  }
  Json tool(const std::filesystem::path& folder) {
    mcp = std::make_unique<test::McpSession>(*runtime_, folder);
    mcp->initialize();
    return mcp->request(1, "tools/call", {{"name", "get_workspace"}, {"arguments", {{"ignored", true}}}})["result"];
  }
  std::unique_ptr<test::McpSession> mcp;
};

TEST_F(McpWorkspaceViewServed, TheSyncedShopIsFreshWithItsNewestKitDay) {
  open({}, true);
  auto id = add_shop();
  ASSERT_FALSE(id.empty());
  Json result = tool(dir_.path());
  ASSERT_EQ(result["isError"], false) << result.dump();
  Json d = Json::parse(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(keys(d), (std::vector<std::string>{"workspace", "reporting", "access", "metrics", "registryPublication",
                                               "join_rules", "sources", "destinations", "health", "reports", "hint"}));
  EXPECT_EQ(d["destinations"], Json::array());
  EXPECT_EQ(d["registryPublication"]["state"], "current");
  ASSERT_EQ(d["sources"].size(), 1u);
  const Json& shop = d["sources"][0];
  EXPECT_EQ(keys(shop), (std::vector<std::string>{"kind", "id", "name", "platform", "state", "status", "last_synced_at",
                                                  "next_sync_at", "freshness", "data_through", "data_through_oldest",
                                                  "models", "same_account", "model_problem", "schedule_minutes",
                                                  "currency", "failing_streams", "problem", "note"}));
  EXPECT_EQ(shop["id"], id);
  EXPECT_EQ(shop["platform"], "woocommerce");
  EXPECT_EQ(shop["status"], "completed");
  EXPECT_EQ(shop["freshness"], "fresh");
  EXPECT_EQ(shop["failing_streams"], Json::array());
  EXPECT_EQ(shop["problem"], nullptr);
  EXPECT_EQ(d["health"]["failing_sources"], 0);
  EXPECT_EQ(d["health"]["failed_jobs_7d"], 0);

  // The newest day of the shop's data, by the column its streams are
  // dated by, over every table of the source.
  std::vector<std::string> selects;
  for (const char* stream : {"orders", "subscriptions", "customers", "products", "product_variations", "coupons"}) {
    auto table = tarvo_ingest::duckdb::raw_table_name("woocommerce", id, stream);
    if (hand_one(fmt::format("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'raw' AND "
                             "table_name = '{}'",
                             table)) == "1") {
      selects.push_back(fmt::format("SELECT CAST(max(date_modified_gmt) AS DATE) AS day FROM raw.\"{}\"", table));
    }
  }
  ASSERT_FALSE(selects.empty());
  auto newest = hand_one(fmt::format("SELECT CAST(max(day) AS VARCHAR) FROM ({})", fmt::join(selects, " UNION ALL ")));
  EXPECT_FALSE(newest.empty());
  EXPECT_EQ(shop["data_through"], newest);
}

// A shop made manual whose orders keep a two-hour interval of their own is
// synced by the scheduler every two hours, and the view says so.
TEST_F(McpWorkspaceViewServed, AManualShopWhoseOrdersKeepHoursRunsAtThem) {
  open({}, true);
  auto id = add_shop();
  ASSERT_FALSE(id.empty());
  auto manual = call("PATCH", "/v1/sources/" + id, Json{{"schedule", "manual"}}.dump());
  ASSERT_EQ(manual.status, 200u) << manual.body;
  auto hours = call("PATCH", "/v1/sources/" + id + "/streams",
                    Json{{"streams", {{{"stream", "orders"}, {"everyHours", 2}}}}}.dump());
  ASSERT_EQ(hours.status, 200u) << hours.body;
  auto source = Json::parse(call("GET", "/v1/sources/" + id).body);
  ASSERT_EQ(source["scheduleMinutes"], nullptr) << source.dump();
  ASSERT_TRUE(source["nextSyncAt"].is_string()) << "the engine still plans a sync of the orders";

  Json result = tool(dir_.path());
  ASSERT_EQ(result["isError"], false) << result.dump();
  Json d = Json::parse(result["content"][0]["text"].get<std::string>());
  ASSERT_EQ(d["sources"].size(), 1u);
  EXPECT_EQ(d["sources"][0]["schedule_minutes"], 120);
  EXPECT_EQ(d["sources"][0]["next_sync_at"], source["nextSyncAt"]);
  EXPECT_EQ(d["sources"][0]["problem"], nullptr);
}

TEST_F(McpWorkspaceViewServed, WithoutAnEngineTheToolSaysQelIsNotRunning) {
  auto folder = dir_.path() / "nothing";
  std::filesystem::create_directories(folder);
  Json result = tool(folder);
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"],
            fmt::format("qel isn't running on this Mac (no engine at {}). Open the qel app and try again.",
                        (folder / "engine.sock").string()));
}

}  // namespace
