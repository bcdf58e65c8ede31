// End to end on a warehouse file: canonical events of two sources, the
// events view, a channel grouping over it, event aggregates and Customers.
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "decode/json_reader.hpp"
#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "model/aggregates/aggregates.hpp"
#include "model/computed/computed.hpp"
#include "model/events/keep.hpp"
#include "model/grouping/config.hpp"
#include "model/grouping/sql.hpp"
#include "model/grouping/view.hpp"
#include "support/sources.hpp"
#include "support/stand_in.hpp"
#include "support/warehouse.hpp"

namespace tarvo_model {
namespace {

TEST(EndToEnd, EventsViewGroupingAggregatesAndCustomers) {
  model_test::FileWarehouse file("model_end_to_end");
  duck::Connection& conn = file.conn();
  model_test::run(
      conn,
      model_test::shop_orders_table(
          "('o1', 'purchase', TIMESTAMP '2025-01-05 10:00:00', 'u1', '{\"utm_source\": \"google\", \"utm_medium\": "
          "\"cpc\"}', TIMESTAMP '2025-01-06'),"
          "('o2', 'purchase', TIMESTAMP '2025-02-05 10:00:00', 'u1', '{}', TIMESTAMP '2025-02-06'),"
          "('o3', 'purchase', TIMESTAMP '2025-02-07 10:00:00', 'u2', '{}', TIMESTAMP '2025-02-08')") +
          "CREATE TABLE mp_raw AS SELECT * FROM (VALUES "
          "('m1', 'page_view', TIMESTAMP '2025-01-04 09:00:00', 'u1', '{\"referrer\": \"https://www.facebook.com/\"}', "
          "TIMESTAMP '2025-01-05')) AS t(insert_id, event, \"time\", distinct_id, properties, extracted_at);");

  std::vector<events::EventSource> sources = {model_test::shop_orders(), model_test::mixpanel_export("time")};

  std::mutex mutex;
  events::WithWarehouse with = [&](const std::function<void(duck::Connection&)>& body) {
    std::lock_guard lock(mutex);
    body(conn);
  };
  model_test::StandIn services;
  auto report = events::keep(with, sources, events::KeepScope::all(), services);
  ASSERT_TRUE(report) << report.error().chain();
  ASSERT_TRUE(report->failed.empty()) << report->failed[0].message;
  ASSERT_EQ(report->kept.size(), 2u);

  model_test::run(conn, "CREATE SCHEMA models; CREATE VIEW models.events AS " + events::view_sql(sources));
  // An event-level property may take no name the view has already.
  std::string taken;
  for (const auto& c : grouping::event_columns()) taken += (taken.empty() ? "" : ",") + c;
  EXPECT_EQ(model_test::cell(conn,
                             "SELECT string_agg(column_name, ',' ORDER BY column_index) FROM duckdb_columns() "
                             "WHERE schema_name = 'models' AND table_name = 'events'"),
            taken);
  model_test::run(conn,
                  "INSERT INTO identity.customer_identifiers (id_system, \"scope\", identifier_value, vuid) VALUES "
                  "('user/shop', 'source/shop', 'u1', 'p1'), ('user/mp', 'source/mp', 'u1', 'p1'), "
                  "('user/shop', 'source/shop', 'u2', 'p2');"
                  "CREATE TABLE identity.customer_list AS SELECT * FROM (VALUES ('p1', '{}'), ('p2', '{}'), "
                  "('p3', '{}')) AS t(vuid, properties);");
  EXPECT_EQ(model_test::cell(conn,
                             "SELECT string_agg(source_name || ':' || event_name || ':' || vuid, ' ' ORDER BY "
                             "\"timestamp\") FROM models.events"),
            "Mixpanel:page_view:p1 Shop:purchase:p1 Shop:purchase:p1 Shop:purchase:p2");

  auto grouping = grouping::default_channel_grouping();
  auto view = grouping::view_select(grouping);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(model_test::cell(conn, "SELECT string_agg(\"channel\", ',' ORDER BY \"timestamp\") FROM (" + *view + ")"),
            model_test::cell(conn, "SELECT string_agg(" +
                                       *grouping::case_expression(grouping, grouping::GroupingMode::EventRows) +
                                       ", ',' ORDER BY event_time) FROM tarvo.canonical_events"));

  auto definition = decode::read_json(
      R"({"dimension": "Purchases", "kind": "event_aggregate", "propertySource": "user_profile",
          "eventAggregate": {"eventName": "purchase", "measure": "count"}})");
  ASSERT_TRUE(definition);
  auto purchases = aggregates::config(*definition);
  ASSERT_TRUE(purchases) << purchases.error().chain();
  auto built = aggregates::build(conn, {*purchases});
  ASSERT_TRUE(built) << built.error().chain();
  auto [columns, join] = aggregates::customer_columns_sql({*purchases});
  auto customers = computed::customers_base_sql({}, computed::AggregatePart{columns, join}, {});
  EXPECT_EQ(
      model_test::cell(conn, "SELECT string_agg(vuid || '=' || purchases, ' ' ORDER BY vuid) FROM (" + customers + ")"),
      "p1=2 p2=1 p3=0");
}

}  // namespace
}  // namespace tarvo_model
