// query/bridge/blocks.hpp: the building blocks preparation turns a document
// into plan input with: fields made plannable, filters lowered, the person
// key, retention calendars, parameter texts and result columns.
//
// All are pure functions of their arguments except `ensure_field`, which
// adds to the registry the caller owns.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/catalog/catalog.hpp"
#include "query/error/query_error.hpp"
#include "query/ir/ir.hpp"
#include "query/registry/registry.hpp"
#include "query/result/result.hpp"
#include "query/spec/filters.hpp"

namespace tarvo_query::bridge {

using Columns = std::vector<std::string>;

// Adds `field` to the dataset when it lacks it: the table's column of that
// name, else the key of its `properties` JSON, else a column DuckDB will
// report when missing; always typed Text. An absent dataset is left to the
// planner to report.
void ensure_field(registry::SemanticRegistry& registry, std::string_view dataset, const Columns& columns,
                  std::string_view field);

// One document filter as a plan filter; nothing for a filter on anything
// but a property.
std::expected<std::optional<ir::FilterExpr>, error::QueryError> lower_filter(registry::SemanticRegistry& registry,
                                                                             std::string_view dataset,
                                                                             const Columns& columns,
                                                                             const spec::QueryFilterV2& filter);
std::expected<ir::SqlParam, error::QueryError> scalar_param(const std::optional<spec::FilterValue>& value);
std::expected<std::vector<ir::SqlParam>, error::QueryError> filter_values(
    const std::optional<spec::FilterValue>& value);

// The column that keys a person in the people table: person_key, else
// vuid, else user_id. Cohorts join events to people by it.
std::string person_key_column(const Columns& columns);

// Who an event's person is, for counting people: the resolved id
// (`person_key`, else `vuid`), else the event's own `user_id`, else its
// anonymous id (`identifiers.anonymous_id`), the first of them a row holds,
// a blank read as none. Until customer identity has run, `vuid` is NULL in
// every row of the engine's own events, so that column alone would count
// nobody. The SQL over the table alias `alias`; a table with one of them
// alone keeps that column as it is, and one with none of them names
// `user_id` (DuckDB then reports it missing).
std::string person_key_sql(const catalog::PhysicalTable& table, std::string_view alias);
// Whether person_key_sql is one column of whole numbers (BIGINT, INTEGER,
// SMALLINT or TINYINT), whose values are as distinct as their texts.
bool person_key_is_integer(const catalog::PhysicalTable& table);

// The field of `dataset` that names the person of an event as above: the
// column itself when one column is the whole key, else a field added for
// the expression.
std::string person_key_field(registry::SemanticRegistry& registry, std::string_view dataset,
                             const catalog::PhysicalTable& table);

// Retention grains: day 0, week 1, month 2, quarter 3, year 4.
// Weeks start on Monday unless `week_start` (0 Sunday to 6 Saturday) says otherwise.
std::chrono::year_month_day bucket_start(std::chrono::year_month_day date, std::uint8_t grain, unsigned week_start = 1);
std::chrono::year_month_day add_grains(std::chrono::year_month_day date, std::uint8_t grain, std::uint32_t count);
struct CohortBuckets {
  std::vector<std::string> labels;
  std::chrono::year_month_day observation_end;
};
CohortBuckets cohort_buckets(std::chrono::year_month_day first, std::chrono::year_month_day last, std::uint8_t grain,
                             std::uint32_t periods, unsigned week_start = 1);

std::string timestamp_text(std::chrono::sys_seconds instant);
std::string date_text(std::chrono::year_month_day date);

result::QueryResultColumn result_column(std::string key, std::string label, result::ColumnRole role,
                                        result::ColumnDataType type);

ir::FilterExpr predicate(ir::FieldRef field, ir::FilterOp op, std::vector<ir::SqlParam> values);
// COALESCE(is_deleted, FALSE) = FALSE, as a plan filter: a NULL flag is not deleted.
ir::FilterExpr not_deleted();

error::QueryError people_table_error();

// Makes the registry's dataset `name` read `table` (a table override): a
// new dataset of its columns, with no join edges and no time column, unless
// it reads that table already.
void register_table_dataset(registry::SemanticRegistry& registry, std::string_view name,
                            const catalog::PhysicalTable& table);

}  // namespace tarvo_query::bridge
