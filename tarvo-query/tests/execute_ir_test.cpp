#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "query/runtime/ir.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query {
namespace {

using error::QueryError;
using ir::FieldRef;
using result::QueryRunSuccess;

// Seven events of four people: p1 buys exactly a day after signing up, p2 a
// microsecond later than that, p3 only signs up, p4 only buys.
struct Warehouse {
  duck::Connection conn = test::warehouse();
  registry::SemanticRegistry registry;
  explicit Warehouse(bool slow_events = false) {
    std::vector<std::string> setup = {
        "CREATE SCHEMA gold",
        "CREATE TABLE gold.people(person_key BIGINT, plan VARCHAR, signup_day DATE)",
        "INSERT INTO gold.people VALUES (1, 'pro', '2024-03-01'), (2, 'free', '2024-03-01'), (3, 'pro', '2024-03-03'), "
        "(4, 'free', '2024-03-04')",
    };
    if (slow_events) {
      // Every row costs an md5, and there are far too many to finish.
      setup.push_back(
          "CREATE VIEW gold.events AS SELECT CAST(range % 1000 AS VARCHAR) AS vuid, range % 1000 AS person_key, "
          "CASE WHEN md5(CAST(range AS VARCHAR)) < '8' THEN 'signup' ELSE 'purchase' END AS event_name, "
          "make_timestamp(range) AS event_time, '{}' AS properties, false AS is_deleted FROM range(20000000000)");
    } else {
      setup.push_back(
          "CREATE TABLE gold.events(vuid VARCHAR, person_key BIGINT, event_name VARCHAR, event_time TIMESTAMP, "
          "properties VARCHAR, is_deleted BOOLEAN)");
      setup.push_back(
          "INSERT INTO gold.events VALUES "
          "('u1', 1, 'signup', '2024-03-01 00:00:00', '{}', false), "
          "('u1', 1, 'purchase', '2024-03-02 00:00:00', '{}', false), "
          "('u2', 2, 'signup', '2024-03-01 10:00:00', '{}', false), "
          "('u2', 2, 'purchase', '2024-03-02 10:00:00.000001', '{}', false), "
          "('u3', 3, 'signup', '2024-03-03 08:00:00', '{}', false), "
          "('u4', 4, 'purchase', '2024-03-04 08:00:00', '{}', false), "
          "('u4', 4, 'purchase', '2024-03-05 08:00:00', '{}', false)");
    }
    for (const auto& sql : setup) {
      auto done = conn.query(sql);
      EXPECT_TRUE(done) << done.error().message();
    }
    auto catalog = catalog::CatalogSnapshot::from_connection(conn);
    EXPECT_TRUE(catalog);
    registry = registry::SemanticRegistry::from_catalog(*catalog);
  }
};

ir::FunnelQuery signup_then_purchase() {
  ir::FunnelQuery q{"events", "vuid", "event_time", "event_name", {}, {}, {}, {}, 86'400'000, false, false, 0};
  q.steps.push_back({"Signup", "signup", {}});
  q.steps.push_back({"Purchase", "purchase", {}});
  return q;
}

ir::AggregateQuery events_by_name() {
  ir::AggregateQuery q;
  q.source.source = ir::AggregateSource::Dataset{"events"};
  q.dimensions.push_back({"event_name", {ir::DimKind::Field{FieldRef::local("event_name")}}});
  q.measures.push_back({"events", {ir::MeasureExpr::CountAll{}}});
  q.order_by.push_back({"event_name", false});
  return q;
}

QueryRunSuccess run(Warehouse& w, const ir::LogicalQuery& q) {
  auto r = runtime::execute_ir(w.conn, w.registry, q);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if (!r) return {};
  return std::get<QueryRunSuccess>(std::move(*r));
}

TEST(ExecuteIr, FunnelOfSevenEventsOfFourPeople) {
  Warehouse w;
  auto run_result = run(w, {signup_then_purchase()});
  ASSERT_EQ(run_result.rows.size(), 2u);
  EXPECT_EQ(result::compact_json(run_result.rows[0]),
            R"({"step":1,"event":"Signup","users":3,"conversion_overall":100.0,"conversion_from_previous":100.0,)"
            R"("median_seconds_from_previous":0.0})");
  EXPECT_EQ(result::compact_json(run_result.rows[1]),
            R"({"step":2,"event":"Purchase","users":1,"conversion_overall":33.33,"conversion_from_previous":33.33,)"
            R"("median_seconds_from_previous":86400.0})");
  EXPECT_EQ(run_result.job_stats.row_count, 2u);
  EXPECT_EQ(run_result.job_stats.returned_row_count, 2u);
  EXPECT_TRUE(run_result.resolution.empty());
  EXPECT_NE(run_result.sql.find("AS step_mask"), std::string::npos);
}

TEST(ExecuteIr, AggregateColumnsTakeTheirRoles) {
  Warehouse w;
  auto r = run(w, {events_by_name()});
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(result::compact_json(r.rows[0]), R"({"event_name":"purchase","events":4})");
  ASSERT_EQ(r.columns.size(), 2u);
  EXPECT_EQ(r.columns[0].role, result::ColumnRole::Dimension);
  EXPECT_EQ(r.columns[0].dimension_id, "event_name");
  EXPECT_EQ(r.columns[0].data_type, result::ColumnDataType::String);
  EXPECT_EQ(r.columns[1].role, result::ColumnRole::Measure);
  EXPECT_EQ(r.columns[1].measure_id, "events");
  EXPECT_EQ(r.columns[1].data_type, result::ColumnDataType::Number);
}

TEST(ExecuteIr, CohortJoinsInMemory) {
  Warehouse w;
  ir::CohortQuery q{"events", "person_key", "event_time", "person", "signup_day", {}, {{"active_people", true}}, 0, 0};
  auto r = run(w, {q});
  EXPECT_TRUE(r.sql.starts_with("-- Cohort people lookup\nSELECT ")) << r.sql;
  EXPECT_NE(r.sql.find("\n\n-- Cohort activity pairs\nSELECT DISTINCT "), std::string::npos);
  ASSERT_FALSE(r.rows.empty());
  EXPECT_EQ(r.columns[0].data_type, result::ColumnDataType::Date);
  EXPECT_EQ(result::compact_json(r.rows[0]),
            R"({"activity_bucket":"2024-03-01","cohort_bucket":"2024-03-01","active_people":2})");
}

TEST(ExecuteIr, BlendRunsLeftThenRight) {
  Warehouse w;
  auto right = events_by_name();
  right.measures[0].alias = "again";
  ir::BlendQuery blend{.keys = {"event_name"},
                       .columns = {{"ratio", "events", "again", ir::BlendOp::Ratio}},
                       .order_by = {},
                       .left = ir::LogicalQuery{events_by_name()},
                       .right = ir::LogicalQuery{right}};
  auto r = run(w, {blend});
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(result::compact_json(r.rows[1]), R"({"event_name":"signup","events":3,"again":3,"ratio":1.0})");
  EXPECT_TRUE(r.sql.starts_with("-- Left\nSELECT")) << r.sql;
  EXPECT_NE(r.sql.find("\n\n-- Right\nSELECT"), std::string::npos);

  auto broken = events_by_name();
  broken.source.source = ir::AggregateSource::Dataset{"nowhere"};
  blend.left = ir::LogicalQuery{broken};
  auto failed = runtime::execute_ir(w.conn, w.registry, {blend});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QueryError::Kind::MissingTable);
}

TEST(ExecuteIr, AMissingTimeFieldFailsBeforeAnySql) {
  Warehouse w;
  auto q = signup_then_purchase();
  w.registry.datasets.at("events").fields.erase("event_time");
  auto r = runtime::execute_ir(w.conn, w.registry, {q});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QueryError::Kind::MissingField);
}

TEST(ExecuteIr, TheBudgetStopsAFunnelAsUnsupported) {
  Warehouse w;
  auto r = runtime::execute_ir(w.conn, w.registry, {signup_then_purchase()}, {.memory_budget_bytes = 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QueryError::unsupported("This report needs more than 1 MiB to count its events; shorten the "
                                               "date range or add filters."));
}

TEST(ExecuteIr, InterruptedPlansAreTimeoutOnEveryRoad) {
  Warehouse w(true);
  ir::CohortQuery cohort{"events", "person_key", "event_time", "person", "signup_day", {}, {}, 0, 0};
  ir::BlendQuery blend{
      .keys = {"event_name"}, .left = ir::LogicalQuery{events_by_name()}, .right = ir::LogicalQuery{events_by_name()}};
  const ir::LogicalQuery queries[] = {{signup_then_purchase()}, {cohort}, {events_by_name()}, {blend}};
  for (const auto& q : queries) {
    auto interrupter = w.conn.interrupter();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      while (!done.load()) {
        interrupter.interrupt();
        std::this_thread::yield();
      }
    });
    auto r = runtime::execute_ir(w.conn, w.registry, q, {.memory_budget_bytes = std::uint64_t{8} << 30});
    done = true;
    stopper.join();
    ASSERT_FALSE(r) << q.query.index();
    EXPECT_EQ(r.error().kind(), QueryError::Kind::Timeout) << q.query.index() << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace tarvo_query
