// Hour breakdowns answered as the instants their local hours start, on both
// roads and the zero-fill spine, across New York's two clock changes of 2024.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/compile/native.hpp"
#include "query/result/value.hpp"
#include "support/query_context.hpp"
#include "support/run_sql.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query::bridge {
namespace {

using namespace std::chrono;

// Purchases either side of 2024-03-10 07:00Z (02:00 EST becomes 03:00 EDT)
// and of 2024-11-03 06:00Z (02:00 EDT becomes 01:00 EST), on the canonical
// events' columns, and two days of ad spend.
struct Warehouse {
  duck::Connection conn = test::warehouse({
      "CREATE SCHEMA models",
      "CREATE TABLE models.events(event_key VARCHAR, event_name VARCHAR, event_time TIMESTAMP, user_id VARCHAR, "
      "value DECIMAL(38, 9), currency VARCHAR, properties JSON, is_deleted BOOLEAN)",
      "INSERT INTO models.events VALUES "
      "('a', 'purchase', '2024-03-10 05:10:00', 'u1', 4.00, 'USD', '{}', false), "
      "('b', 'purchase', '2024-03-10 06:10:00', 'u1', 0.10, 'USD', '{}', false), "
      "('c', 'purchase', '2024-03-10 06:50:00', 'u1', 0.20, 'USD', '{}', false), "
      "('d', 'purchase', '2024-03-10 07:10:00', 'u2', 0.30, 'USD', '{}', false), "
      "('e', 'purchase', '2024-11-03 05:30:00', 'u1', 1.10, 'USD', '{}', false), "
      "('f', 'purchase', '2024-11-03 06:30:00', 'u2', 2.20, 'USD', '{}', false), "
      "('g', 'purchase', '2024-11-03 06:40:00', 'u2', 3.30, 'USD', '{}', false)",
      "CREATE SCHEMA gold",
      "CREATE TABLE gold.ad_data(v_date DATE, v_campaign_id VARCHAR, v_spend DOUBLE)",
      "INSERT INTO gold.ad_data VALUES ('2024-03-10', 'c1', 10), ('2024-11-03', 'c1', 6)",
  });
  compile::QueryContext context() {
    return test::context_of(conn, 1000, "America/New_York", sys_days(2024y / 12 / 20) + 15h);
  }
  // The rows of a hand-written statement, cells as text joined by "|".
  std::vector<std::string> hand(const std::string& sql) {
    return test::rows_of(conn, render::RenderedSql{sql, {}, {}, {}});
  }
};

// Each answered row's cells as compact JSON, joined by "|".
std::vector<std::string> answered(const PreparedQuery& prepared, duck::Connection& conn) {
  auto run = execute(prepared, conn, std::nullopt);
  EXPECT_TRUE(run) << run.error().message();
  std::vector<std::string> rows;
  if (!run) return rows;
  for (const auto& row : std::get<result::QueryRunSuccess>(*run).rows) {
    std::string line;
    for (const auto& [key, value] : row) line += (line.empty() ? "" : "|") + result::compact_json(value);
    rows.push_back(line);
  }
  return rows;
}

spec::QuerySpecV2 document(std::string_view day, std::string_view entity, std::string_view measure,
                           std::string_view config = "{}") {
  auto spec = spec::read_query_spec(fmt::format(
      R"({{"version": 2, "id": "q", "timeRange": {{"start": "{0}", "end": "{0}"}}, "reportType": "segmentation",
          "config": {3}, "entities": [{{"id": "e", "kind": "{1}", "label": "E"}}],
          "dimensions": [{{"id": "hour", "field": {{"kind": "time", "grain": "hour"}}}}], "measures": [{2}]}})",
      day, entity, measure, config));
  EXPECT_TRUE(spec) << spec.error().detail();
  return std::move(*spec);
}

TEST(HourBreakdowns, EventsKeepEachRealHourAcrossBothClockChanges) {
  Warehouse w;
  const char* revenue =
      R"({"kind": "event", "id": "rev", "entityId": "e", "eventName": "purchase", "aggregation": "sum"})";
  struct Case {
    const char *day, *from, *to;
    std::vector<std::string> rows;
  } cases[] = {
      // 00:10 and 01:10 EST, 01:50 EST, 03:10 EDT: no 02:00, and each hour its own instant.
      {"2024-03-10",
       "2024-03-10 05:00:00",
       "2024-03-11 04:00:00",
       {R"("2024-03-10T05:00:00Z"|4.0)", R"("2024-03-10T06:00:00Z"|0.3)", R"("2024-03-10T07:00:00Z"|0.3)"}},
      // 01:30 EDT and 01:30 EST are two hours.
      {"2024-11-03",
       "2024-11-03 04:00:00",
       "2024-11-04 05:00:00",
       {R"("2024-11-03T05:00:00Z"|1.1)", R"("2024-11-03T06:00:00Z"|5.5)"}},
  };
  for (const auto& c : cases) {
    auto prepared = prepare(document(c.day, "events", revenue), w.context());
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(answered(*prepared, w.conn), c.rows) << prepared->compiled().sql;
    // By hand: UTC hours of the local day's instants.
    EXPECT_EQ(
        w.hand(fmt::format("SELECT '\"' || strftime(date_trunc('hour', event_time), '%Y-%m-%dT%H:%M:%SZ') || '\"', "
                           "CAST(SUM(value) AS DOUBLE) FROM models.events WHERE event_time >= TIMESTAMP '{}' AND "
                           "event_time < TIMESTAMP '{}' GROUP BY 1 ORDER BY 1",
                           c.from, c.to)),
        c.rows);
  }
}

TEST(HourBreakdowns, ZeroFilledHoursAreTheDaysRealHours) {
  Warehouse w;
  const char* spend = R"({"kind": "entity", "id": "spend", "dataType": "ads", "entityId": "ads",
      "aggregation": "sum", "property": "v_spend"})";
  struct Case {
    const char* day;
    std::size_t hours;
    const char *midnight, *spend, *second, *last;
  } cases[] = {
      {"2024-03-10", 23, R"("2024-03-10T05:00:00Z")", "10.0", R"("2024-03-10T06:00:00Z")", R"("2024-03-11T03:00:00Z")"},
      {"2024-11-03", 25, R"("2024-11-03T04:00:00Z")", "6.0", R"("2024-11-03T05:00:00Z")", R"("2024-11-04T04:00:00Z")"},
  };
  for (const auto& c : cases) {
    auto spec = document(c.day, "ads", spend, R"({"missingValuePolicy": "zero"})");
    auto prepared = prepare(spec, w.context());
    ASSERT_TRUE(prepared) << prepared.error().message();
    auto rows = answered(*prepared, w.conn);
    ASSERT_EQ(rows.size(), c.hours) << prepared->compiled().sql;
    // The day's spend lands on its local midnight, the first of the hours;
    // every hour is inside the day, not partial.
    const std::string whole = fmt::format(R"(|false|"{0}"|"{0}"|)", c.day);
    EXPECT_EQ(rows.front(), fmt::format("{}{}{}", c.midnight, whole, c.spend));
    EXPECT_EQ(rows[1], fmt::format("{}{}0.0", c.second, whole));
    EXPECT_EQ(rows.back(), fmt::format("{}{}0.0", c.last, whole));
    // By hand: the hours from one local midnight to the next.
    EXPECT_EQ(w.hand(fmt::format("SELECT COUNT(*) FROM generate_series(timezone('America/New_York', TIMESTAMP "
                                 "'{0} 00:00:00'), timezone('America/New_York', TIMESTAMP '{0} 00:00:00' + "
                                 "INTERVAL 1 DAY) - INTERVAL 1 HOUR, INTERVAL 1 HOUR)",
                                 c.day)),
              std::vector<std::string>{std::to_string(c.hours)});
  }
}

}  // namespace
}  // namespace tarvo_query::bridge
