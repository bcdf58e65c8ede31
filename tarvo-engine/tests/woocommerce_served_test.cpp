// A WooCommerce shop added to a served engine and synced against the
// connector test kit: the two models WooCommerce ships are added, the
// built-in Events and Customer source records models hold its paid orders
// and customers, and a later sync keeps them in step and runs a stored model
// that follows them.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/models.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/models/store.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqltext/quote.hpp"
#include "support/shop_workspace.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace mt = tarvo_engine::model_tables;

class WooCommerceServed : public test::ShopWorkspace {
 protected:
  std::vector<std::string> lines(const std::string& job) {
    std::vector<std::string> out;
    auto answer = call("GET", "/v1/jobs/" + job + "/events");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const auto events = Json::parse(answer.body);
    for (const auto& e : events["data"]) {
      out.push_back(std::string(e["level"]) + " " + std::string(e["message"]));
    }
    return out;
  }
};

TEST_F(WooCommerceServed, ASyncAddsTheShippedModelsAndFillsEventsAndCustomers) {
  const std::string id = add_shop();
  ASSERT_FALSE(id.empty());
  const std::string first = Json::parse(call("GET", "/v1/sources/" + id).body)["lastJobId"];
  ASSERT_FALSE(HasFailure()) << ::testing::PrintToString(lines(first));
  auto shown = lines(first);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "info Added 2 models that WooCommerce ships, in Studio."),
            shown.end())
      << ::testing::PrintToString(shown);

  const auto orders = hand_one("SELECT count(*)::VARCHAR FROM models.events");
  EXPECT_NE(orders, "0");
  EXPECT_EQ(hand_one("SELECT count(*)::VARCHAR FROM models.events WHERE event_name = 'purchase'"), orders);
  EXPECT_NE(hand_one("SELECT count(*)::VARCHAR FROM models.customer_source_records"), "0");
  EXPECT_EQ(hand_one("SELECT count(*)::VARCHAR FROM models.customer_source_records WHERE record_key IS NULL"), "0");

  // A stored model over the shop's orders that follows its upstream.
  auto shipped = tarvo_engine::control::source_models(state_->control(), id);
  ASSERT_TRUE(shipped);
  std::string orders_view;
  for (const auto& m : *shipped) {
    if (m.source_model == "order_events") orders_view = m.slug;
  }
  ASSERT_FALSE(orders_view.empty());
  auto daily = tarvo_engine::models::insert_model_view(
      *state_, "Daily orders", std::nullopt,
      fmt::format("SELECT CAST(event_time AS DATE) AS day, count(*) AS orders FROM models.{} GROUP BY 1", orders_view),
      tarvo_engine::models::ModelOwner::user());
  ASSERT_TRUE(daily) << daily.error().text();
  auto table = mt::set_table(*state_, daily->id, {});
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_TRUE(mt::set_policy(*state_, daily->id, {mt::PolicyKind::UpstreamAny}));

  ASSERT_TRUE(kit->scenario("new_order"));
  auto again = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  const std::string second = Json::parse(again.body)["jobId"];
  ASSERT_EQ(job_ended(id, second), "completed") << ::testing::PrintToString(lines(second));
  EXPECT_EQ(hand_one(fmt::format("SELECT count(*)::VARCHAR FROM models.events WHERE properties->>'order_id' = '5004'")),
            "1")
      << "the new order is an event";
  auto jobs = Json::parse(call("GET", "/v1/jobs").body);
  bool upstream = false;
  for (const auto& j : jobs["data"]) {
    if (j.value("modelId", Json()) == daily->id && j.value("trigger", Json()) == "upstream") upstream = true;
  }
  EXPECT_TRUE(upstream) << jobs.dump();
}

// Revenue per day and purchases of the shop, as its Events hold them and as
// the raw orders give them by hand: the orders of a paid status (processing
// or completed), each worth its total less its refunds, which every order
// lists with a negative total.
std::string modelled_sales(const std::string& source_id) {
  return fmt::format(
      "SELECT string_agg(day || ' ' || purchases || ' ' || revenue, '; ' ORDER BY day) FROM ("
      "SELECT CAST(\"timestamp\" AS DATE) AS day, count(*) AS purchases, "
      "CAST(sum(source_value) AS DECIMAL(18, 2)) AS revenue FROM models.events "
      "WHERE event_name = 'purchase' AND source_id = {} GROUP BY 1)",
      sqltext::literal(source_id));
}
std::string sales_by_hand(const std::string& orders) {
  return fmt::format(
      "WITH refunded AS (SELECT o.id, sum(-CAST(r.value->>'total' AS DECIMAL(18, 2))) AS amount "
      "FROM {0} AS o, json_each(o.refunds) AS r GROUP BY o.id) "
      "SELECT string_agg(day || ' ' || purchases || ' ' || revenue, '; ' ORDER BY day) FROM ("
      "SELECT CAST(o.date_paid_gmt AS DATE) AS day, count(*) AS purchases, "
      "CAST(sum(o.total - COALESCE(f.amount, 0)) AS DECIMAL(18, 2)) AS revenue "
      "FROM {0} AS o LEFT JOIN refunded AS f ON f.id = o.id "
      "WHERE o.status IN ('processing', 'completed') GROUP BY 1)",
      orders);
}

// Revenue is what the shop was paid: a purchase for each order of a paid
// status, worth its total less what was refunded of it. The kit's shop also
// has orders pending payment, on hold, failed, cancelled and refunded in
// full, which are no purchase, and a completed order partly refunded.
TEST_F(WooCommerceServed, PurchasesAreThePaidOrdersLessWhatWasRefunded) {
  const std::string id = add_shop();
  ASSERT_FALSE(id.empty());
  const std::string orders =
      "raw." + sqltext::identifier(tarvo_ingest::duckdb::raw_table_name("woocommerce", id, "orders"));
  ASSERT_EQ(hand_one(fmt::format("SELECT string_agg(DISTINCT status, ',' ORDER BY status) FROM {}", orders)),
            "cancelled,completed,failed,on-hold,pending,processing,refunded");

  const auto expected = hand_one(sales_by_hand(orders));
  ASSERT_TRUE(!expected.empty() && expected != "NULL") << "the shop has paid orders";
  EXPECT_EQ(hand_one(modelled_sales(id)), expected);
  EXPECT_EQ(
      hand_one("SELECT count(*)::VARCHAR FROM models.events"),
      hand_one(fmt::format("SELECT count(*)::VARCHAR FROM {} WHERE status IN ('processing', 'completed')", orders)));
  EXPECT_EQ(hand_one("SELECT CAST(sum(source_value) AS DECIMAL(18, 2))::VARCHAR FROM models.events"), "166.00")
      << "42.00 and 60.00 paid, and 80.00 of which 16.00 went back";
  EXPECT_EQ(hand_one("SELECT properties->>'refunded' FROM models.events WHERE properties->>'order_id' = '5000'"),
            "16.0");
}

// Refunds made after a sync take their orders' worth off on the next one: a
// paid order refunded in full is no purchase any more, one refunded in part
// is worth what is left.
TEST_F(WooCommerceServed, RefundsMadeAfterASyncCountOnTheNext) {
  const std::string id = add_shop();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(kit->scenario("refunded_later"));
  auto again = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  const std::string second = Json::parse(again.body)["jobId"];
  ASSERT_EQ(job_ended(id, second), "completed") << ::testing::PrintToString(lines(second));

  const std::string orders =
      "raw." + sqltext::identifier(tarvo_ingest::duckdb::raw_table_name("woocommerce", id, "orders"));
  const auto expected = hand_one(sales_by_hand(orders));
  ASSERT_TRUE(!expected.empty() && expected != "NULL") << "the shop has paid orders";
  EXPECT_EQ(hand_one(modelled_sales(id)), expected);
  EXPECT_EQ(
      hand_one("SELECT string_agg(properties->>'order_id', ',' ORDER BY properties->>'order_id') FROM models.events"),
      "5000,5003");
  EXPECT_EQ(hand_one("SELECT CAST(sum(source_value) AS DECIMAL(18, 2))::VARCHAR FROM models.events"), "114.00")
      << "80.00 less 16.00, and 60.00 less 10.00";
}

}  // namespace
