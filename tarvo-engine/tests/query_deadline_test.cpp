// Structured queries under the query route's watchdog: whatever road a query
// takes, a statement stopped at the time limit answers Timeout with the
// route's sentence, and the warehouse serves the next query.
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/studio/deadline.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/catalog/catalog.hpp"
#include "query/execute/compiled.hpp"
#include "query/registry/registry.hpp"
#include "query/runtime/ir.hpp"
#include "query/spec/query_spec.hpp"
#include "query/strategies/ads.hpp"

namespace tarvo_engine {
namespace {

using tarvo_query::error::QueryError;
namespace ir = tarvo_query::ir;

// Views that cost an md5 per row of a range far too long to finish.
struct SlowWarehouse {
  duck::Connection conn = [] {
    auto c = tarvo_ingest::duckdb::open_in_memory();
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }();
  SlowWarehouse() {
    const char* setup[] = {
        "CREATE SCHEMA gold",
        "CREATE VIEW gold.events AS SELECT CAST(range % 1000 AS VARCHAR) AS vuid, range % 1000 AS person_key, "
        "CASE WHEN md5(CAST(range AS VARCHAR)) < '8' THEN 'signup' ELSE 'purchase' END AS event_name, "
        "make_timestamp(range) AS event_time, '{}' AS properties, false AS is_deleted FROM range(20000000000)",
        "CREATE TABLE gold.people(person_key BIGINT, plan VARCHAR, signup_day DATE)",
        "INSERT INTO gold.people VALUES (1, 'pro', '2024-03-01')",
        "CREATE VIEW gold.ad_data AS SELECT DATE '2024-01-01' + CAST(range % 30 AS INTEGER) AS v_date, "
        "md5(CAST(range AS VARCHAR)) AS v_campaign_name, CAST(range AS DOUBLE) AS v_spend FROM range(20000000000)",
    };
    for (const char* sql : setup) {
      auto done = conn.query(sql);
      EXPECT_TRUE(done) << done.error().message();
    }
  }
};

void expect_timeout(const std::expected<tarvo_query::result::QueryRunResult, QueryError>& r, const char* what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().kind(), QueryError::Kind::Timeout) << what << ": " << r.error().display();
  EXPECT_EQ(r.error().display(), "The query took longer than 30 seconds and was stopped.") << what;
}

TEST(QueryDeadline, AnEventsSegmentStopsAtThirtySeconds) {
  SlowWarehouse w;
  const std::string sql =
      "SELECT CAST(event_time AS DATE) AS day, count(*) AS events FROM gold.events GROUP BY 1 ORDER BY 1";
  const auto started = std::chrono::steady_clock::now();
  std::expected<tarvo_query::result::QueryRunResult, QueryError> r = std::unexpected(QueryError::execution(""));
  {
    auto deadline = studio::Deadline::start(w.conn, studio::kTimeLimit);
    r = tarvo_query::execute::execute_compiled(w.conn, {.sql = sql}, {});
  }
  const auto took = std::chrono::steady_clock::now() - started;
  expect_timeout(r, "segment");
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(31));
}

TEST(QueryDeadline, EveryRoadStopsAndTheNextReaderWorks) {
  SlowWarehouse w;
  auto catalog = tarvo_query::catalog::CatalogSnapshot::from_connection(w.conn);
  ASSERT_TRUE(catalog);
  const auto registry = tarvo_query::registry::SemanticRegistry::from_catalog(*catalog);
  constexpr std::chrono::milliseconds kLimit{1000};

  // A native Ads query: the strategy's CTEs and the measure's rows.
  tarvo_query::spec::EntityMeasure spend;
  spend.id = "spend";
  spend.entity_id = "ads";
  spend.data_type = tarvo_query::spec::EntityDataType::Ads;
  spend.aggregation = "sum";
  spend.property = "v_spend";
  const std::vector<tarvo_query::spec::QueryDimensionV2> dims = {
      {.id = "campaign", .field = {tarvo_query::spec::PropertyRef{"ads", "v_campaign_name"}}}};
  using namespace std::chrono;
  tarvo_query::strategies::MeasureContext ctx{.catalog = *catalog,
                                              .dimensions = dims,
                                              .reporting_timezone = "UTC",
                                              .current = {year{2024} / 1 / 1, year{2024} / 1 / 31}};
  auto ads = tarvo_query::strategies::compile_ads_measure(ctx, {spend});
  ASSERT_TRUE(ads) << ads.error().display();
  const std::string ads_sql =
      fmt::format("WITH {}\nSELECT dimension_0, value FROM measure_0", fmt::join(ads->ctes, ",\n"));
  {
    auto deadline = studio::Deadline::start(w.conn, kLimit);
    expect_timeout(tarvo_query::execute::execute_compiled(w.conn, {.sql = ads_sql}, {}), "ads");
  }

  ir::FunnelQuery funnel{"events", "vuid", "event_time", "event_name", {}, {}, {}, {}, 86'400'000, false, false, 0};
  funnel.steps.push_back({"Signup", "signup", {}});
  funnel.steps.push_back({"Purchase", "purchase", {}});
  ir::CohortQuery cohort{"events", "person_key", "event_time", "person", "signup_day", {}, {}, 0, 0};
  const std::pair<const char*, ir::LogicalQuery> plans[] = {{"funnel", {funnel}}, {"cohort", {cohort}}};
  for (const auto& [what, query] : plans) {
    auto deadline = studio::Deadline::start(w.conn, kLimit);
    expect_timeout(
        tarvo_query::runtime::execute_ir(w.conn, registry, query, {.memory_budget_bytes = std::uint64_t{16} << 30}),
        what);
  }

  // A retention: the prepared raw-row statement the route runs, before its kernel counts.
  auto retention_spec = tarvo_query::spec::read_query_spec(
      R"({"version": 2, "id": "r", "timeRange": {"start": "1970-01-01", "end": "1970-01-01"},
          "reportType": "retention", "config": {"cohortEvent": "signup", "returningEvent": "purchase",
          "granularity": "day", "periods": 2, "retentionType": "on"}})");
  ASSERT_TRUE(retention_spec) << retention_spec.error().detail();
  const tarvo_query::bridge::QueryContext context{1000, "UTC", *catalog, {}, {}, sys_days(year{2024} / 3 / 20), false};
  auto retention = tarvo_query::bridge::prepare(*retention_spec, context);
  ASSERT_TRUE(retention) << retention.error().display();
  ASSERT_TRUE(std::holds_alternative<tarvo_query::bridge::PreparedQuery::Retention>(retention->form));
  {
    auto deadline = studio::Deadline::start(w.conn, kLimit);
    expect_timeout(tarvo_query::bridge::execute(*retention, w.conn, std::nullopt), "retention");
  }

  auto reader = w.conn.clone();
  ASSERT_TRUE(reader);
  auto after = tarvo_query::execute::execute_compiled(*reader, {.sql = "SELECT count(*) AS n FROM gold.people"}, {});
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(std::get<tarvo_query::result::QueryRunSuccess>(*after).rows.size(), 1u);
}

}  // namespace
}  // namespace tarvo_engine
