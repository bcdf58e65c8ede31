// `tarvo-engine mcp` through the official MCP SDK's own stdio client, over a
// served workspace whose WooCommerce shop synced against the connector test
// kit. The Node script (client.mjs beside this file) counts the shop's orders
// through query_warehouse, and its events and purchases through query_data's
// compiled and governed roads, and holds each count against the one worked
// out here by hand; without Node or the SDK the case fails.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/platform/time_zone.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"
#include "support/process.hpp"

namespace {

class McpSdk : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    open({}, true);
  }
};

TEST_F(McpSdk, TheStdioClientReadsTheSyncedShop) {
  ASSERT_STRNE(TARVO_NODE, "") << "Node.js was not found when the build was configured; the MCP SDK check needs it";
  const std::string id = add_shop();
  ASSERT_FALSE(id.empty());
  const std::string orders =
      "raw." + sqltext::identifier(tarvo_ingest::duckdb::raw_table_name("woocommerce", id, "orders"));
  const std::string count = hand_one("SELECT count(*) FROM " + orders);
  ASSERT_NE(count, "0") << "the kit's shop has orders";
  // The shop's sync builds models.events. The compiled road counts the
  // events of the first day in UTC, the governed road the purchases of all
  // days in the workspace's zone (the machine's, since none is set).
  const std::string from = hand_one("SELECT CAST(MIN(CAST(\"timestamp\" AS DATE)) AS VARCHAR) FROM models.events");
  const std::string to = hand_one("SELECT CAST(MAX(CAST(\"timestamp\" AS DATE)) AS VARCHAR) FROM models.events");
  const std::string events =
      hand_one(fmt::format("SELECT count(*) FROM models.events WHERE CAST(\"timestamp\" AS DATE) = CAST({} AS DATE)",
                           sqltext::literal(from)));
  const std::string zone = tarvo_engine::platform::machine_time_zone().value_or("UTC");
  const std::string purchases = hand_one(fmt::format(
      "SELECT count(*) FROM models.events WHERE event_name = 'purchase' AND CAST((\"timestamp\" AT TIME ZONE 'UTC') "
      "AT TIME ZONE {} AS DATE) BETWEEN CAST({} AS DATE) AND CAST({} AS DATE)",
      sqltext::literal(zone), sqltext::literal(from), sqltext::literal(to)));
  ASSERT_NE(purchases, "0") << "the kit's orders are purchase events";
  ASSERT_NE(purchases, events) << "the shop's purchases fall on more than one day";

  test::Process node({TARVO_MCP_SDK_SCRIPT, TARVO_MCP_SDK_DIR, test::engine_binary().string(), dir_.path().string(),
                      orders, count, from, to, events, purchases},
                     test::engine_environment(dir_), dir_.path() / "node", TARVO_NODE);
  auto status = node.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "the SDK's client did not end: " << node.err();
  EXPECT_EQ(*status, 0) << node.err() << node.out();
  EXPECT_EQ(node.out(), "ok\n") << node.err();
}

}  // namespace
