// query/strategies/mod.hpp: what the Ads and Aggregate Data measure
// strategies share: the call's context, their output, and the SQL pieces
// over one warehouse table seen as `src`.
//
//   strategies::MeasureContext ctx{.catalog = snapshot, .dimensions = spec.dimensions, ...};
//   auto out = strategies::compile_ads_measure(ctx, measure);   // CTEs measure_source_0, measure_0
//
// A strategy turns one entity measure into two CTEs (measure_source_{i}: the
// filtered rows with dimension_0 … and the value columns; measure_{i}: one
// row per breakdown with the column `value`), with "_previous" after the
// names for the comparison period, plus how the measure was resolved. Every
// helper builds SQL text from its arguments, touches no connection, and
// fails only with a QueryError.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/catalog/catalog.hpp"
#include "query/error/query_error.hpp"
#include "query/result/result.hpp"
#include "query/spec/filters.hpp"
#include "query/spec/measures.hpp"
#include "query/spec/query_spec.hpp"
#include "query/time/bucket.hpp"
#include "query/time/calendar.hpp"

namespace tarvo_query::strategies {

// The arguments every strategy call shares.
struct MeasureContext {
  const catalog::CatalogSnapshot& catalog;
  // The table the semantic registry gives the measure's dataset, if any.
  std::optional<spec::TableRef> registered_table;
  std::span<const spec::QueryDimensionV2> dimensions;
  std::span<const spec::QueryFilterV2> report_filters;
  time::Calendar calendar;
  std::string reporting_timezone;
  time::DateRange current;
  std::optional<time::DateRange> comparison;
  std::optional<time::Shift> comparison_mode;
  std::size_t position = 0;  // the measure's place in the query's measures
  bool previous = false;     // the comparison period's call
};

struct MeasureStrategyOutput {
  std::vector<std::string> ctes;  // "name AS (\n…\n)", in the order to write them
  result::ResolutionEntry resolution;
  std::vector<spec::TableRef> tables;  // the one table read
};

// What a missing column reads as.
enum class MissingColumn : std::uint8_t { Error, NullDouble, NullVarchar };

// src."column" for a column the table has (its name a valid identifier);
// for one it lacks, "Table {}.{} has no column \"{}\"." or a typed NULL.
std::expected<std::string, error::QueryError> table_column_expr(const catalog::PhysicalTable& table,
                                                                std::string_view column, MissingColumn missing);
// The number a measure adds up from a column's SQL `expr`: a DECIMAL column
// as it is kept, so that its sums are exact (amounts of money are), any
// other as "TRY_CAST(({}) AS DOUBLE)".
std::string measure_number_sql(const catalog::PhysicalTable& table, std::string_view column, std::string_view expr);
// An ad name column (v_ad_name, v_campaign_name, v_ad_group_name) falling
// back to its id column; any other column as `table_column_expr` with NULL.
std::expected<std::string, error::QueryError> hierarchy_or_column_expr(const catalog::PhysicalTable& table,
                                                                       std::string_view column);
// src."source_id" = '…'; a source id holding a NUL byte is refused.
std::expected<std::string, error::QueryError> escaped_source_predicate(std::string_view source_id);
// {expr} >= DATE 'first' AND {expr} < DATE 'day after last'.
std::string entity_date_range_predicate(std::string_view column_expr, std::chrono::year_month_day first_day,
                                        std::chrono::year_month_day last_day);

bool is_marketing_touch_property(std::string_view name);
bool is_marketing_touch_field(const spec::SemanticFieldRef& field);
bool supports_property_for_measure(std::string_view entity_id, spec::EntityDataType data_type,
                                   const spec::SemanticFieldRef& field);
// "Users", "Groups", "Ads", "SearchConsole", "Aggregate".
std::string_view display_name(spec::EntityDataType data_type);

// The report's filters that apply to the measure, then the measure's own;
// a measure filter of another entity fails.
std::expected<std::vector<spec::QueryFilterV2>, error::QueryError> filters_for_entity_measure(
    std::span<const spec::QueryFilterV2> report_filters, std::string_view entity_id, spec::EntityDataType data_type,
    std::span<const spec::QueryFilterV2> measure_filters);
std::expected<void, error::QueryError> assert_dimension_compatibility(
    std::span<const spec::QueryDimensionV2> dimensions, const spec::QueryMeasureV2& measure);

std::expected<std::string, error::QueryError> project_daily_time_dimension(std::string_view date_expr,
                                                                           const spec::QueryDimensionV2& dimension,
                                                                           const MeasureContext& ctx);
std::expected<std::string, error::QueryError> apply_date_grouping_on_time_dim(std::string expr,
                                                                              const spec::QueryDimensionV2& dimension);
std::string apply_dimension_normalization(std::string expr, const spec::QueryDimensionV2& dimension);

// measure_source_{i}{suffix} over the source SQL, and measure_{i}{suffix}
// selecting the group columns and `aggregate_expr AS value`.
std::vector<std::string> aggregate_ctes(std::size_t i, std::size_t dimension_count, std::string_view source_sql,
                                        std::string_view aggregate_expr,
                                        std::span<const std::string> extra_group_columns, std::string_view where,
                                        std::string_view suffix);

// The resolution entry of a strategy: one binding to duckdb:{schema}.{table}.
result::ResolutionEntry strategy_resolution(const spec::EntityMeasure& measure, std::string kind,
                                            std::string semantic_name, const spec::TableRef& table,
                                            const MeasureContext& ctx);

}  // namespace tarvo_query::strategies
