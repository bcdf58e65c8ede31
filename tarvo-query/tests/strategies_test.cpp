#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "query/strategies/ads.hpp"
#include "query/strategies/aggregate.hpp"
#include "query/strategies/mod.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query {
namespace {

using error::QueryError;
using namespace std::chrono;
using strategies::MissingColumn;

catalog::PhysicalTable ad_table(std::vector<std::string> columns) {
  return catalog::PhysicalTable{.schema = "gold", .table = "ad_data", .columns = std::move(columns)};
}

catalog::CatalogSnapshot snapshot_of(catalog::PhysicalTable table) {
  std::map<spec::TableRef, catalog::PhysicalTable> tables;
  tables.emplace(table.table_ref(), std::move(table));
  return catalog::CatalogSnapshot(std::move(tables));
}

spec::SemanticFieldRef prop(std::string entity, std::string property) {
  return {spec::PropertyRef{std::move(entity), std::move(property)}};
}

spec::QueryMeasureV2 ads_measure(std::string aggregation, std::optional<std::string> property,
                                 std::optional<std::string> source_id = {}) {
  spec::EntityMeasure m;
  m.id = "spend";
  m.entity_id = "ads";
  m.data_type = spec::EntityDataType::Ads;
  m.aggregation = std::move(aggregation);
  m.property = std::move(property);
  m.source_id = std::move(source_id);
  return {m};
}

const time::DateRange kJanuary{year{2024} / 1 / 1, year{2024} / 1 / 31};

TEST(StrategyHelpers, ColumnExpressions) {
  const auto t = ad_table({"v_date", "v date", "v_campaign_id", "v_ad_name", "v_ad_id"});
  EXPECT_EQ(strategies::table_column_expr(t, "v_date", MissingColumn::Error).value(), "src.\"v_date\"");
  EXPECT_EQ(strategies::table_column_expr(t, "v date", MissingColumn::Error).error(),
            QueryError::invalid_query("Invalid column identifier: \"v date\""));
  EXPECT_EQ(strategies::table_column_expr(t, "x y", MissingColumn::NullDouble).value(), "CAST(NULL AS DOUBLE)");
  EXPECT_EQ(strategies::table_column_expr(t, "x", MissingColumn::NullVarchar).value(), "CAST(NULL AS VARCHAR)");
  EXPECT_EQ(strategies::table_column_expr(t, "v_spend", MissingColumn::Error).error(),
            QueryError::missing_field("Table gold.ad_data has no column \"v_spend\"."));
  struct Case {
    const char* column;
    const char* expr;
  } cases[] = {
      {"v_campaign_name", "CAST(src.\"v_campaign_id\" AS VARCHAR)"},
      {"v_ad_name", "COALESCE(CAST(src.\"v_ad_name\" AS VARCHAR), CAST(src.\"v_ad_id\" AS VARCHAR))"},
      {"v_ad_group_name", "CAST(NULL AS VARCHAR)"},
      {"v_date", "src.\"v_date\""},
      {"v_country", "CAST(NULL AS VARCHAR)"},
  };
  for (const auto& c : cases) EXPECT_EQ(strategies::hierarchy_or_column_expr(t, c.column).value(), c.expr) << c.column;
}

TEST(StrategyHelpers, PredicatesAndCtes) {
  EXPECT_EQ(strategies::escaped_source_predicate("O'Hare").value(), "src.\"source_id\" = 'O''Hare'");
  auto nul = strategies::escaped_source_predicate(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), QueryError::Kind::InvalidQuery);
  EXPECT_EQ(strategies::entity_date_range_predicate("src.\"v_date\"", kJanuary.start, kJanuary.end),
            "src.\"v_date\" >= DATE '2024-01-01' AND src.\"v_date\" < DATE '2024-02-01'");
  auto ctes = strategies::aggregate_ctes(0, 1, "SELECT 1", "SUM(__value)", {}, {}, "");
  ASSERT_EQ(ctes.size(), 2u);
  EXPECT_EQ(ctes[0], "measure_source_0 AS (\nSELECT 1\n)");
  EXPECT_EQ(ctes[1],
            "measure_0 AS (\nSELECT\n  dimension_0,\n  SUM(__value) AS value\nFROM measure_source_0\nGROUP BY "
            "dimension_0\n)");
  const std::vector<std::string> extra = {"__latest"};
  auto none = strategies::aggregate_ctes(2, 0, "S", "MAX(x)", {}, "x > 1", "_previous");
  EXPECT_EQ(none[1],
            "measure_2_previous AS (\nSELECT\n  MAX(x) AS value\nFROM measure_source_2_previous\nWHERE x > 1\n)");
  auto with_extra = strategies::aggregate_ctes(1, 2, "S", "SUM(v)", extra, {}, "");
  EXPECT_NE(with_extra[1].find("GROUP BY dimension_0, dimension_1, __latest"), std::string::npos);
}

TEST(StrategyHelpers, FiltersAndDimensionsAgainstTheEntity) {
  const std::vector<spec::QueryFilterV2> report = {
      {.id = "f_events", .field = prop("events", "country")},
      {.id = "f_ads", .field = prop("ads", "v_country")},
      {.id = "f_utm", .field = prop("marketing_touch", "utm_source")},
      {.id = "f_time", .field = {spec::TimeRef{}}},
  };
  auto kept = strategies::filters_for_entity_measure(report, "ads", spec::EntityDataType::Ads, {});
  ASSERT_TRUE(kept);
  std::vector<std::string> ids;
  for (const auto& f : *kept) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f_ads", "f_utm"}));
  const std::vector<spec::QueryFilterV2> own = {report[0]};
  EXPECT_EQ(strategies::filters_for_entity_measure({}, "ads", spec::EntityDataType::Ads, own).error(),
            QueryError::missing_field("Measure filter \"f_events\" does not belong to entity \"ads\"."));
  const std::vector<spec::QueryFilterV2> own_time = {report[3]};
  EXPECT_FALSE(strategies::filters_for_entity_measure({}, "ads", spec::EntityDataType::Ads, own_time));
  const std::vector<spec::QueryFilterV2> own_utm = {report[2]};
  EXPECT_TRUE(
      strategies::filters_for_entity_measure({}, "aggregate:seo:seo_data", spec::EntityDataType::Aggregate, own_utm));

  struct Case {
    spec::QueryDimensionV2 dimension;
    spec::EntityDataType type;
    std::optional<QueryError> error;
  } cases[] = {
      {{.id = "a", .field = {spec::AudienceRef{"aud"}}},
       spec::EntityDataType::Ads,
       QueryError::invalid_query("Ads measures cannot use an audience breakdown.")},
      {{.id = "u", .field = prop("marketing_touch", "utm_source")}, spec::EntityDataType::Ads, std::nullopt},
      {{.id = "u", .field = prop("marketing_touch", "utm_source")},
       spec::EntityDataType::Users,
       QueryError::invalid_query("UTM dimensions are not available for this measure.")},
      {{.id = "t", .field = {spec::TimeRef{}}}, spec::EntityDataType::Users, std::nullopt},
      {{.id = "c", .field = prop("events", "country"), .label = "Country"},
       spec::EntityDataType::Ads,
       QueryError::missing_field("Dimension \"Country\" belongs to entity \"events\", not \"ads\".")},
      {{.id = "c", .field = prop("events", "country")},
       spec::EntityDataType::Ads,
       QueryError::missing_field("Dimension \"country\" belongs to entity \"events\", not \"ads\".")},
  };
  for (const auto& c : cases) {
    auto m = ads_measure("sum", "v_spend");
    std::get<spec::EntityMeasure>(m.measure).data_type = c.type;
    const std::vector<spec::QueryDimensionV2> dims = {c.dimension};
    auto r = strategies::assert_dimension_compatibility(dims, m);
    if (c.error)
      EXPECT_EQ(r.error(), *c.error);
    else
      EXPECT_TRUE(r) << r.error().display();
  }
}

TEST(StrategyHelpers, DateGroupingAndNormalization) {
  spec::QueryDimensionV2 d{.id = "t", .field = {spec::TimeRef{}}};
  EXPECT_EQ(strategies::apply_date_grouping_on_time_dim("x", d).value(), "x");
  d.date_grouping = spec::DateGrouping::HourOfDay;
  EXPECT_EQ(strategies::apply_date_grouping_on_time_dim("x", d).value(),
            "printf('%02d:00', EXTRACT(HOUR FROM CAST((x) AS TIMESTAMP)))");
  d.date_grouping = spec::DateGrouping::DayOfWeek;
  EXPECT_EQ(strategies::apply_date_grouping_on_time_dim("x", d).value(), "strftime(CAST((x) AS DATE), '%A')");
  d.date_grouping = spec::DateGrouping::Month;
  EXPECT_EQ(strategies::apply_date_grouping_on_time_dim("x", d).error(),
            QueryError::invalid_query("Unsupported dateGrouping on time breakdown."));
  EXPECT_EQ(strategies::apply_dimension_normalization("x", d), "x");
  d.text_normalization = spec::TextNormalization::LowercaseTrim;
  EXPECT_EQ(strategies::apply_dimension_normalization("x", d), "LOWER(TRIM(CAST((x) AS VARCHAR)))");
}

struct AdsFixture {
  catalog::CatalogSnapshot catalog =
      snapshot_of(ad_table({"v_date", "v_spend", "v_campaign_name", "v_campaign_id", "source_id", "utm_source"}));
  std::vector<spec::QueryDimensionV2> dims = {{.id = "campaign", .field = prop("ads", "v_campaign_name")}};
  std::vector<spec::QueryFilterV2> filters;
  strategies::MeasureContext ctx() const {
    return {.catalog = catalog,
            .dimensions = dims,
            .report_filters = filters,
            .reporting_timezone = "UTC",
            .current = kJanuary};
  }
};

TEST(AdsMeasure, CompilesSourceAndMeasureCtes) {
  AdsFixture f;
  auto out = strategies::compile_ads_measure(f.ctx(), ads_measure("sum", "v_spend", "acct-1"));
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->ctes.size(), 2u);
  EXPECT_EQ(
      out->ctes[0],
      "measure_source_0 AS (\nSELECT\n"
      "  COALESCE(CAST(src.\"v_campaign_name\" AS VARCHAR), CAST(src.\"v_campaign_id\" AS VARCHAR)) AS dimension_0,\n"
      "  CAST(src.\"v_date\" AS DATE) AS __entity_date,\n"
      "  TRY_CAST((src.\"v_spend\") AS DOUBLE) AS __value\n"
      "FROM \"gold\".\"ad_data\" src\n"
      "WHERE src.\"v_date\" >= DATE '2024-01-01' AND src.\"v_date\" < DATE '2024-02-01'\n"
      "  AND src.\"source_id\" = 'acct-1'\n)");
  EXPECT_EQ(out->ctes[1],
            "measure_0 AS (\nSELECT\n  dimension_0,\n  SUM(__value) AS value\nFROM measure_source_0\nGROUP BY "
            "dimension_0\n)");
  EXPECT_EQ(out->tables, (std::vector<spec::TableRef>{{"gold", "ad_data"}}));
  EXPECT_EQ(out->resolution.kind, "ads");
  EXPECT_EQ(out->resolution.semantic_name, "v_spend");
  EXPECT_EQ(out->resolution.reporting_timezone, "UTC");
  ASSERT_EQ(out->resolution.bindings.size(), 1u);
  EXPECT_EQ(out->resolution.bindings[0].mapping_id, "duckdb:gold.ad_data");
  EXPECT_EQ(out->resolution.bindings[0].table_ref, "gold.ad_data");
  EXPECT_EQ(out->resolution.bindings[0].source_id, "acct-1");
}

TEST(AdsMeasure, Refusals) {
  AdsFixture f;
  auto missing_source = snapshot_of(ad_table({"v_date", "v_spend"}));
  auto no_date = snapshot_of(ad_table({"v_spend"}));
  struct Case {
    const char* name;
    const catalog::CatalogSnapshot* catalog;
    spec::QueryMeasureV2 measure;
    bool previous;
    QueryError error;
  } cases[] = {
      {"upper-case aggregation", &f.catalog, ads_measure("SUM", "v_spend"), false,
       QueryError::invalid_query("The Query Engine does not support ad aggregation \"SUM\".")},
      {"blank property", &f.catalog, ads_measure("sum", "   "), false,
       QueryError::invalid_query("Ad aggregation \"sum\" requires a field.")},
      {"no source column", &missing_source, ads_measure("sum", "v_spend", "s1"), false,
       QueryError::missing_field("Table gold.ad_data has no source_id column to filter source \"s1\".")},
      {"no date column", &no_date, ads_measure("SUM", "v_spend"), false,
       QueryError::missing_field("Table gold.ad_data has no column \"v_date\".")},
      {"previous without bounds", &f.catalog, ads_measure("sum", "v_spend"), true,
       QueryError::invalid_query("Previous comparison bounds are missing.")},
      {"NUL in the source id", &f.catalog, ads_measure("sum", "v_spend", std::string("a\0b", 3)), false,
       QueryError::invalid_query("A query text holds a NUL byte, which SQL text cannot carry.")},
  };
  for (const auto& c : cases) {
    strategies::MeasureContext ctx{.catalog = *c.catalog,
                                   .dimensions = f.dims,
                                   .report_filters = f.filters,
                                   .reporting_timezone = "UTC",
                                   .current = kJanuary,
                                   .previous = c.previous};
    auto out = strategies::compile_ads_measure(ctx, c.measure);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name << ": " << out.error().display();
  }
  spec::EntityMeasure users;
  users.data_type = spec::EntityDataType::Users;
  EXPECT_EQ(strategies::compile_ads_measure(f.ctx(), {users}).error(),
            QueryError::invalid_query("Expected an Ads measure."));
  auto none = strategies::compile_ads_measure(f.ctx(), ads_measure("sum", "v_spend"));
  ASSERT_TRUE(none);
  auto empty = snapshot_of(catalog::PhysicalTable{.schema = "raw", .table = "x"});
  strategies::MeasureContext ctx{.catalog = empty, .dimensions = f.dims, .current = kJanuary};
  EXPECT_EQ(strategies::compile_ads_measure(ctx, ads_measure("sum", "v_spend")).error().kind(),
            QueryError::Kind::MissingTable);
}

TEST(AdsMeasure, UtmBreakdownsMissingPropertiesAndComparison) {
  AdsFixture f;
  f.dims = {{.id = "src", .field = prop("marketing_touch", "utm_source")},
            {.id = "med", .field = prop("marketing_touch", "utm_medium")}};
  auto out = strategies::compile_ads_measure(f.ctx(), ads_measure("avg", "v_missing"));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_NE(out->ctes[0].find("NULLIF(CAST((src.\"utm_source\") AS VARCHAR), '') AS dimension_0"), std::string::npos);
  EXPECT_NE(out->ctes[0].find("NULLIF(CAST((CAST(NULL AS VARCHAR)) AS VARCHAR), '') AS dimension_1"),
            std::string::npos);
  EXPECT_NE(out->ctes[0].find("TRY_CAST((CAST(NULL AS DOUBLE)) AS DOUBLE) AS __value"), std::string::npos);
  EXPECT_NE(out->ctes[1].find("AVG(__value) AS value"), std::string::npos);

  auto ctx = f.ctx();
  ctx.comparison = time::DateRange{year{2023} / 12 / 1, year{2023} / 12 / 31};
  ctx.comparison_mode = time::Shift::PreviousPeriod;
  ctx.previous = true;
  ctx.position = 3;
  auto prev = strategies::compile_ads_measure(ctx, ads_measure("max", "v_spend"));
  ASSERT_TRUE(prev) << prev.error().display();
  EXPECT_TRUE(prev->ctes[0].starts_with("measure_source_3_previous AS ("));
  EXPECT_NE(prev->ctes[0].find("DATE '2023-12-01'"), std::string::npos);
  EXPECT_TRUE(prev->ctes[1].starts_with("measure_3_previous AS ("));
}

}  // namespace
}  // namespace tarvo_query

namespace tarvo_query {
namespace {

spec::QueryMeasureV2 aggregate_measure(std::string entity, std::optional<std::string> property) {
  spec::EntityMeasure m;
  m.id = "m";
  m.entity_id = std::move(entity);
  m.data_type = spec::EntityDataType::Aggregate;
  m.aggregation = "sum";
  m.property = std::move(property);
  return {m};
}

struct AggregateFixture {
  catalog::CatalogSnapshot catalog = [] {
    std::map<spec::TableRef, catalog::PhysicalTable> tables;
    catalog::PhysicalTable ads{.schema = "gold",
                               .table = "ad_data",
                               .columns = {"v_date", "v_clicks", "v_impressions", "v_country_code", "source_id"}};
    catalog::PhysicalTable seo{
        .schema = "gold", .table = "seo_data", .columns = {"v_date", "v_position", "v_impressions", "v_query"}};
    tables.emplace(ads.table_ref(), ads);
    tables.emplace(seo.table_ref(), seo);
    return catalog::CatalogSnapshot(std::move(tables));
  }();
  catalog::RegisteredReports registered;
  std::vector<spec::QueryDimensionV2> dims;
  std::vector<spec::QueryFilterV2> filters;
  strategies::MeasureContext ctx() const {
    return {.catalog = catalog,
            .dimensions = dims,
            .report_filters = filters,
            .reporting_timezone = "UTC",
            .current = kJanuary};
  }
};

TEST(AggregateMeasure, RatioWithAGuardedDenominator) {
  AggregateFixture f;
  f.dims = {{.id = "c", .field = prop("aggregate:ads:ad_data", "v_country_code")}};
  auto out =
      strategies::compile_aggregate_measure(f.ctx(), f.registered, aggregate_measure("aggregate:ads:ad_data", "ctr"));
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->ctes.size(), 2u);
  EXPECT_NE(out->ctes[0].find("TRY_CAST((src.\"v_clicks\") AS DOUBLE) AS __part_0,\n"
                              "  TRY_CAST((src.\"v_impressions\") AS DOUBLE) AS __part_1,\n"
                              "  CAST(src.\"v_date\" AS DATE) AS __entity_date"),
            std::string::npos)
      << out->ctes[0];
  EXPECT_NE(out->ctes[0].find("UPPER(TRIM(CAST(src.\"v_country_code\" AS VARCHAR))) AS dimension_0"), std::string::npos)
      << out->ctes[0];
  EXPECT_NE(out->ctes[1].find("CASE WHEN (SUM(__part_1)) IS NULL OR (SUM(__part_1)) = 0 THEN NULL ELSE "
                              "CAST((SUM(__part_0)) AS DOUBLE) / CAST((SUM(__part_1)) AS DOUBLE) END AS value"),
            std::string::npos)
      << out->ctes[1];
  EXPECT_EQ(out->resolution.kind, "aggregate");
  EXPECT_EQ(out->resolution.semantic_name, "Ad Data \u00b7 CTR");
  EXPECT_EQ(out->tables, (std::vector<spec::TableRef>{{"gold", "ad_data"}}));
}

TEST(AggregateMeasure, WeightedAverageSourceLabelAndMissingColumns) {
  AggregateFixture f;
  f.dims = {{.id = "s", .field = prop("aggregate:seo:seo_data", "v_source")}};
  auto out = strategies::compile_aggregate_measure(f.ctx(), f.registered,
                                                   aggregate_measure("aggregate:seo:seo_data", "v_position"));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_NE(out->ctes[0].find("'SEO Data' AS dimension_0"), std::string::npos) << out->ctes[0];
  EXPECT_NE(out->ctes[1].find("CAST((SUM(__part_0 * __part_1)) AS DOUBLE) / CAST((SUM(__part_1)) AS DOUBLE)"),
            std::string::npos);
  // A listed metric the table lacks reads NULL.
  auto clicks = strategies::compile_aggregate_measure(f.ctx(), f.registered,
                                                      aggregate_measure("aggregate:seo:seo_data", "v_clicks"));
  ASSERT_TRUE(clicks) << clicks.error().display();
  EXPECT_NE(clicks->ctes[0].find("TRY_CAST((CAST(NULL AS DOUBLE)) AS DOUBLE) AS __part_0"), std::string::npos);
}

TEST(AggregateMeasure, Refusals) {
  AggregateFixture f;
  const std::vector<spec::QueryDimensionV2> unknown_dim = {
      {.id = "x", .field = prop("aggregate:seo:seo_data", "v_nope")}};
  const std::vector<spec::QueryFilterV2> unknown_filter = {
      {.id = "f", .field = prop("aggregate:seo:seo_data", "v_date_extra")}};
  struct Case {
    const char* name;
    spec::QueryMeasureV2 measure;
    std::span<const spec::QueryDimensionV2> dims;
    std::span<const spec::QueryFilterV2> filters;
    QueryError error;
  } cases[] = {
      {"no property",
       aggregate_measure("aggregate:seo:seo_data", std::nullopt),
       {},
       {},
       QueryError::invalid_query("Aggregate Data measure requires a metric property.")},
      {"unknown metric",
       aggregate_measure("aggregate:seo:seo_data", "v_query"),
       {},
       {},
       QueryError::missing_field("SEO Data has no metric \"v_query\".")},
      {"unknown report",
       aggregate_measure("aggregate:x:y", "v"),
       {},
       {},
       QueryError::unsupported("Aggregate Data report \"aggregate:x:y\" is not registered.")},
      {"unknown dimension field",
       aggregate_measure("aggregate:seo:seo_data", "v_position"),
       unknown_dim,
       {},
       QueryError::missing_field("SEO Data has no field \"v_nope\".")},
      {"unknown filter field",
       aggregate_measure("aggregate:seo:seo_data", "v_position"),
       {},
       unknown_filter,
       QueryError::missing_field("SEO Data has no field \"v_date_extra\".")},
  };
  for (const auto& c : cases) {
    strategies::MeasureContext ctx{.catalog = f.catalog,
                                   .dimensions = c.dims,
                                   .report_filters = {},
                                   .reporting_timezone = "UTC",
                                   .current = kJanuary};
    auto measure = c.measure;
    std::get<spec::EntityMeasure>(measure.measure).filters.assign(c.filters.begin(), c.filters.end());
    auto out = strategies::compile_aggregate_measure(ctx, f.registered, measure);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name << ": " << out.error().display();
  }
  auto grouped = aggregate_measure("aggregate:seo:seo_data", "v_position");
  std::get<spec::EntityMeasure>(grouped.measure).page_group = prop("x", "y");
  EXPECT_EQ(strategies::compile_aggregate_measure(f.ctx(), f.registered, grouped).error(),
            QueryError::unsupported("SEO Group page matching is not supported yet."));
  EXPECT_EQ(strategies::compile_aggregate_measure(f.ctx(), f.registered, ads_measure("sum", "v")).error(),
            QueryError::invalid_query("Expected an Aggregate Data measure."));
  // An empty source id adds no predicate.
  auto empty_source = aggregate_measure("aggregate:ads:ad_data", "ctr");
  std::get<spec::EntityMeasure>(empty_source.measure).source_id = "";
  auto out = strategies::compile_aggregate_measure(f.ctx(), f.registered, empty_source);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ctes[0].find("source_id\" ="), std::string::npos);
}

// A follower count rolls up as its latest day: three January days of two
// accounts (b has no row on the last day) and a February row outside the range.
TEST(AggregateMeasure, LatestTakesTheDayTotalOfTheLatestDayWithRows) {
  auto conn = test::warehouse();
  const char* setup[] = {
      "CREATE SCHEMA gold",
      "CREATE TABLE gold.social_data(v_date DATE, v_account VARCHAR, v_followers BIGINT)",
      "INSERT INTO gold.social_data VALUES ('2024-01-10', 'a', 100), ('2024-01-10', 'b', 50), "
      "('2024-01-20', 'a', 120), ('2024-01-20', 'b', 55), ('2024-01-25', 'a', 130), ('2024-02-05', 'a', 999)",
  };
  for (const char* sql : setup) ASSERT_TRUE(conn.query(sql));
  catalog::PhysicalTable table{
      .schema = "gold", .table = "social_data", .columns = {"v_date", "v_account", "v_followers"}};
  using Kind = catalog::AggregateValueKind;
  catalog::RegisteredReports registered;
  registered["aggregate:social:followers"] = {
      "aggregate:social:followers",
      "Social Data",
      "social",
      "social_data",
      table,
      {{"v_date", "Date", {}, {}, {}, false, Kind::Date, {}},
       {"v_account", "Account", {}, {}, {}, false, Kind::Text, {}},
       {"v_followers", "Followers", {}, {}, {}, true, Kind::Number, catalog::AggregateRollup::Latest}}};
  const auto catalog = snapshot_of(table);
  const auto measure = aggregate_measure("aggregate:social:followers", "v_followers");
  const auto rows_of = [&](const std::vector<std::string>& ctes, const char* select) {
    auto result = conn.query(fmt::format("WITH {}\n{}", fmt::join(ctes, ",\n"), select));
    EXPECT_TRUE(result) << result.error().message();
    std::vector<std::string> rows;
    for (std::size_t r = 0; result && r < result->row_count(); ++r) {
      std::string row;
      for (std::size_t c = 0; c < result->column_count(); ++c) {
        auto cell = result->text(r, c);
        row += std::string(c ? "|" : "") + (cell && *cell ? **cell : "NULL");
      }
      rows.push_back(row);
    }
    return rows;
  };

  const strategies::MeasureContext whole{.catalog = catalog, .reporting_timezone = "UTC", .current = kJanuary};
  auto total = strategies::compile_aggregate_measure(whole, registered, measure);
  ASSERT_TRUE(total) << total.error().display();
  ASSERT_EQ(total->ctes.size(), 3u);
  EXPECT_TRUE(total->ctes[0].starts_with("measure_source_0_latest_rows AS (")) << total->ctes[0];
  EXPECT_TRUE(total->ctes[1].starts_with("measure_0_latest_rows AS (")) << total->ctes[1];
  EXPECT_EQ(total->ctes[2],
            "measure_0 AS (\nSELECT\n  arg_max(value, __entity_date) AS value\nFROM measure_0_latest_rows\n)");
  EXPECT_EQ(rows_of(total->ctes, "SELECT CAST(value AS VARCHAR) FROM measure_0"), (std::vector<std::string>{"130.0"}));

  // By account: each account's own latest day.
  const std::vector<spec::QueryDimensionV2> dims = {
      {.id = "account", .field = prop("aggregate:social:followers", "v_account")}};
  const strategies::MeasureContext by_account{
      .catalog = catalog, .dimensions = dims, .reporting_timezone = "UTC", .current = kJanuary};
  auto split = strategies::compile_aggregate_measure(by_account, registered, measure);
  ASSERT_TRUE(split) << split.error().display();
  EXPECT_EQ(rows_of(split->ctes, "SELECT dimension_0, CAST(value AS VARCHAR) FROM measure_0 ORDER BY 1"),
            (std::vector<std::string>{"a|130.0", "b|55.0"}));

  // The comparison call names its three CTEs with the period's suffix.
  const strategies::MeasureContext previous{.catalog = catalog,
                                            .reporting_timezone = "UTC",
                                            .current = kJanuary,
                                            .comparison = time::DateRange{year{2024} / 1 / 1, year{2024} / 1 / 15},
                                            .previous = true};
  auto before = strategies::compile_aggregate_measure(previous, registered, measure);
  ASSERT_TRUE(before) << before.error().display();
  ASSERT_EQ(before->ctes.size(), 3u);
  EXPECT_TRUE(before->ctes[0].starts_with("measure_source_0_previous_latest_rows AS ("));
  EXPECT_TRUE(before->ctes[1].starts_with("measure_0_previous_latest_rows AS ("));
  EXPECT_TRUE(before->ctes[2].starts_with("measure_0_previous AS ("));
  EXPECT_EQ(rows_of(before->ctes, "SELECT CAST(value AS VARCHAR) FROM measure_0_previous"),
            (std::vector<std::string>{"150.0"}));
}

}  // namespace
}  // namespace tarvo_query
