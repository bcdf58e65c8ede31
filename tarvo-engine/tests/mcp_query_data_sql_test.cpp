// The SQL pieces and the five compilers of the query_data tool: texts,
// errors, and the compilers' SQL run on a small models.events and
// models.ads, held against golden files (TARVO_UPDATE_GOLDEN=1 rewrites them).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/query_data_compilers.hpp"
#include "engine/mcp/query_data_sql.hpp"
#include "golden.hpp"
#include "support/warehouse_fixture.hpp"

namespace tarvo_engine::mcp::query_data {
namespace {

using Json = nlohmann::ordered_json;

std::string error_of(const std::expected<std::string, std::string>& r) { return r ? "ok: " + *r : r.error(); }

TEST(QueryDataSql, ColumnsAliasesLiteralsAndGrains) {
  struct Case {
    std::expected<std::string, std::string> got;
    std::string want;
  } cases[] = {
      {column_sql("marketing.utm_source", "filter column"), "ok: marketing.utm_source"},
      {column_sql(" timestamp ", "timeColumn"), "ok: \"timestamp\""},
      {column_sql("visits.Date", "breakdown column"), "ok: visits.\"Date\""},
      {column_sql("a.b.c.d", "filter column"), "ok: a.b.c.d"},
      {column_sql("a.b.c.d.e", "filter column"),
       "Invalid filter column \"a.b.c.d.e\". Use column names like `v_spend` or dotted paths like "
       "`marketing.utm_source`."},
      {column_sql("utm-source", "filter column"),
       "Invalid filter column \"utm-source\". Use column names like `v_spend` or dotted paths like "
       "`marketing.utm_source`."},
      {column_sql("1st", "measure column"),
       "Invalid measure column \"1st\". Use column names like `v_spend` or dotted paths like `marketing.utm_source`."},
      {column_sql("a..b", "filter column"),
       "Invalid filter column \"a..b\". Use column names like `v_spend` or dotted paths like `marketing.utm_source`."},
      {column_sql("caf\u00e9", "filter column"),
       "Invalid filter column \"caf\u00e9\". Use column names like `v_spend` or dotted paths like "
       "`marketing.utm_source`."},
      {column_sql("  ", "filter column"), "Invalid filter column \"\"."},
      {column_sql(std::string(129, 'a'), "filter column"), "Invalid filter column \"" + std::string(129, 'a') + "\"."},
      {column_sql(std::string(128, 'a'), "filter column"), "ok: " + std::string(128, 'a')},
      {check_alias(std::string(64, 'a')), "ok: " + std::string(64, 'a')},
      {check_alias(std::string(65, 'a')),
       "Invalid alias \"" + std::string(65, 'a') +
           "\". Use letters, digits, and underscores starting with a letter or underscore."},
      {check_alias(" users "), "ok: users"},
      {sql_literal(Json("O'Brien")), "ok: 'O''Brien'"},
      {sql_literal(Json(true)), "ok: TRUE"},
      {sql_literal(Json(-3)), "ok: -3"},
      {sql_literal(Json(2.5)), "ok: 2.5"},
      {sql_literal(Json(std::numeric_limits<double>::infinity())),
       "Filter `value` must be a string, number, boolean, or array of them."},
      {sql_literal(Json(std::nan(""))), "Filter `value` must be a string, number, boolean, or array of them."},
      {sql_literal(Json()), "Filter `value` must be a string, number, boolean, or array of them."},
      {sql_literal(Json(std::string("a\0b", 3))), "Filter `value` holds a NUL byte, which SQL text cannot carry."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.got), c.want);

  Json week = "  week ", blank = "  ", upper = "Week", number = 3;
  EXPECT_EQ(error_of(time_grain(&week, "day")), "ok: week");
  EXPECT_EQ(error_of(time_grain(&blank, "day")), "ok: day");
  EXPECT_EQ(error_of(time_grain(nullptr, "week")), "ok: week");
  EXPECT_EQ(error_of(time_grain(&number, "month")), "ok: month");
  EXPECT_EQ(error_of(time_grain(&upper, "day")), "Invalid timeGrain \"Week\". Expected one of: day, week, month.");
}

TEST(QueryDataSql, FiltersBecomeConditions) {
  const std::string unsupported = "\". Use eq, neq, in, not_in, gt, gte, lt, lte, contains, is_set, or is_not_set.";
  struct Case {
    Json filters;
    std::string want;  // the conditions joined by " | ", or the error
  } cases[] = {
      {Json::array(), ""},
      {{{{"column", "utm_source"}, {"value", "google"}}}, "utm_source = 'google'"},
      {{{{"field", "utm_source"}, {"operator", " EQ "}, {"value", "O'Brien"}}}, "utm_source = 'O''Brien'"},
      {{{{"column", "a"}, {"field", "b"}, {"value", 1}}}, "a = 1"},
      // The catalogue's spelling: `op` is read when `operator` is absent.
      {{{{"field", "value"}, {"op", "gt"}, {"value", 10}}}, "value > 10"},
      {{{{"field", "value"}, {"operator", "lt"}, {"op", "gt"}, {"value", 10}}}, "value < 10"},
      {{{{"column", "n"}, {"operator", "neq"}, {"value", 1}},
        {{"column", "n"}, {"operator", "!="}, {"value", 2}},
        {{"column", "n"}, {"operator", ">="}, {"value", 3}},
        {{"column", "n"}, {"operator", "lte"}, {"value", 4.5}}},
       "n <> 1 | n <> 2 | n >= 3 | n <= 4.5"},
      {{{{"column", "c"}, {"operator", "in"}, {"value", {"a", 1, true}}}}, "c IN ('a', 1, TRUE)"},
      {{{{"column", "c"}, {"operator", "not_in"}, {"value", "x"}}}, "c NOT IN ('x')"},
      {{{{"column", "c"}, {"operator", "contains"}, {"value", "50%"}}},
       "LOWER(CAST(c AS VARCHAR)) LIKE LOWER('%50%%')"},
      {{{{"column", "c"}, {"operator", "is_set"}}},
       "c IS NOT NULL AND CAST(c AS VARCHAR) <> '' AND (typeof(c) <> 'JSON' OR CAST(c AS VARCHAR) NOT IN ('null', "
       "'\"\"'))"},
      {{{{"column", "timestamp"}, {"operator", "is_not_set"}, {"value", 1}}},
       "(\"timestamp\" IS NULL OR CAST(\"timestamp\" AS VARCHAR) = '' OR (typeof(\"timestamp\") = 'JSON' AND "
       "CAST(\"timestamp\" AS VARCHAR) IN ('null', '\"\"')))"},
      {Json{{"column", "c"}}, "`filters` must be an array of filter objects."},
      {{"c"}, "Each filter must be an object with `column` and `operator`."},
      {{{{"operator", "eq"}}}, "Filter requires a `column` string."},
      {{{{"column", 5}}}, "Filter requires a `column` string."},
      {{{{"column", " c "}}}, "Filter on ` c ` requires `value`."},
      {{{{"column", "c"}, {"value", nullptr}}}, "Filter `value` must be a string, number, boolean, or array of them."},
      {{{{"column", "c"}, {"operator", "in"}, {"value", Json::array()}}},
       "`in` filter on `c` requires a non-empty `value` array."},
      {{{{"column", "c"}, {"operator", "IN"}}}, "`in` filter on `c` requires a non-empty `value` array."},
      {{{{"column", "c"}, {"operator", "in"}, {"value", nullptr}}},
       "`in` filter on `c` requires a non-empty `value` array."},
      {{{{"column", "c"}, {"operator", "in"}, {"value", {{"a"}}}}},
       "Filter `value` must be a string, number, boolean, or array of them."},
      {{{{"column", "c"}, {"operator", "contains"}, {"value", 5}}},
       "`contains` filter on `c` requires a string `value`."},
      {{{{"column", "c"}, {"operator", " == "}, {"value", 1}}}, "Unsupported filter operator \"==" + unsupported},
      {{{{"column", "c"}, {"operator", "<>"}, {"value", 1}}}, "Unsupported filter operator \"<>" + unsupported},
      {{{{"field", "c"}, {"op", "between"}, {"value", {1, 2}}}}, "Unsupported filter operator \"between" + unsupported},
      {{{{"field", "c"}, {"op", "regex_contains"}, {"value", "a"}}},
       "Unsupported filter operator \"regex_contains" + unsupported},
      {{{{"field", "c"}, {"op", "not_contains"}, {"value", "a"}}},
       "Unsupported filter operator \"not_contains" + unsupported},
  };
  for (const auto& c : cases) {
    auto got = compile_filters(&c.filters);
    std::string text;
    if (got) {
      for (const auto& condition : *got) text += (text.empty() ? "" : " | ") + condition;
    } else {
      text = got.error();
    }
    EXPECT_EQ(text, c.want) << c.filters.dump();
  }
  Json null;
  EXPECT_TRUE(compile_filters(nullptr)->empty());
  EXPECT_TRUE(compile_filters(&null)->empty());
}

// The texts of the compilers' refusals, each the first wrong argument.
TEST(QueryDataCompilers, RefusalsNameTheFirstWrongArgument) {
  using Compile = Compiled (*)(const Json&);
  Compile segmentation = [](const Json& a) {
    return compile_segmentation_query(a, "2026-01-01", "2026-01-31", {}, {});
  };
  Compile events = [](const Json& a) { return compile_events_query(a, "2026-01-01", "2026-01-31", {}, {}); };
  Compile ads = [](const Json& a) { return compile_ads_query(a, "2026-01-01", "2026-01-31", {}, {}); };
  Compile funnel = [](const Json& a) { return compile_funnel_query(a, "2026-01-01", "2026-01-31", {}); };
  Compile retention = [](const Json& a) { return compile_retention_query(a, "2026-01-01", "2026-01-31", {}); };
  Json thirteen = Json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back("e" + std::to_string(i));
  const std::string only = "\". Only `models.<view>` and `raw.<table>` identifiers are allowed.";
  const std::string qualified =
      "\". Use a schema-qualified table like `models.ads`, `models.events`, or `raw.<table>`.";
  struct Case {
    Compile compile;
    Json arguments;
    std::string error;
  } cases[] = {
      {segmentation, Json::object(),
       "Segmentation query requires `table` (e.g. `models.ads`, `models.events`, or `raw.<table>`)."},
      {segmentation,
       {{"table", nullptr}},
       "Segmentation query requires `table` (e.g. `models.ads`, `models.events`, or `raw.<table>`)."},
      {segmentation, {{"table", "events"}}, "Invalid table \"events" + qualified},
      {segmentation, {{"table", "  "}}, "Invalid table \"" + qualified},
      {segmentation, {{"table", ""}}, "Invalid table \"" + qualified},
      {segmentation,
       {{"table", 7}},
       "Segmentation query requires `table` (e.g. `models.ads`, `models.events`, or `raw.<table>`)."},
      {segmentation, {{"table", "models.events.x"}}, "Invalid table \"models.events.x" + only},
      {segmentation, {{"table", "analytics.events"}}, "Invalid table \"analytics.events" + only},
      {segmentation, {{"table", "raw.my-table"}}, "Invalid table \"raw.my-table" + only},
      {segmentation,
       {{"table", "raw.t"}, {"timeColumn", "ts"}, {"timeGrain", "Week"}},
       "Invalid timeGrain \"Week\". Expected one of: day, week, month."},
      {segmentation, {{"table", "raw.t"}, {"breakdowns", {1}}}, "`breakdowns` items must be column name strings."},
      {segmentation,
       {{"table", "raw.t"}, {"breakdowns", {"a.b.c.d.e"}}},
       "Invalid breakdown column \"a.b.c.d.e\". Use column names like `v_spend` or dotted paths like "
       "`marketing.utm_source`."},
      {segmentation, {{"table", "raw.t"}, {"measures", Json::array()}}, "`measures` cannot be empty."},
      {segmentation,
       {{"table", "raw.t"}, {"measures", {"count"}}},
       "Each measure must be an object with `aggregation` and optional `column`/`alias`."},
      {segmentation,
       {{"table", "raw.t"}, {"measures", {{{"aggregation", "median"}}}}},
       "Unsupported measure aggregation \"median\". Expected: count, count_distinct, sum, avg, min, max."},
      {segmentation,
       {{"table", "raw.t"}, {"measures", {{{"aggregation", ""}}}}},
       "Unsupported measure aggregation \"\". Expected: count, count_distinct, sum, avg, min, max."},
      {segmentation, {{"table", "raw.t"}, {"measures", {{{"aggregation", "SUM"}}}}}, "sum measure requires `column`."},
      {segmentation,
       {{"table", "raw.t"}, {"measures", {{{"aggregation", "count_distinct"}, {"column", " "}}}}},
       "count_distinct measure requires `column`."},
      {segmentation,
       {{"table", "raw.t"}, {"measures", {{{"column", "x"}, {"alias", "1x"}}}}},
       "Invalid alias \"1x\". Use letters, digits, and underscores starting with a letter or underscore."},
      {segmentation, {{"table", "raw.t"}, {"orderBy", {{"direction", "asc"}}}}, "orderBy requires `column`."},
      {segmentation,
       {{"table", "raw.t"}, {"orderBy", {{"column", "row count"}}}},
       "Invalid alias \"row count\". Use letters, digits, and underscores starting with a letter or underscore."},
      {segmentation,
       {{"table", "raw.t"}, {"orderBy", {{"column", "row_count"}, {"direction", ""}}}},
       "Invalid orderBy direction \"\". Use asc or desc."},
      {events,
       {{"aggregation", "Count"}},
       "Unsupported events aggregation \"Count\". Expected: count, unique_users, sum_value, avg_value."},
      {events,
       {{"breakdown", "city"}},
       "Unsupported events breakdown \"city\". Expected: none, event_name, source_name, utm_source, utm_campaign, "
       "country, device."},
      {events, {{"timeGrain", "year"}}, "Invalid timeGrain \"year\". Expected one of: day, week, month."},
      {ads,
       {{"adsMetric", "Spend"}},
       "Unsupported adsMetric \"Spend\". Expected: spend, revenue, clicks, impressions, conversions, roas, ctr, cpc."},
      {ads,
       {{"adsBreakdown", "v_city"}},
       "Unsupported adsBreakdown \"v_city\". Expected: v_ad_platform, v_account_name, v_campaign_name, v_country, "
       "v_device_category."},
      {funnel, Json::object(), "Funnel query requires `funnelSteps` with at least 2 event names."},
      {funnel, {{"funnelSteps", {"signup"}}}, "Funnel query requires `funnelSteps` with at least 2 event names."},
      {funnel,
       {{"funnelSteps", {"signup", " ", 42}}},
       "Funnel query requires `funnelSteps` with at least 2 event names."},
      {funnel, {{"funnelSteps", thirteen}}, "Funnel query supports at most 12 steps."},
      {retention, {{"birthEvent", " "}}, "Retention query requires `birthEvent`."},
      {retention,
       {{"birthEvent", "signup"}, {"timeGrain", "day"}},
       "Unsupported retentionGrain \"day\". Expected: week or month."},
      {retention,
       {{"birthEvent", std::string("a\0b", 3)}},
       "birthEvent holds a NUL byte, which SQL text cannot carry."},
  };
  for (const auto& c : cases) {
    auto got = c.compile(c.arguments);
    ASSERT_FALSE(got) << c.arguments.dump();
    EXPECT_EQ(got.error(), c.error) << c.arguments.dump();
  }
}

TEST(QueryDataCompilers, SettledNumbersAndDefaults) {
  auto window = [](Json days) {
    Json a = {{"funnelSteps", {"signup", "", 42, "purchase"}}, {"conversionWindowDays", days}};
    return compile_funnel_query(a, "2026-01-01", "2026-01-31", {})->query_spec.get()["conversionWindowDays"];
  };
  EXPECT_EQ(window(0), 1);
  EXPECT_EQ(window(1000), 365);
  EXPECT_EQ(window(-5), 30);
  EXPECT_EQ(window(7.5), 30);
  EXPECT_EQ(window("7"), 30);
  auto periods = [](Json n) {
    Json a = {{"birthEvent", "signup"}, {"retentionPeriods", n}};
    return compile_retention_query(a, "2026-01-01", "2026-01-31", {})->query_spec.get()["retentionPeriods"];
  };
  EXPECT_EQ(periods(1), 2);
  EXPECT_EQ(periods(40), 12);
  EXPECT_EQ(periods(2.5), 6);
  EXPECT_EQ(periods(-3), 6);
  // A present retentionGrain decides, even null; timeGrain only without it.
  auto grain = [](Json a) {
    return compile_retention_query(a, "2026-01-01", "2026-01-31", {})->query_spec.get()["retentionGrain"];
  };
  EXPECT_EQ(grain({{"birthEvent", "s"}, {"retentionGrain", nullptr}, {"timeGrain", "week"}}), "month");
  EXPECT_EQ(grain({{"birthEvent", "s"}, {"timeGrain", "week"}}), "week");
  // adsMetric wins over metric even when blank (blank means spend).
  auto metric = [](Json a) { return compile_ads_query(a, "2026-01-01", "2026-01-31", {}, {})->description; };
  EXPECT_EQ(metric({{"adsMetric", " "}, {"metric", "clicks"}}),
            "Ads spend by ad_platform (week, 2026-01-01 to 2026-01-31)");
  EXPECT_EQ(metric({{"metric", "clicks"}}), "Ads clicks by ad_platform (week, 2026-01-01 to 2026-01-31)");
  // Without a time column the period restricts nothing and there is no previous SQL.
  auto plain = compile_segmentation_query({{"table", "raw.t"}, {"timeColumn", ""}, {"timeGrain", "bad"}}, "2026-01-01",
                                          "2026-01-31", DayRange{"2025-12-01", "2025-12-31"}, {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->sql, "SELECT\n  COUNT(*) AS row_count\nFROM raw.t");
  EXPECT_FALSE(plain->previous_sql);
  EXPECT_EQ(plain->description, "Segmentation on raw.t");
  // A made alias over 64 characters gives way to metric_{position}.
  auto long_alias = compile_segmentation_query(
      {{"table", "raw.t"}, {"measures", {{{"aggregation", "sum"}, {"column", "a." + std::string(62, 'b')}}}}},
      "2026-01-01", "2026-01-31", {}, {});
  ASSERT_TRUE(long_alias) << long_alias.error();
  EXPECT_EQ(long_alias->sql,
            "SELECT\n  COALESCE(SUM(CAST(a." + std::string(62, 'b') + " AS DOUBLE)), 0) AS metric_0\nFROM raw.t");
  // A previous range changes only the two date literals.
  auto events =
      compile_events_query(Json::object(), "2026-01-01", "2026-01-31", DayRange{"2025-12-01", "2025-12-31"}, {});
  ASSERT_TRUE(events->previous_sql);
  std::string moved = events->sql;
  moved.replace(moved.find("2026-01-01"), 10, "2025-12-01");
  moved.replace(moved.find("2026-01-31"), 10, "2025-12-31");
  EXPECT_EQ(*events->previous_sql, moved);
}

// --- golden files -----------------------------------------------------------

class QueryDataGolden : public test::WarehouseFixture {
 protected:
  void SetUp() override {
    WarehouseFixture::SetUp();
    run("CREATE SCHEMA models");
    run("CREATE TABLE models.events (event_name VARCHAR, vuid VARCHAR, user_id VARCHAR, \"timestamp\" TIMESTAMP, "
        "value DOUBLE, source_name VARCHAR, marketing STRUCT(utm_source VARCHAR, utm_campaign VARCHAR), "
        "context STRUCT(geo STRUCT(country_code VARCHAR), device STRUCT(device VARCHAR)))");
    // A page view every day of January by u4, its source alternating.
    run("INSERT INTO models.events SELECT 'page_view', NULL, 'u4', TIMESTAMP '2026-01-01 09:00:00' + "
        "INTERVAL (i) DAY, NULL, 'shop', {'utm_source': CASE WHEN i % 3 = 0 THEN 'google' WHEN i % 3 = 1 THEN '' "
        "END, 'utm_campaign': NULL}, {'geo': {'country_code': 'FR'}, 'device': {'device': 'mobile'}} FROM range(31) "
        "t(i)");
    run("INSERT INTO models.events VALUES "
        // u1 was first active before the period.
        "('signup', 'v1', 'u1', '2025-12-20 10:00:00', NULL, 'shop', {'utm_source': 'google', 'utm_campaign': 'x'}, "
        "NULL),"
        "('signup', 'v1', 'u1', '2026-01-05 10:00:00', NULL, 'shop', {'utm_source': 'google', 'utm_campaign': 'x'}, "
        "NULL),"
        "('add_to_cart', 'v1', 'u1', '2026-01-06 10:00:00', NULL, 'shop', NULL, NULL),"
        "('purchase', 'v1', 'u1', '2026-01-08 10:00:00', 30.5, 'shop', NULL, NULL),"
        "('purchase', 'v1', 'u1', '2026-01-20 10:00:00', 12, 'shop', NULL, NULL),"
        "('signup', NULL, 'u2', '2026-01-02 08:00:00', NULL, 'ads', {'utm_source': 'facebook', 'utm_campaign': "
        "'y'}, NULL),"
        "('add_to_cart', NULL, 'u2', '2026-01-03 08:00:00', NULL, 'ads', NULL, NULL),"
        "('purchase', NULL, 'u2', '2026-01-20 08:00:00', 99.99, 'ads', NULL, NULL),"
        "('signup', 'v3', NULL, '2026-01-03 12:00:00', NULL, 'shop', NULL, NULL),"
        "('Mother''s Day', 'v3', NULL, '2026-01-10 12:00:00', 5, 'shop', NULL, NULL),"
        "('signup', NULL, NULL, '2026-01-04 12:00:00', NULL, 'shop', NULL, NULL)");
    run("CREATE TABLE models.ads (v_date DATE, v_ad_platform VARCHAR, v_account_name VARCHAR, v_campaign_name "
        "VARCHAR, v_country VARCHAR, v_device_category VARCHAR, v_spend DECIMAL(18,2), v_revenue DECIMAL(18,2), "
        "v_clicks BIGINT, v_impressions BIGINT, v_conversions BIGINT)");
    run("INSERT INTO models.ads VALUES ('2026-01-05', 'google', 'a', 'c1', 'FR', 'mobile', 10.50, 40, 20, 1000, 2),"
        "('2026-01-06', 'meta', 'a', 'c2', 'FR', 'desktop', 5, 0, 10, 400, 0),"
        "('2026-01-13', 'google', 'a', 'c1', 'FR', 'mobile', 7.25, 14.5, 5, 300, 1),"
        "('2026-01-14', NULL, 'a', 'c3', NULL, NULL, 1, 1, 1, 10, 0)");
  }

  // The rows as texts; DuckDB keeps a projection's order.
  Json rows(const std::string& sql) {
    auto result = conn().query("SELECT COLUMNS(*)::VARCHAR FROM (" + sql + ")");
    EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().chain());
    Json out = Json::array();
    if (!result) return out;
    for (std::size_t r = 0; r < result->row_count(); ++r) {
      Json row = Json::array();
      for (std::size_t c = 0; c < result->column_count(); ++c) {
        auto cell = result->text(r, c);
        row.push_back(cell && *cell ? Json(**cell) : Json());
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // Rows whose ordering keys tie come in any order: the files hold them sorted.
  static Json sorted(Json rows) {
    std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
    return rows;
  }

  static Json lines(const std::string& sql) {
    Json out = Json::array();
    std::istringstream in(sql);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The compiled query, its rows and its previous period's rows against
  // the golden file of that name.
  void check(const std::string& name, const Json& arguments, const Compiled& compiled) {
    ASSERT_TRUE(compiled) << name << ": " << compiled.error();
    Json got = {{"arguments", arguments},
                {"sql", lines(compiled->sql)},
                {"description", compiled->description},
                {"recommendedChartType", compiled->recommended_chart_type},
                {"querySpec", compiled->query_spec.get()},
                {"columnMapping", compiled->column_mapping ? compiled->column_mapping->get() : Json()},
                {"rows", sorted(rows(compiled->sql))}};
    if (compiled->previous_sql) got["previousRows"] = sorted(rows(*compiled->previous_sql));
    const char* src = std::getenv("TARVO_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    test::expect_golden(src, "tarvo-engine/tests/query_data_golden", name, got);
  }
};

constexpr const char* kFrom = "2026-01-01";
constexpr const char* kTo = "2026-01-14";

TEST_F(QueryDataGolden, Segmentation) {
  Json worked = {
      {"table", "models.events"},
      {"timeColumn", "timestamp"},
      {"timeGrain", "week"},
      {"breakdowns", {"marketing.utm_source"}},
      {"measures",
       {{{"aggregation", "count"}}, {{"aggregation", "count_distinct"}, {"column", "user_id"}, {"alias", "users"}}}}};
  check("segmentation_worked", worked,
        compile_segmentation_query(worked, "2026-01-01", "2026-01-31", DayRange{"2025-12-01", "2025-12-31"}, {}));
  Json by_event = {
      {"table", "models.events"},
      {"breakdown", "event_name"},
      {"measures", {{{"aggregation", "sum"}, {"column", "value"}}, {{"aggregation", "max"}, {"column", "value"}}}},
      {"orderBy", "revenue"}};
  Json filter = {{{"column", "event_name"}, {"operator", "neq"}, {"value", "page_view"}}};
  check("segmentation_breakdown", by_event,
        compile_segmentation_query(by_event, kFrom, kTo, {}, *compile_filters(&filter)));
  Json day = {{"table", "models.ads"},
              {"timeColumn", "v_date"},
              {"measures", {{{"aggregation", "avg"}, {"column", "v_spend"}}}},
              {"orderBy", {{"column", "period"}, {"direction", "DESC"}}}};
  check("segmentation_line", day, compile_segmentation_query(day, kFrom, kTo, {}, {}));
}

TEST_F(QueryDataGolden, Events) {
  check("events_defaults", Json::object(), compile_events_query(Json::object(), kFrom, kTo, {}, {}));
  Json daily = {{"timeGrain", "day"}, {"breakdown", "utm_source"}, {"aggregation", "unique_users"}};
  check("events_by_source", daily, compile_events_query(daily, kFrom, kTo, DayRange{"2025-12-18", "2025-12-31"}, {}));
  Json named = {{"eventName", " Mother's Day "}, {"aggregation", "sum_value"}, {"timeGrain", "month"}};
  check("events_named", named, compile_events_query(named, kFrom, kTo, {}, {}));
  Json filtered = {{"breakdown", "country"}};
  Json filter = {{{"field", "source_name"}, {"op", "in"}, {"value", {"shop"}}}};
  check("events_filtered", filtered, compile_events_query(filtered, kFrom, kTo, {}, *compile_filters(&filter)));
}

TEST_F(QueryDataGolden, Ads) {
  check("ads_defaults", Json::object(), compile_ads_query(Json::object(), kFrom, kTo, {}, {}));
  Json roas = {{"adsMetric", "roas"}, {"adsBreakdown", "v_campaign_name"}, {"timeGrain", "day"}};
  check("ads_roas", roas, compile_ads_query(roas, kFrom, kTo, DayRange{"2025-12-18", "2025-12-31"}, {}));
}

TEST_F(QueryDataGolden, Funnel) {
  Json steps = {{"funnelSteps", {"signup", "add_to_cart", "purchase"}}, {"conversionWindowDays", 7}};
  check("funnel_window", steps, compile_funnel_query(steps, kFrom, kTo, {}));
  Json quoted = {{"funnelSteps", {"signup", "Mother's Day"}}};
  Json filter = {{{"column", "event_name"}, {"operator", "is_set"}}};
  check("funnel_filtered", quoted, compile_funnel_query(quoted, kFrom, kTo, *compile_filters(&filter)));
}

TEST_F(QueryDataGolden, Retention) {
  Json weekly = {
      {"birthEvent", "signup"}, {"returnEvent", "purchase"}, {"retentionGrain", "week"}, {"retentionPeriods", 3}};
  check("retention_weekly", weekly, compile_retention_query(weekly, kFrom, "2026-01-31", {}));
  Json monthly = {{"birthEvent", "Mother's Day"}};
  Json filter = {{{"column", "source_name"}, {"operator", "eq"}, {"value", "shop"}}};
  check("retention_filtered", monthly,
        compile_retention_query(monthly, "2025-12-01", "2026-01-31", *compile_filters(&filter)));
}

// The compiled answers against hand-written SQL of the same questions.
TEST_F(QueryDataGolden, AnswersMatchHandWrittenSql) {
  Json steps = {{"funnelSteps", {"signup", "add_to_cart", "purchase"}}, {"conversionWindowDays", 7}};
  auto funnel = compile_funnel_query(steps, kFrom, kTo, {});
  // Entered: u2, v1 and v3 signed up in the period (the row without a person
  // is left out); carts within 7 days of entry: v1, u2; purchases: v1 only.
  EXPECT_EQ(rows(funnel->sql), rows("SELECT * FROM (VALUES (1, 'signup', 3), (2, 'add_to_cart', 2), "
                                    "(3, 'purchase', 1)) t(step_index, step_name, users)"));
  // The catalogue's filter spelling compares as it says: `op` "gt" is no `=`.
  Json over = {{{"field", "value"}, {"op", "gt"}, {"value", 10}}};
  auto counted = compile_segmentation_query({{"table", "models.events"}}, kFrom, kTo, {}, *compile_filters(&over));
  EXPECT_EQ(rows(counted->sql), rows("SELECT COUNT(*) FROM models.events WHERE value > 10"));
  EXPECT_EQ(rows(counted->sql), Json::parse(R"([["3"]])"));
  // Period 0 counts those of the cohort who did the returning event within
  // its first week, as every other period counts its own: with another
  // returning event than the birth one, not the whole cohort. Only the rate
  // of period 0 is 100 whatever the count.
  Json weekly = {{"birthEvent", "signup"}, {"returnEvent", "purchase"}, {"retentionGrain", "week"}};
  auto retention = compile_retention_query(weekly, kFrom, kTo, {});
  ASSERT_TRUE(retention) << retention.error();
  Json first_periods = Json::array();
  for (const auto& row : rows(retention->sql)) {
    if (row[2] != "0") continue;
    EXPECT_EQ(row[4], "100.0") << row.dump();
    first_periods.push_back(Json::array({row[0], row[1], row[3]}));
  }
  const auto by_hand = rows(fmt::format(
      "WITH b AS (SELECT COALESCE(vuid, user_id) AS a, DATE_TRUNC('week', MIN(\"timestamp\")) AS c FROM models.events "
      "WHERE COALESCE(vuid, user_id) IS NOT NULL AND event_name = 'signup' AND \"timestamp\" >= DATE '{0}' AND "
      "\"timestamp\" < DATE '{1}' + INTERVAL 1 DAY GROUP BY 1) "
      "SELECT STRFTIME(c, '%Y-%m-%d'), COUNT(*), COUNT(*) FILTER (WHERE EXISTS (SELECT 1 FROM models.events e WHERE "
      "COALESCE(e.vuid, e.user_id) = b.a AND e.event_name = 'purchase' AND e.\"timestamp\" >= DATE '{0}' AND "
      "DATE_TRUNC('week', e.\"timestamp\") = b.c)) FROM b GROUP BY 1 ORDER BY 1",
      kFrom, kTo));
  EXPECT_EQ(first_periods, by_hand);
  EXPECT_EQ(by_hand, Json::parse(R"([["2025-12-29", "2", "0"], ["2026-01-05", "1", "1"]])"));
  Json daily = {{"timeGrain", "day"}};
  auto events = compile_events_query(daily, kFrom, kTo, {}, {});
  EXPECT_EQ(rows(events->sql),
            rows("SELECT STRFTIME(CAST(\"timestamp\" AS DATE), '%Y-%m-%d'), 'All', COUNT(*) FROM models.events "
                 "WHERE CAST(\"timestamp\" AS DATE) BETWEEN DATE '2026-01-01' AND DATE '2026-01-14' GROUP BY 1 "
                 "ORDER BY 1"));
}

}  // namespace
}  // namespace tarvo_engine::mcp::query_data
