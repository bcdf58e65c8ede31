#include "query/compile/native.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/compile/formulas.hpp"
#include "query/compile/periods.hpp"
#include "query/compile/result_options.hpp"
#include "query/spec/query_spec.hpp"
#include "query/time/zone.hpp"
#include "support/query_context.hpp"
#include "support/run_sql.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query {
namespace {

using compile::CompiledQuery;
using compile::QueryContext;
using error::QueryError;
using namespace std::chrono;

// Six days of two campaigns: four in the reporting range 2024-03-01 to
// 2024-03-04 (nothing on 03-03), two in the previous period before it.
struct AdWarehouse {
  duck::Connection conn = test::warehouse({
      "CREATE SCHEMA gold",
      "CREATE TABLE gold.ad_data(v_date DATE, v_campaign_id VARCHAR, v_campaign_name VARCHAR, v_spend DOUBLE, "
      "v_clicks BIGINT, source_id VARCHAR)",
      "INSERT INTO gold.ad_data VALUES "
      "('2024-03-01', 'c1', 'Brand', 10, 5, 's1'), ('2024-03-01', 'c2', 'Search', 4, 2, 's1'), "
      "('2024-03-02', 'c1', 'Brand', 6, 3, 's1'), ('2024-03-04', 'c2', 'Search', 8, 0, 's2'), "
      "('2024-02-27', 'c1', 'Brand', 5, 1, 's1'), ('2024-02-28', 'c2', 'Search', 2, 2, 's1')",
  });
  QueryContext context(std::optional<std::uint64_t> row_limit = std::nullopt, std::string zone = "America/New_York") {
    return test::context_of(conn, row_limit, std::move(zone), sys_days(2024y / 3 / 20) + 15h);
  }
  std::vector<std::string> rows(const CompiledQuery& compiled) {
    return test::rows_of(conn, render::RenderedSql{compiled.sql, {}, {}, {}});
  }
};

constexpr const char* kSpend =
    R"({"kind": "entity", "id": "spend", "label": "Spend", "dataType": "ads", "entityId": "ads",
        "aggregation": "sum", "property": "v_spend", "format": {"unit": "currency", "targetDirection": "down"}})";
constexpr const char* kClicks =
    R"({"kind": "entity", "id": "clicks", "label": "Clicks", "dataType": "ads", "entityId": "ads",
        "aggregation": "sum", "property": "v_clicks"})";
constexpr const char* kCampaign = R"({"id": "campaign", "field": {"kind": "property", "entityId": "ads",
                                      "property": "v_campaign_name"}})";
constexpr const char* kDay = R"({"id": "day", "field": {"kind": "time", "grain": "day"}})";
constexpr const char* kWeek = R"({"id": "week", "field": {"kind": "time", "grain": "week"}})";

// A Segment report over ads from 2024-03-01 to 2024-03-04 with these keys.
spec::QuerySpecV2 segment(std::string_view keys, std::string_view config = "{}",
                          std::string_view range = R"({"start": "2024-03-01", "end": "2024-03-04"})") {
  const std::string text = fmt::format(
      R"({{"version": 2, "id": "q", "reportType": "segmentation", "config": {},
           "entities": [{{"id": "ads", "kind": "ads", "label": "Ads"}}], "timeRange": {}{}{}}})",
      config, range, keys.empty() ? "" : ", ", keys);
  auto spec = spec::read_query_spec(text);
  EXPECT_TRUE(spec) << text << "\n" << (spec ? "" : spec.error().detail());
  return spec ? std::move(*spec) : spec::QuerySpecV2{};
}

std::string measures(std::initializer_list<std::string_view> list) {
  return fmt::format(R"("measures": [{}])", fmt::join(list, ", "));
}
std::string dimensions(std::initializer_list<std::string_view> list) {
  return fmt::format(R"("dimensions": [{}])", fmt::join(list, ", "));
}
std::string keys(std::initializer_list<std::string_view> list) { return fmt::format("{}", fmt::join(list, ", ")); }

CompiledQuery compiled_ok(const spec::QuerySpecV2& spec, const QueryContext& context, bool zero_fill = false) {
  auto compiled = compile::compile_native(spec, zero_fill, context);
  EXPECT_TRUE(compiled) << compiled.error().display();
  return compiled ? std::move(*compiled) : CompiledQuery{};
}

// The rows of the Segment report with these keys over the range, sorted,
// held against those wanted; the keys, range and statement when they differ.
void expect_segment_rows(AdWarehouse& w, std::string_view keys, std::string_view range,
                         const std::vector<std::string>& want) {
  const auto compiled = compiled_ok(segment(keys, "{}", range), w.context());
  auto rows = w.rows(compiled);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, want) << keys << "\n" << range << "\n" << compiled.sql;
}

bool ends_with(const std::string& text, std::string_view tail) { return text.ends_with(tail); }

TEST(NativeCompile, OneMeasureReadsItsRelationDirectly) {
  AdWarehouse w;
  const auto spec = segment(measures({kSpend}));
  const auto compiled = compiled_ok(spec, w.context());
  EXPECT_EQ(compiled.sql,
            "WITH measure_source_0 AS (\nSELECT\n  CAST(src.\"v_date\" AS DATE) AS __entity_date,\n"
            "  TRY_CAST((src.\"v_spend\") AS DOUBLE) AS __value\nFROM \"gold\".\"ad_data\" src\n"
            "WHERE src.\"v_date\" >= DATE '2024-03-01' AND src.\"v_date\" < DATE '2024-03-05'\n),\n"
            "measure_0 AS (\nSELECT\n  SUM(__value) AS value\nFROM measure_source_0\n)\n"
            "SELECT\n  MAX(TRY_CAST((value) AS DOUBLE)) AS measure_0\nFROM measure_0");
  EXPECT_EQ(w.rows(compiled), (std::vector<std::string>{"28.0"}));
  ASSERT_EQ(compiled.columns.size(), 1u);
  EXPECT_EQ(result::write_json(compiled.columns[0]),
            R"({"key":"measure_0","label":"Spend","role":"measure","dataType":"number","measureId":"spend",)"
            R"("format":{"unit":"currency","targetDirection":"down"},"chartable":true})");
  ASSERT_EQ(compiled.resolution.size(), 1u);
  EXPECT_EQ(compiled.resolution[0].kind, "ads");
  EXPECT_EQ(compiled.tables, (std::vector<catalog::TableRef>{{"gold", "ad_data"}}));
  EXPECT_FALSE(compiled.result_row_limit);

  // With a row limit the statement asks for one row more, to tell a cut result.
  const auto limited = compiled_ok(spec, w.context(1000));
  EXPECT_TRUE(ends_with(limited.sql, "FROM measure_0\nLIMIT 1001")) << limited.sql;
  EXPECT_EQ(limited.result_row_limit, 1000u);
}

TEST(NativeCompile, NoMeasureAtAll) {
  AdWarehouse w;
  const auto seed = compiled_ok(segment(""), w.context(1000));
  EXPECT_EQ(seed.sql, "SELECT 1 AS __constant_seed");
  EXPECT_TRUE(seed.columns.empty());
  EXPECT_EQ(w.rows(seed), (std::vector<std::string>{"1"}));

  // A Date breakdown alone lists the days of the range from the spine.
  const auto days = compiled_ok(segment(dimensions({kDay})), w.context());
  EXPECT_EQ(w.rows(days), (std::vector<std::string>{
                              "2024-03-01|false|2024-03-01|2024-03-01", "2024-03-02|false|2024-03-02|2024-03-02",
                              "2024-03-03|false|2024-03-03|2024-03-03", "2024-03-04|false|2024-03-04|2024-03-04"}));
}

TEST(NativeCompile, BreakdownsMeasuresAndZeroFill) {
  AdWarehouse w;
  struct Case {
    std::string keys;
    bool zero_fill;
    std::vector<std::string> rows;
    bool ordered = false;  // by the statement, not sorted here
  } cases[] = {
      {keys({measures({kSpend}), dimensions({kCampaign})}), false, {"Brand|16.0", "Search|12.0"}},
      // Two measures meet per combination; an id with a quote stays one literal.
      {keys({measures({R"({"kind": "entity", "id": "sp'end", "dataType": "ads", "entityId": "ads",
                           "aggregation": "sum", "property": "v_spend"})",
                       kClicks}),
             dimensions({kCampaign})}),
       false,
       {"Brand|16.0|8.0", "Search|12.0|2.0"}},
      // Without zero fill a day without rows is absent; with it, it reads 0.
      {keys({measures({kSpend}), dimensions({kDay})}),
       false,
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0", "2024-03-02|false|2024-03-02|2024-03-02|6.0",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0"}},
      {keys({measures({kSpend}), dimensions({kDay})}),
       true,
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0", "2024-03-02|false|2024-03-02|2024-03-02|6.0",
        "2024-03-03|false|2024-03-03|2024-03-03|0.0", "2024-03-04|false|2024-03-04|2024-03-04|8.0"}},
      // A second breakdown is crossed with every day of the spine.
      {keys({measures({kSpend}), dimensions({kDay, kCampaign})}),
       true,
       {"2024-03-01|Brand|false|2024-03-01|2024-03-01|10.0", "2024-03-01|Search|false|2024-03-01|2024-03-01|4.0",
        "2024-03-02|Brand|false|2024-03-02|2024-03-02|6.0", "2024-03-02|Search|false|2024-03-02|2024-03-02|0.0",
        "2024-03-03|Brand|false|2024-03-03|2024-03-03|0.0", "2024-03-03|Search|false|2024-03-03|2024-03-03|0.0",
        "2024-03-04|Brand|false|2024-03-04|2024-03-04|0.0", "2024-03-04|Search|false|2024-03-04|2024-03-04|8.0"}},
      // Weeks start on Monday: 2024-03-01 (a Friday) opens a partial week.
      {keys({measures({kSpend, kClicks}), dimensions({kWeek})}),
       false,
       {"2024-02-26|true|2024-03-01|2024-03-03|20.0|10.0", "2024-03-04|true|2024-03-04|2024-03-04|8.0|0.0"}},
      {keys({measures({kSpend}), dimensions({R"({"id": "dow", "field": {"kind": "time", "grain": "day"},
                                                "dateGrouping": "day_of_week"})"})}),
       false,
       {"Monday|8.0", "Friday|14.0", "Saturday|6.0"},
       true},
  };
  for (const auto& c : cases) {
    const auto compiled = compiled_ok(segment(c.keys), w.context(), c.zero_fill);
    auto rows = w.rows(compiled);
    if (!c.ordered) std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows) << c.keys << "\n" << compiled.sql;
  }
}

TEST(NativeCompile, LongFormAndPivotText) {
  AdWarehouse w;
  const auto two =
      compiled_ok(segment(keys({measures({R"({"kind": "entity", "id": "sp'end", "dataType": "ads", "entityId": "ads",
                                   "aggregation": "sum", "property": "v_spend"})",
                                          kClicks}),
                                dimensions({kCampaign})})),
                  w.context(1000));
  EXPECT_NE(two.sql.find("combined_measures AS (\n"
                         "SELECT dimension_0, 'sp''end' AS measure_id, TRY_CAST((value) AS DOUBLE) AS measure_value "
                         "FROM measure_0\nUNION ALL\n"
                         "SELECT dimension_0, 'clicks' AS measure_id, TRY_CAST((value) AS DOUBLE) AS measure_value "
                         "FROM measure_1\n)\n"
                         "SELECT\n  dimension_0,\n"
                         "  MAX(CASE WHEN measure_id = 'sp''end' THEN measure_value END) AS measure_0,\n"
                         "  MAX(CASE WHEN measure_id = 'clicks' THEN measure_value END) AS measure_1\n"
                         "FROM combined_measures\nGROUP BY dimension_0\nORDER BY dimension_0 ASC\nLIMIT 1001"),
            std::string::npos)
      << two.sql;
  // Both measures read the one table: it is listed once.
  EXPECT_EQ(two.tables, (std::vector<catalog::TableRef>{{"gold", "ad_data"}}));
  EXPECT_EQ(two.resolution.size(), 2u);

  const auto compared = compiled_ok(
      segment(keys({measures({kSpend}), dimensions({kCampaign}), R"("compare": "previous_period")"})), w.context());
  EXPECT_NE(compared.sql.find("SELECT dimension_0, 'current' AS period, TRY_CAST((value) AS DOUBLE) AS measure_value "
                              "FROM measure_0\nUNION ALL\n"
                              "SELECT dimension_0, 'previous' AS period, TRY_CAST((value) AS DOUBLE) AS measure_value "
                              "FROM measure_0_previous\n)"),
            std::string::npos)
      << compared.sql;
  EXPECT_NE(compared.sql.find("  MAX(CASE WHEN period = 'current' THEN measure_value END) AS measure_0,\n"
                              "  MAX(CASE WHEN period = 'previous' THEN measure_value END) AS measure_0_prev\n"),
            std::string::npos)
      << compared.sql;
}

TEST(NativeCompile, ComparisonColumnsAndChange) {
  AdWarehouse w;
  const auto compiled = compiled_ok(
      segment(keys({measures({kSpend}), dimensions({kCampaign}), R"("compare": "previous_period")"})), w.context());
  // Brand 16 against 5, Search 12 against 2 (the four days before 03-01).
  EXPECT_EQ(w.rows(compiled), (std::vector<std::string>{"Brand|16.0|5.0|220.0", "Search|12.0|2.0|500.0"}));
  ASSERT_EQ(compiled.columns.size(), 4u);
  EXPECT_EQ(result::write_json(compiled.columns[2]),
            R"({"key":"measure_0_prev","label":"Spend · previous","role":"measure","dataType":"number",)"
            R"("measureId":"spend","format":{"unit":"currency","targetDirection":"down"},"comparison":"previous",)"
            R"("chartable":true})");
  EXPECT_EQ(result::write_json(compiled.columns[3]),
            R"({"key":"measure_0_change_pct","label":"Spend · Δ%","role":"measure","dataType":"number",)"
            R"("measureId":"spend","format":{"unit":"percent","decimals":2,"targetDirection":"down"},)"
            R"("percentScale":100,"comparison":"change_pct","chartable":false,)"
            R"("chartabilityReason":"Period change is table metadata, not a series."})");

  // The change divides by the size of the previous value, and has none for 0 or NULL.
  struct Case {
    const char* previous;
    const char* current;
    const char* change;
  } cases[] = {{"-50", "-25", "50.0"}, {"0", "5", "NULL"}, {"NULL", "5", "NULL"}, {"4", "1", "-75.0"}};
  for (const auto& c : cases) {
    auto sql = fmt::format("SELECT {} FROM (SELECT CAST({} AS DOUBLE) AS m, CAST({} AS DOUBLE) AS m_prev)",
                           compile::change_item("m"), c.current, c.previous);
    EXPECT_EQ(w.rows({.sql = sql}), (std::vector<std::string>{c.change})) << c.previous;
  }
}

// A column's percent scale is its format's own number (1 for a fraction, 100
// for a value already in percent), copied to its previous column; a change
// column is in percent, so its scale is 100.
TEST(NativeCompile, PercentScalesAreTheFormatsOwnNumbers) {
  AdWarehouse w;
  const std::string ctr =
      R"({"kind": "entity", "id": "ctr", "label": "CTR", "dataType": "ads", "entityId": "ads", "aggregation": "sum",
          "property": "v_clicks", "format": {"unit": "percent", "percentScale": 1}})";
  const std::string share =
      R"({"kind": "formula", "id": "share", "expression": "A / B", "format": {"unit": "percent", "percentScale": 100}})";
  const auto compiled =
      compiled_ok(segment(keys({measures({kSpend, ctr, share}), R"("compare": "previous_period")"})), w.context());
  // Each column's "percentScale" member as its JSON answer writes it.
  std::vector<std::string> scales;
  for (const auto& c : compiled.columns) {
    const auto json = nlohmann::json::parse(result::write_json(c));
    scales.push_back(c.key + "=" + (json.contains("percentScale") ? json["percentScale"].dump() : "-"));
  }
  EXPECT_EQ(scales, (std::vector<std::string>{"measure_0=-", "measure_0_prev=-", "measure_0_change_pct=100",
                                              "measure_1=1", "measure_1_prev=1", "measure_1_change_pct=100",
                                              "measure_2=100", "measure_2_prev=100", "measure_2_change_pct=100"}));
}

TEST(NativeCompile, Formulas) {
  AdWarehouse w;
  auto formula = [](std::string_view expression, std::string_view extra = "") {
    return fmt::format(R"({{"kind": "formula", "id": "f", "label": "F", "expression": "{}"{}}})", expression, extra);
  };
  struct Case {
    std::string keys;
    std::vector<std::string> rows;
  } cases[] = {
      // Cost per click: 2024-03-04's spend on no clicks divides by 0 and gives NULL.
      {keys({measures({kSpend, kClicks, formula("A / B")}), dimensions({kDay})}),
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|7.0|2.0", "2024-03-02|false|2024-03-02|2024-03-02|6.0|3.0|2.0",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0|0.0|NULL"}},
      {keys({measures({kSpend, formula("-A * 2 + 1")})}), {"28.0|-55.0"}},
      // DAYS without a Date breakdown: the four days of the range.
      {keys({measures({kSpend, formula("A / DAYS")})}), {"28.0|7.0"}},
      // With a weekly breakdown: the days of each week inside the range.
      {keys({measures({kSpend, formula("A / DAYS")}), dimensions({kWeek})}),
       {"2024-02-26|true|2024-03-01|2024-03-03|20.0|6.666666666666667",
        "2024-03-04|true|2024-03-04|2024-03-04|8.0|8.0"}},
      {keys({measures({kSpend, kClicks, formula("A + B")}), dimensions({kDay})}),
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|7.0|21.0", "2024-03-02|false|2024-03-02|2024-03-02|6.0|3.0|9.0",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0|0.0|8.0"}},
      // A formula after a formula reads it as a column.
      {keys(
           {measures({kSpend, kClicks, formula("A / B"), R"({"kind": "formula", "id": "g", "expression": "C + 1"})"})}),
       {"28.0|10.0|2.8|3.8"}},
      // With a comparison each formula gains its previous and change columns.
      {keys(
           {measures({kSpend, kClicks, formula("A / B")}), dimensions({kCampaign}), R"("compare": "previous_period")"}),
       {"Brand|16.0|5.0|220.0|8.0|1.0|700.0|2.0|5.0|-60.0", "Search|12.0|2.0|500.0|2.0|2.0|0.0|6.0|1.0|500.0"}},
      // DAYS over a weekly comparison counts the previous days per current week.
      {keys({measures({kSpend, formula("A / DAYS")}), dimensions({kWeek}), R"("compare": "previous_period")"}),
       {"2024-02-26|true|2024-03-01|2024-03-03|20.0|7.0|185.71|6.666666666666667|2.3333333333333335|185.71",
        "2024-03-04|true|2024-03-04|2024-03-04|8.0|NULL|NULL|8.0|NULL|NULL"}},
  };
  for (const auto& c : cases) {
    const auto compiled = compiled_ok(segment(c.keys), w.context(1000));
    auto rows = w.rows(compiled);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows) << c.keys << "\n" << compiled.sql;
    EXPECT_TRUE(ends_with(compiled.sql, "\nLIMIT 1001")) << compiled.sql;
  }
}

TEST(NativeCompile, FormulaText) {
  using formula::FormulaExpr;
  auto tree = formula::parse_formula("(A - B) / DAYS * 2", 2);
  ASSERT_TRUE(tree);
  const compile::DaysText days = [] { return std::expected<std::string, QueryError>("CAST(31 AS DOUBLE)"); };
  EXPECT_EQ(compile::formula_sql(*tree, false, false, days).value(),
            "(CAST((CASE WHEN (CAST(31 AS DOUBLE)) IS NULL OR (CAST(31 AS DOUBLE)) = 0 THEN NULL ELSE "
            "CAST(((CAST(measure_0 AS DOUBLE) - CAST(measure_1 AS DOUBLE))) AS DOUBLE) / "
            "CAST((CAST(31 AS DOUBLE)) AS DOUBLE) END) AS DOUBLE) * CAST(CAST(2 AS DOUBLE) AS DOUBLE))");
  auto neg = formula::parse_formula("-A", 1);
  ASSERT_TRUE(neg);
  EXPECT_EQ(compile::formula_sql(*neg, true, true, days).value(), "(-COALESCE(measure_0_prev, 0))");
  const compile::DaysText none = [] {
    return std::expected<std::string, QueryError>(std::unexpected(QueryError::invalid_query("no days")));
  };
  EXPECT_EQ(compile::formula_sql(*tree, false, false, none).error().display(), "no days");
}

// Nested divisions stay small and answer as before: A/(A/(…A)) with A = 2
// is 1 at an odd depth and 2 at an even one, and a zero divisor is NULL.
TEST(NativeCompile, NestedDivisionsWriteALongDivisorOnce) {
  const compile::DaysText days = [] { return std::expected<std::string, QueryError>("CAST(31 AS DOUBLE)"); };
  auto conn = test::warehouse();
  for (int depth : {1, 2, 16, 17}) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "A/(";
    text += "A";
    text += std::string(depth, ')');
    auto tree = formula::parse_formula(text, 1);
    ASSERT_TRUE(tree) << text;
    auto sql = compile::formula_sql(*tree, false, false, days);
    ASSERT_TRUE(sql) << text;
    EXPECT_LT(sql->size(), 400u * static_cast<std::size_t>(depth + 1)) << text;
    auto value = [&](const char* a) {
      return test::scalar(conn, fmt::format("SELECT {} FROM (SELECT CAST({} AS DOUBLE) AS measure_0)", *sql, a));
    };
    EXPECT_EQ(value("2"), depth % 2 == 0 ? "2.0" : "1.0") << text;
    EXPECT_EQ(value("0"), std::nullopt) << text;
    EXPECT_EQ(value("NULL"), std::nullopt) << text;
  }
}

TEST(NativeCompile, ResultOptions) {
  AdWarehouse w;
  const std::string base = keys({measures({kSpend, kClicks}), dimensions({kDay})});
  struct Case {
    const char* options;
    std::optional<std::uint64_t> row_limit;
    std::vector<std::string> rows;
    const char* tail;
  } cases[] = {
      // A rank alone: every breakdown ascending, the rank by the measure.
      {R"({"rankBy": "spend"})",
       std::nullopt,
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|7.0|1", "2024-03-02|false|2024-03-02|2024-03-02|6.0|3.0|3",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0|0.0|2"},
       "SELECT *, RANK() OVER (ORDER BY \"measure_0\" DESC NULLS LAST) AS result_rank FROM ordered_query_result\n"
       "ORDER BY \"dimension_0\" ASC NULLS LAST"},
      {R"({"filters": [{"id": "r", "measureId": "spend", "operator": "between", "value": [6, 10]}]})",
       1000,
       {"2024-03-02|false|2024-03-02|2024-03-02|6.0|3.0", "2024-03-04|false|2024-03-04|2024-03-04|8.0|0.0"},
       "\nLIMIT 1001"},
      {R"({"filters": [{"id": "r", "measureId": "clicks", "operator": "gt", "value": 2},
                       {"id": "s", "measureId": "spend", "operator": "is_set", "value": 99}]})",
       std::nullopt,
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|7.0", "2024-03-02|false|2024-03-02|2024-03-02|6.0|3.0"},
       ""},
      {R"({"orderBy": [{"kind": "measure", "id": "clicks", "direction": "desc"}], "limit": 2})",
       1000,
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|7.0", "2024-03-02|false|2024-03-02|2024-03-02|6.0|3.0"},
       "ORDER BY \"measure_1\" DESC NULLS LAST, \"dimension_0\" ASC NULLS LAST\nLIMIT 2"},
      {R"({"orderBy": [{"kind": "dimension", "id": "day", "direction": "desc"}], "limit": 5000})",
       1000,
       {"2024-03-04|false|2024-03-04|2024-03-04|8.0|0.0", "2024-03-02|false|2024-03-02|2024-03-02|6.0|3.0",
        "2024-03-01|false|2024-03-01|2024-03-01|14.0|7.0"},
       "ORDER BY \"dimension_0\" DESC NULLS LAST\nLIMIT 1001"},
      // A comparison sort in a result without comparisons sorts by nothing.
      {R"({"orderBy": [{"kind": "measure", "id": "spend", "direction": "asc", "comparison": "change_pct"}]})",
       std::nullopt,
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|7.0", "2024-03-02|false|2024-03-02|2024-03-02|6.0|3.0",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0|0.0"},
       "FROM ordered_query_result\nORDER BY \"dimension_0\" ASC NULLS LAST"},
  };
  for (const auto& c : cases) {
    const auto spec = segment(keys({base, fmt::format(R"("resultOptions": {})", c.options)}));
    const auto compiled = compiled_ok(spec, w.context(c.row_limit));
    EXPECT_EQ(w.rows(compiled), c.rows) << c.options << "\n" << compiled.sql;
    EXPECT_TRUE(ends_with(compiled.sql, c.tail)) << compiled.sql;
  }
  const auto ranked = compiled_ok(segment(keys({base, R"("resultOptions": {"rankBy": "clicks"})"})), w.context());
  EXPECT_EQ(result::write_json(ranked.columns.back()),
            R"({"key":"result_rank","label":"Rank","role":"measure","dataType":"number","chartable":false})");

  // Limits: the smaller of the option and one past the row limit.
  EXPECT_EQ(compile::result_limit(50, 1000), 50u);
  EXPECT_EQ(compile::result_limit(5000, 1000), 1001u);
  EXPECT_EQ(compile::result_limit(std::nullopt, 1000), 1001u);
  EXPECT_EQ(compile::result_limit(7, std::nullopt), 7u);
  EXPECT_EQ(compile::result_limit(std::nullopt, std::nullopt), std::nullopt);
}

TEST(NativeCompile, Refusals) {
  AdWarehouse w;
  const std::string formula = R"({"kind": "formula", "id": "f", "expression": "A / DAYS"})";
  struct Case {
    std::string keys;
    bool zero_fill;
    QueryError::Kind kind;
    std::string sentence;
  } cases[] = {
      {keys({measures({R"({"kind": "event", "id": "e", "entityId": "ev", "eventName": "signup",
                           "aggregation": "count"})"})}),
       false, QueryError::Kind::Unsupported,
       "Event measures can only be answered in a Segment report whose entities are all events."},
      {keys({measures({R"({"kind": "metric", "id": "m", "metricId": "revenue"})"})}), false,
       QueryError::Kind::Unsupported, "Saved Metric measures cannot be answered in Segment reports yet."},
      {keys({measures({R"({"kind": "audience", "id": "a", "audienceId": "vip", "aggregation": "count"})"})}), false,
       QueryError::Kind::Unsupported, "Audience measures cannot be answered in Segment reports yet."},
      // The first failing measure is reported, even after one that compiled.
      {keys({measures({kSpend, R"({"kind": "entity", "id": "sc", "dataType": "search_console",
                                  "entityId": "sc", "aggregation": "sum", "property": "clicks"})"})}),
       false, QueryError::Kind::Unsupported, "SearchConsole measures cannot be answered in this Segment report yet."},
      {keys({measures({R"({"kind": "entity", "id": "u", "dataType": "users", "entityId": "users",
                           "aggregation": "count"})"})}),
       false, QueryError::Kind::Unsupported, "Users measures cannot be answered in this Segment report yet."},
      // An id becomes a literal of the statement; one holding a NUL byte cannot.
      {keys({measures({kSpend, R"({"kind": "entity", "id": "a\u0000b", "dataType": "ads", "entityId": "ads",
                                  "aggregation": "sum", "property": "v_clicks"})"})}),
       false, QueryError::Kind::InvalidQuery, "A query text holds a NUL byte, which SQL text cannot carry."},
      {keys({dimensions({kCampaign})}), false, QueryError::Kind::InvalidQuery,
       "Property breakdowns and filters require an underlying data measure."},
      {keys({measures({kSpend}), dimensions({kDay, kWeek})}), true, QueryError::Kind::InvalidQuery,
       "Zero-filled periods require one Date breakdown."},
      {keys({measures({kSpend, formula}),
             dimensions(
                 {R"({"id": "dow", "field": {"kind": "time", "grain": "day"}, "dateGrouping": "day_of_week"})"})}),
       false, QueryError::Kind::InvalidQuery, "Period days need calendar periods, not Hour of Day or Day of Week."},
      {keys({measures({kSpend, formula}), dimensions({R"({"id": "h", "field": {"kind": "time", "grain": "hour"}})"})}),
       false, QueryError::Kind::InvalidQuery,
       "DAYS counts whole days, so it cannot be used with an Hour Date breakdown."},
      // Without a measure a grouped date has no rows to come from: the
      // statement would name CTEs it never defines.
      {keys({dimensions(
           {R"({"id": "dow", "field": {"kind": "time", "grain": "day"}, "dateGrouping": "day_of_week"})"})}),
       false, QueryError::Kind::InvalidQuery,
       "Hour of Day and Day of Week breakdowns require an underlying data measure."},
      {keys({dimensions(
           {kDay, R"({"id": "dow", "field": {"kind": "time", "grain": "day"}, "dateGrouping": "day_of_week"})"})}),
       false, QueryError::Kind::InvalidQuery,
       "Hour of Day and Day of Week breakdowns require an underlying data measure."},
      {keys({measures({kSpend}),
             R"("resultOptions": {"filters": [{"id": "r", "measureId": "nope", "operator": "gt", "value": 1}]})"}),
       false, QueryError::Kind::InvalidQuery,
       "Result filter measure \"nope\" is unavailable or ambiguous in this result."},
      {keys(
           {measures({kSpend}),
            R"("resultOptions": {"filters": [{"id": "r", "measureId": "spend", "operator": "between", "value": [20, 10]}]})"}),
       false, QueryError::Kind::InvalidQuery, "Result filter \"r\" requires a valid numeric value or range."},
      {keys(
           {measures({kSpend}),
            R"("resultOptions": {"filters": [{"id": "r", "measureId": "spend", "operator": "between", "value": 10}]})"}),
       false, QueryError::Kind::InvalidQuery, "Result filter \"r\" requires a valid numeric value or range."},
      {keys({measures({kSpend}),
             R"("resultOptions": {"filters": [{"id": "r", "measureId": "spend", "operator": "gt"}]})"}),
       false, QueryError::Kind::InvalidQuery, "Result filter \"r\" requires a valid numeric value or range."},
      {keys({measures({kSpend}), R"("resultOptions": {"rankBy": "clicks"})"}), false, QueryError::Kind::InvalidQuery,
       "Rank requires one available numeric measure."},
      {keys(
           {measures({kSpend}),
            R"("resultOptions": {"orderBy": [{"kind": "measure", "id": "spnd", "direction": "asc", "comparison": "change_pct"}]})"}),
       false, QueryError::Kind::InvalidQuery, "Sort Measure \"spnd\" is unavailable or ambiguous in this result."},
      {keys({measures({kSpend}),
             R"("resultOptions": {"orderBy": [{"kind": "dimension", "id": "day", "direction": "asc"}]})"}),
       false, QueryError::Kind::InvalidQuery, "Sort Dimension \"day\" is unavailable or ambiguous in this result."},
  };
  for (const auto& c : cases) {
    auto spec = segment(c.keys);
    auto compiled = compile::compile_native(spec, c.zero_fill, w.context(1000));
    ASSERT_FALSE(compiled) << c.keys << "\n" << compiled->sql;
    EXPECT_EQ(compiled.error().kind(), c.kind) << c.keys;
    EXPECT_EQ(compiled.error().display(), c.sentence) << c.keys;
  }
  auto unknown = compile::compile_native(segment(measures({kSpend})), false, w.context(1000, "Mars/Olympus"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), QueryError::invalid_query("Unknown reporting timezone \"Mars/Olympus\"."));
  // A formula named first is refused before any strategy runs.
  spec::QuerySpecV2 first_formula = segment(measures({kSpend}));
  first_formula.measures.insert(first_formula.measures.begin(),
                                spec::QueryMeasureV2{spec::FormulaMeasure{.id = "f", .expression = "1"}});
  auto refused = compile::compile_native(first_formula, false, w.context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Formulas require at least one underlying governed data measure.");
}

TEST(NativeCompile, ColumnsOfEveryBreakdownKind) {
  AdWarehouse w;
  const auto compiled = compiled_ok(
      segment(keys(
          {measures({kSpend}),
           dimensions({kDay, R"({"id": "h", "field": {"kind": "time", "grain": "day"}, "dateGrouping": "day_of_week"})",
                       kCampaign, R"({"id": "named", "label": "Campaign", "field": {"kind": "property",
                                              "entityId": "ads", "property": "v_campaign_id"}})"})})),
      w.context());
  std::vector<std::string> json;
  for (const auto& c : compiled.columns) json.push_back(result::write_json(c));
  EXPECT_EQ(json, (std::vector<std::string>{
                      R"({"key":"dimension_0","label":"Date","role":"dimension","dataType":"date","dimensionId":"day",)"
                      R"("chartable":true,"bucketCoverage":{"partialKey":"dimension_0_partial",)"
                      R"("coveredStartKey":"dimension_0_covered_start","coveredEndKey":"dimension_0_covered_end"}})",
                      R"({"key":"dimension_1","label":"Day of Week","role":"dimension","dataType":"string",)"
                      R"("dimensionId":"h","chartable":true})",
                      R"({"key":"dimension_2","label":"v_campaign_name","role":"dimension","dataType":"string",)"
                      R"("dimensionId":"campaign","chartable":true})",
                      R"({"key":"dimension_3","label":"Campaign","role":"dimension","dataType":"string",)"
                      R"("dimensionId":"named","chartable":true})",
                      R"({"key":"measure_0","label":"Spend","role":"measure","dataType":"number","measureId":"spend",)"
                      R"("format":{"unit":"currency","targetDirection":"down"},"chartable":true})",
                  }));
  EXPECT_EQ(w.rows(compiled).size(), 4u) << compiled.sql;
}

// A Segment report over ads goes from preparation to rows through the native form.
TEST(NativeCompile, PreparesAndRunsAsTheNativeForm) {
  AdWarehouse w;
  const auto spec = segment(keys({measures({kSpend}), dimensions({kDay})}), R"({"missingValuePolicy": "zero"})");
  auto prepared = bridge::prepare(spec, w.context(1000));
  ASSERT_TRUE(prepared) << prepared.error().display();
  ASSERT_TRUE(std::holds_alternative<bridge::PreparedQuery::Native>(prepared->form));
  EXPECT_EQ(prepared->compiled(), compiled_ok(spec, w.context(1000), true));
  auto run = bridge::execute(*prepared, w.conn, std::nullopt);
  ASSERT_TRUE(run) << run.error().display();
  const auto& ok = std::get<result::QueryRunSuccess>(*run);
  ASSERT_EQ(ok.rows.size(), 4u);
  EXPECT_EQ(result::compact_json(ok.rows[2]),
            R"({"dimension_0":"2024-03-03","dimension_0_partial":false,"dimension_0_covered_start":"2024-03-03",)"
            R"("dimension_0_covered_end":"2024-03-03","measure_0":0.0})");
  EXPECT_EQ(ok.resolution.size(), 1u);
  // Two compilations give the same bytes.
  EXPECT_EQ(bridge::compile(spec, w.context(1000))->sql, prepared->compiled().sql);
}

// An Aggregate Data measure reads the table registered under its report id;
// the Ads measure keeps its own, and both tables are listed once each.
TEST(NativeCompile, AggregateDataBesideAdsWithAnOverride) {
  AdWarehouse w;
  ASSERT_TRUE(w.conn.query("CREATE TABLE gold.ad_data_eu AS SELECT * FROM gold.ad_data WHERE v_campaign_id = 'c1'"));
  auto context = w.context();
  context.table_overrides.emplace("aggregate:ads:ad_data", catalog::TableRef{"gold", "ad_data_eu"});
  const auto compiled =
      compiled_ok(segment(keys({measures({kSpend, R"({"kind": "entity", "id": "eu", "dataType": "aggregate",
                                                  "entityId": "aggregate:ads:ad_data", "aggregation": "sum",
                                                  "property": "v_clicks"})"})})),
                  context);
  EXPECT_EQ(w.rows(compiled), (std::vector<std::string>{"28.0|8.0"})) << compiled.sql;
  EXPECT_EQ(compiled.tables, (std::vector<catalog::TableRef>{{"gold", "ad_data"}, {"gold", "ad_data_eu"}}));
  ASSERT_EQ(compiled.resolution.size(), 2u);
  EXPECT_EQ(compiled.resolution[1].kind, "aggregate");
  // An override that names no table is refused, never replaced by a default.
  context.table_overrides.insert_or_assign("aggregate:ads:ad_data", catalog::TableRef{"gold", "x\"; --"});
  auto missing = compile::compile_native(segment(measures({R"({"kind": "entity", "id": "eu", "dataType": "aggregate",
                            "entityId": "aggregate:ads:ad_data", "aggregation": "sum", "property": "v_clicks"})"})),
                                         false, context);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), QueryError::Kind::MissingTable);
  EXPECT_EQ(missing.error().display(), "Missing table gold.x\"; --.");
}

TEST(NativeCompile, ZeroFilledComparison) {
  AdWarehouse w;
  const auto compiled = compiled_ok(
      segment(keys({measures({kSpend}), dimensions({kDay}), R"("compare": "previous_period")"})), w.context(), true);
  // The previous period's days land on the current days four days later.
  EXPECT_EQ(w.rows(compiled), (std::vector<std::string>{"2024-03-01|false|2024-03-01|2024-03-01|14.0|0.0|NULL",
                                                        "2024-03-02|false|2024-03-02|2024-03-02|6.0|5.0|20.0",
                                                        "2024-03-03|false|2024-03-03|2024-03-03|0.0|2.0|-100.0",
                                                        "2024-03-04|false|2024-03-04|2024-03-04|8.0|0.0|NULL"}))
      << compiled.sql;
  EXPECT_NE(compiled.sql.find(", CAST(NULL AS VARCHAR) AS period, CAST(NULL AS DOUBLE) AS measure_value"),
            std::string::npos);
  EXPECT_NE(
      compiled.sql.find("COALESCE(MAX(CASE WHEN period = 'previous' THEN measure_value END), 0) AS measure_0_prev"),
      std::string::npos);
}

// Santiago's clocks skip from 00:00 to 01:00 on 2024-09-08: zero-filled hours
// of that day are its 23 real hours, each once, and the day's ads land on
// the hour it starts, 04:00 UTC, not on an instant of the day before.
TEST(NativeCompile, ZeroFilledHoursOfADayWhoseMidnightIsSkipped) {
  AdWarehouse w;
  ASSERT_TRUE(w.conn.query("INSERT INTO gold.ad_data VALUES ('2024-09-08', 'c1', 'Brand', 3, 1, 's1')"));
  constexpr const char* kHour = R"({"id": "hour", "field": {"kind": "time", "grain": "hour"}})";
  for (const char* range :
       {R"({"start": "2024-09-08", "end": "2024-09-08"})", R"({"start": "2024-09-07", "end": "2024-09-08"})"}) {
    const auto compiled = compiled_ok(segment(keys({measures({kSpend}), dimensions({kHour})}), "{}", range),
                                      w.context(std::nullopt, "America/Santiago"), true);
    auto rows = w.rows({.sql = fmt::format("SELECT dimension_0, dimension_0_covered_start, measure_0 FROM ({}) "
                                           "WHERE dimension_0 >= TIMESTAMP '2024-09-08 04:00:00' "
                                           "OR dimension_0_covered_start = DATE '2024-09-08'",
                                           compiled.sql)});
    const auto hours = w.rows({.sql = "SELECT h, DATE '2024-09-08', CASE WHEN h = TIMESTAMP '2024-09-08 04:00:00' "
                                      "THEN 3.0 ELSE 0.0 END FROM generate_series(TIMESTAMP '2024-09-08 04:00:00', "
                                      "TIMESTAMP '2024-09-09 02:00:00', INTERVAL 1 HOUR) AS t(h)"});
    ASSERT_EQ(hours.size(), 23u);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, hours) << range << "\n" << compiled.sql;
  }
}

// A year ago from February 29 is February 28 of a year without one: its
// values are the previous ones of February 29, on that day's row, in the
// previous DAYS of a formula too, and no row of February 28 appears.
TEST(NativeCompile, PreviousYearOfFebruary29) {
  AdWarehouse w;
  ASSERT_TRUE(
      w.conn.query("INSERT INTO gold.ad_data VALUES ('2024-02-29', 'c1', 'Brand', 7, 1, 's1'), "
                   "('2023-02-28', 'c1', 'Brand', 5, 1, 's1'), ('2023-03-01', 'c1', 'Brand', 1, 1, 's1')"));
  constexpr const char* kPerDay = R"({"kind": "formula", "id": "f", "expression": "A / DAYS"})";
  struct Case {
    const char* range;
    std::string keys;
    std::vector<std::string> rows;
  } cases[] = {
      {R"({"start": "2024-02-29", "end": "2024-02-29"})",
       keys({measures({kSpend}), dimensions({kDay}), R"("compare": "previous_year")"}),
       {"2024-02-29|false|2024-02-29|2024-02-29|7.0|5.0|40.0"}},
      {R"({"start": "2024-02-29", "end": "2024-03-01"})",
       keys({measures({kSpend}), dimensions({kDay}), R"("compare": "previous_year")"}),
       {"2024-02-29|false|2024-02-29|2024-02-29|7.0|5.0|40.0",
        "2024-03-01|false|2024-03-01|2024-03-01|14.0|1.0|1300.0"}},
      {R"({"start": "2024-02-29", "end": "2024-03-01"})",
       keys({measures({kSpend, kPerDay}), dimensions({kDay}), R"("compare": "previous_year")"}),
       {"2024-02-29|false|2024-02-29|2024-02-29|7.0|5.0|40.0|7.0|5.0|40.0",
        "2024-03-01|false|2024-03-01|2024-03-01|14.0|1.0|1300.0|14.0|1.0|1300.0"}},
      {R"({"start": "2024-02-29", "end": "2024-02-29"})",
       keys({measures({kSpend}), dimensions({R"({"id": "hour", "field": {"kind": "time", "grain": "hour"}})"}),
             R"("compare": "previous_year")"}),
       {"2024-02-29 05:00:00|false|2024-02-29|2024-02-29|7.0|5.0|40.0"}},
      // A range that ends on February 29 keeps February 28 on its own day.
      {R"({"start": "2024-02-28", "end": "2024-02-29"})",
       keys({measures({kSpend}), dimensions({kDay}), R"("compare": "previous_year")"}),
       {"2024-02-28|false|2024-02-28|2024-02-28|2.0|5.0|-60.0",
        "2024-02-29|false|2024-02-29|2024-02-29|7.0|NULL|NULL"}},
  };
  for (const auto& c : cases) expect_segment_rows(w, c.keys, c.range, c.rows);
}

// Lord Howe Island sets its clocks back half an hour on 2024-04-07 and
// forward half an hour on 2024-10-06: zero-filled hours are each real local
// hour of the day once, the last one, 23:00, among them; the day's ads land
// on its midnight.
TEST(NativeCompile, ZeroFilledHoursOfHalfHourClockChanges) {
  AdWarehouse w;
  ASSERT_TRUE(
      w.conn.query("INSERT INTO gold.ad_data VALUES ('2024-04-07', 'c1', 'Brand', 3, 1, 's1'), "
                   "('2024-10-06', 'c1', 'Brand', 3, 1, 's1')"));
  constexpr const char* kHour = R"({"id": "hour", "field": {"kind": "time", "grain": "hour"}})";
  struct Case {
    const char *day, *from, *to;
    std::size_t hours;
  } cases[] = {
      {"2024-04-07", "2024-04-06 13:00:00", "2024-04-07 13:30:00", 25},
      {"2024-10-06", "2024-10-05 13:30:00", "2024-10-06 13:00:00", 24},
  };
  for (const auto& c : cases) {
    const auto compiled = compiled_ok(segment(keys({measures({kSpend}), dimensions({kHour})}), "{}",
                                              fmt::format(R"({{"start": "{0}", "end": "{0}"}})", c.day)),
                                      w.context(std::nullopt, "Australia/Lord_Howe"), true);
    auto rows = w.rows({.sql = fmt::format("SELECT dimension_0, measure_0 FROM ({})", compiled.sql)});
    std::sort(rows.begin(), rows.end());
    // By hand: the instant each local hour starts, of every half hour of the day.
    const auto hours =
        w.rows({.sql = fmt::format("SELECT h, CASE WHEN h = TIMESTAMP '{0}' THEN 3.0 ELSE 0.0 END FROM (SELECT "
                                   "DISTINCT t - (l - date_trunc('hour', l)) AS h FROM (SELECT t, "
                                   "timezone('Australia/Lord_Howe', CAST(t AS TIMESTAMPTZ)) AS l FROM "
                                   "generate_series(TIMESTAMP '{0}', TIMESTAMP '{1}' - INTERVAL 1 MINUTE, "
                                   "INTERVAL 30 MINUTE) AS s(t))) ORDER BY h",
                                   c.from, c.to)});
    EXPECT_EQ(hours.size(), c.hours);
    EXPECT_EQ(rows, hours) << c.day << "\n" << compiled.sql;
  }
}

// An exact comparison window longer than the range: its days land on the
// range's days from its first one, and those past the range's length answer
// no row of a date outside it. Without a Date breakdown the whole window
// is compared.
TEST(NativeCompile, ExactComparisonWindowLongerThanTheRange) {
  AdWarehouse w;
  ASSERT_TRUE(
      w.conn.query("INSERT INTO gold.ad_data VALUES ('2024-01-01', 'c1', 'Brand', 1, 1, 's1'), "
                   "('2024-01-02', 'c1', 'Brand', 2, 1, 's1'), ('2024-01-05', 'c1', 'Brand', 5, 1, 's1'), "
                   "('2024-01-20', 'c1', 'Brand', 20, 1, 's1'), ('2024-01-31', 'c1', 'Brand', 31, 1, 's1')"));
  const std::string january = R"("comparisonTimeRange": {"start": "2024-01-01", "end": "2024-01-31"})";
  constexpr const char* kPerDay = R"({"kind": "formula", "id": "f", "expression": "A / DAYS"})";
  struct Case {
    std::string keys;
    std::vector<std::string> rows;
  } cases[] = {
      {keys({measures({kSpend}), dimensions({kDay}), R"("compare": "previous_period")", january}),
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|1.0|1300.0",
        "2024-03-02|false|2024-03-02|2024-03-02|6.0|2.0|200.0",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0|NULL|NULL"}},
      {keys({measures({kSpend}), dimensions({kDay}), R"("compare": "previous_month")", january}),
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|1.0|1300.0",
        "2024-03-02|false|2024-03-02|2024-03-02|6.0|2.0|200.0",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0|NULL|NULL"}},
      // The week of 03-04 holds one day of the range, and one of January.
      {keys({measures({kSpend, kPerDay}), dimensions({kWeek}), R"("compare": "previous_period")", january}),
       {"2024-02-26|true|2024-03-01|2024-03-03|20.0|3.0|566.67|6.666666666666667|1.0|566.67",
        "2024-03-04|true|2024-03-04|2024-03-04|8.0|NULL|NULL|8.0|NULL|NULL"}},
      {keys({measures({kSpend}), R"("compare": "previous_period")", january}), {"28.0|59.0|-52.54"}},
  };
  for (const auto& c : cases) expect_segment_rows(w, c.keys, R"({"start": "2024-03-01", "end": "2024-03-04"})", c.rows);
  // By hand: January's days from its first, as many as the range has.
  EXPECT_EQ(w.rows({.sql = "SELECT SUM(v_spend) FROM gold.ad_data WHERE v_date BETWEEN DATE '2024-01-01' AND "
                           "DATE '2024-01-01' + INTERVAL 3 DAY"}),
            (std::vector<std::string>{"3.0"}));
}

// The previous month of April 29 to May 1 is March 29 to April 1, a day
// longer than the range, and every day of it is compared: each lands the
// days from March 29 to April 29 on, in the bucket of the day it lands on.
// By month, March 31 and April 1 both land in May, the range's partial
// month; by day, April 1 lands on May 2.
TEST(NativeCompile, PreviousMonthComparesEachDayOfThatMonth) {
  constexpr const char* kMonth = R"({"id": "month", "field": {"kind": "time", "grain": "month"}})";
  AdWarehouse w;
  ASSERT_TRUE(
      w.conn.query("INSERT INTO gold.ad_data VALUES ('2024-03-29', 'c1', 'Brand', 1, 1, 's1'), "
                   "('2024-03-31', 'c1', 'Brand', 3, 1, 's1'), ('2024-04-01', 'c1', 'Brand', 100, 1, 's1'), "
                   "('2024-04-30', 'c1', 'Brand', 7, 1, 's1'), ('2024-05-01', 'c1', 'Brand', 20, 1, 's1')"));
  const std::string previous = R"("compare": "previous_month")";
  const char* range = R"({"start": "2024-04-29", "end": "2024-05-01"})";
  // By hand: the previous month's days moved on by the 31 days from March 29
  // to April 29, by the bucket they land in.
  const auto laid = [&](const char* bucket) {
    return w.rows({.sql = fmt::format("SELECT {}, SUM(v_spend) FROM gold.ad_data WHERE v_date BETWEEN DATE "
                                      "'2024-03-29' AND DATE '2024-04-01' GROUP BY 1 ORDER BY 1",
                                      bucket)});
  };
  EXPECT_EQ(laid("CAST(DATE_TRUNC('month', v_date + 31) AS DATE)"),
            (std::vector<std::string>{"2024-04-01|1.0", "2024-05-01|103.0"}));
  EXPECT_EQ(laid("v_date + 31"), (std::vector<std::string>{"2024-04-29|1.0", "2024-05-01|3.0", "2024-05-02|100.0"}));
  struct Case {
    std::string keys;
    std::vector<std::string> rows;
  } cases[] = {
      {keys({measures({kSpend}), dimensions({kMonth}), previous}),
       {"2024-04-01|true|2024-04-29|2024-04-30|7.0|1.0|600.0",
        "2024-05-01|true|2024-05-01|2024-05-01|20.0|103.0|-80.58"}},
      {keys({measures({kSpend}), dimensions({kDay}), previous}),
       {"2024-04-29|false|2024-04-29|2024-04-29|NULL|1.0|NULL", "2024-04-30|false|2024-04-30|2024-04-30|7.0|NULL|NULL",
        "2024-05-01|false|2024-05-01|2024-05-01|20.0|3.0|566.67",
        "2024-05-02|true|2024-05-02|2024-05-01|NULL|100.0|NULL"}},
      {keys({measures({kSpend}), previous}), {"27.0|104.0|-74.04"}},
  };
  for (const auto& c : cases) expect_segment_rows(w, c.keys, range, c.rows);
}

// An exact comparison window by a previous-year comparison lands its days on
// the range's days from the range's first, as any exact window does, unless
// it starts within the year before the range: then each day lands on the
// same date a year on. Either way no day of the window answers a date after
// the range.
TEST(NativeCompile, ExactComparisonWindowsOfAPreviousYearStayInTheRange) {
  constexpr const char* kWeekDay =
      R"({"id": "dow", "field": {"kind": "time", "grain": "day"}, "dateGrouping": "day_of_week"})";
  AdWarehouse w;
  ASSERT_TRUE(
      w.conn.query("INSERT INTO gold.ad_data VALUES ('2024-01-01', 'c1', 'Brand', 1, 1, 's1'), "
                   "('2024-01-02', 'c1', 'Brand', 2, 1, 's1'), ('2024-01-20', 'c1', 'Brand', 20, 1, 's1'), "
                   "('2023-02-28', 'c1', 'Brand', 1, 1, 's1'), ('2023-03-01', 'c1', 'Brand', 7, 1, 's1'), "
                   "('2023-03-02', 'c1', 'Brand', 30, 1, 's1'), ('2023-03-04', 'c1', 'Brand', 4, 1, 's1'), "
                   "('2023-03-20', 'c1', 'Brand', 50, 1, 's1')"));
  const auto window = [](const char* start, const char* end) {
    return fmt::format(R"("compare": "previous_year", "comparisonTimeRange": {{"start": "{}", "end": "{}"}})", start,
                       end);
  };
  struct Case {
    std::string keys;
    const char* range;
    std::vector<std::string> rows;
  } cases[] = {
      {keys({measures({kSpend}), dimensions({kDay}), window("2024-01-01", "2024-01-31")}),
       R"({"start": "2024-03-01", "end": "2024-03-04"})",
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|1.0|1300.0",
        "2024-03-02|false|2024-03-02|2024-03-02|6.0|2.0|200.0",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0|NULL|NULL"}},
      {keys({measures({kSpend}), dimensions({kDay}), window("2023-03-01", "2023-03-31")}),
       R"({"start": "2024-03-01", "end": "2024-03-04"})",
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|7.0|100.0",
        "2024-03-02|false|2024-03-02|2024-03-02|6.0|30.0|-80.0",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0|4.0|100.0"}},
      // The range has February 29, the window's year none: a year on, its
      // March 2 is past the range although the two have as many days.
      {keys({measures({kSpend}), dimensions({kDay}), window("2023-02-28", "2023-03-02")}),
       R"({"start": "2024-02-28", "end": "2024-03-01"})",
       {"2024-02-28|false|2024-02-28|2024-02-28|2.0|1.0|100.0",
        "2024-03-01|false|2024-03-01|2024-03-01|14.0|7.0|100.0"}},
      {keys({measures({kSpend}), window("2023-03-01", "2023-03-31")}),
       R"({"start": "2024-03-01", "end": "2024-03-04"})",
       {"28.0|91.0|-69.23"}},
      // A window that starts on a later day of the year before still lands
      // by date, its days past the year before left out.
      {keys({measures({kSpend}), dimensions({kDay}), window("2023-03-02", "2023-03-04")}),
       R"({"start": "2024-03-01", "end": "2024-03-04"})",
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|NULL|NULL",
        "2024-03-02|false|2024-03-02|2024-03-02|6.0|30.0|-80.0",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0|4.0|100.0"}},
      {keys({measures({kSpend}), dimensions({kDay}), window("2023-03-02", "2023-03-25")}),
       R"({"start": "2024-03-01", "end": "2024-03-04"})",
       {"2024-03-01|false|2024-03-01|2024-03-01|14.0|NULL|NULL",
        "2024-03-02|false|2024-03-02|2024-03-02|6.0|30.0|-80.0",
        "2024-03-04|false|2024-03-04|2024-03-04|8.0|4.0|100.0"}},
      // By week day no date falls outside the range: the window's days
      // still move a year on.
      {keys({measures({kSpend}), dimensions({kWeekDay}), window("2024-01-01", "2024-01-31")}),
       R"({"start": "2024-03-01", "end": "2024-03-04"})",
       {"Friday|14.0|NULL|NULL", "Monday|8.0|20.0|-60.0", "Saturday|6.0|NULL|NULL", "Thursday|NULL|2.0|NULL",
        "Wednesday|NULL|1.0|NULL"}},
  };
  for (const auto& c : cases) expect_segment_rows(w, c.keys, c.range, c.rows);
}

TEST(NativeCompile, SpineText) {
  const auto range = time::DateRange{2024y / 3 / 1, 2024y / 3 / 7};
  const spec::TimeRange time_range{.start = "2024-03-01", .end = "2024-03-07"};
  const spec::QueryDimensionV2 day{.id = "d", .field = {spec::TimeRef{.grain = spec::TimeGrain::Day}}};
  const spec::QueryDimensionV2 hour{.id = "h", .field = {spec::TimeRef{.grain = spec::TimeGrain::Hour}}};
  const spec::QueryDimensionV2 plan{.id = "p", .field = {spec::PropertyRef{"ads", "plan"}}};
  const std::vector<spec::QueryDimensionV2> days{day};
  const auto& utc = **time::find_zone("UTC");
  EXPECT_EQ(compile::zero_fill_spine(days, time_range, range, utc, false, false).value(),
            "SELECT DISTINCT CAST(__calendar_value AS DATE) AS dimension_0, CAST(NULL AS DOUBLE) AS measure_value\n"
            "FROM generate_series(DATE '2024-03-01', DATE '2024-03-07', INTERVAL '1 day') AS __gs(__calendar_value)");
  const std::vector<spec::QueryDimensionV2> hours{plan, hour};
  const auto hourly = compile::zero_fill_spine(hours, time_range, range, utc, true, true).value();
  ASSERT_TRUE(hourly);
  EXPECT_TRUE(hourly->starts_with("SELECT DISTINCT breakdowns.dimension_0, ")) << *hourly;
  EXPECT_TRUE(
      hourly->ends_with(", CAST(NULL AS VARCHAR) AS measure_id, CAST(NULL AS VARCHAR) AS period, "
                        "CAST(NULL AS DOUBLE) AS measure_value\n"
                        "FROM generate_series(TIMESTAMP '2024-03-01 00:00:00', TIMESTAMP '2024-03-07 23:00:00', "
                        "INTERVAL '1 hour') AS __gs(__calendar_value)\n"
                        "CROSS JOIN (SELECT DISTINCT dimension_0 FROM observed_measures) AS breakdowns"))
      << *hourly;
  const std::vector<spec::QueryDimensionV2> none{plan};
  EXPECT_EQ(compile::zero_fill_spine(none, time_range, range, utc, false, false).value(), std::nullopt);
}

// Every stage at once: comparison, zero fill, a formula with DAYS over
// Sunday weeks, rank, a result filter and a comparison sort. The statement
// runs, and compiling again gives the same bytes.
TEST(NativeCompile, EveryStageAtOnce) {
  AdWarehouse w;
  const auto spec = segment(
      keys({measures(
                {kSpend, R"({"kind": "entity", "id": "sp'end", "dataType": "ads", "entityId": "ads",
                                 "aggregation": "avg", "property": "v_spend"})",
                 R"({"kind": "formula", "id": "f", "expression": "(A - B) / DAYS", "missingValuePolicy": "zero"})"}),
            dimensions({kWeek, kCampaign}), R"("compare": "previous_period")",
            R"("resultOptions": {"rankBy": "spend", "limit": 50,
                 "orderBy": [{"kind": "measure", "id": "spend", "direction": "desc", "comparison": "change_pct"}],
                 "filters": [{"id": "r", "measureId": "spend", "operator": "between", "value": [1, 100]}]})"}),
      R"({"missingValuePolicy": "zero"})", R"({"start": "2024-03-01", "end": "2024-03-04", "startOfWeek": "sunday"})");
  const auto compiled = compiled_ok(spec, w.context(1000), true);
  std::vector<std::string> keys;
  for (const auto& c : compiled.columns) keys.push_back(c.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"dimension_0", "dimension_1", "measure_0", "measure_0_prev",
                                      "measure_0_change_pct", "measure_1", "measure_1_prev", "measure_1_change_pct",
                                      "measure_2", "measure_2_prev", "measure_2_change_pct", "result_rank"}));
  // Sunday weeks: 2024-02-25 holds 03-01 and 03-02, 2024-03-03 the rest.
  // Brand's empty second week fails the filter; the change sorts, the
  // spend ranks, and zero fill makes missing previous values 0.
  EXPECT_EQ(w.rows(compiled),
            (std::vector<std::string>{
                "2024-03-03|Search|true|2024-03-03|2024-03-04|8.0|2.0|300.0|8.0|2.0|300.0|0.0|0.0|NULL|2",
                "2024-02-25|Brand|true|2024-03-01|2024-03-02|16.0|5.0|220.0|8.0|5.0|60.0|4.0|0.0|NULL|1",
                "2024-02-25|Search|true|2024-03-01|2024-03-02|4.0|0.0|NULL|4.0|0.0|NULL|0.0|0.0|NULL|3"}))
      << compiled.sql;
  EXPECT_EQ(compile::compile_native(spec, true, w.context(1000))->sql, compiled.sql);
}

}  // namespace
}  // namespace tarvo_query
