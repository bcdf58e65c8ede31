// query/compile/periods.hpp: the time pieces of a natively compiled query:
// the calendar spine that makes empty buckets appear, the previous and
// change columns of a comparison, and the day counts of the DAYS term.
//
//   auto spine = compile::zero_fill_spine(spec.dimensions, spec.time_range, current, zone, compare, base_count != 1);
//   auto prev = compile::previous_column(spend);      // "measure_0_prev", "Spend · previous"
//   auto days = compile::period_days_current(spec.time_range, current, spec.dimensions);
//
// Pure text building over the arguments; errors are InvalidQuery values.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/error/query_error.hpp"
#include "query/result/result.hpp"
#include "query/spec/query_spec.hpp"
#include "query/time/bucket.hpp"
#include "query/time/calendar.hpp"

namespace tarvo_query::compile {

// The settings of a document's time range as the calendar code reads them.
time::RangeRequest range_request(const spec::TimeRange& range);
time::Shift shift_of(spec::CompareMode mode);
time::Grain grain_of(spec::TimeGrain grain);

// A breakdown over a time field, and one without a date grouping.
bool is_date_breakdown(const spec::QueryDimensionV2& dimension);
bool is_plain_date_breakdown(const spec::QueryDimensionV2& dimension);

// One row per bucket of the current range for the one plain Date breakdown,
// crossed with the other breakdowns' observed values (read from the CTE
// observed_measures), with a NULL value: nothing without a plain Date
// breakdown; "Zero-filled periods require one Date breakdown." with two.
// Hours are the instants each local hour of the range starts, in `zone`.
std::expected<std::optional<std::string>, error::QueryError> zero_fill_spine(
    std::span<const spec::QueryDimensionV2> breakdowns, const spec::TimeRange& time_range,
    const time::DateRange& current, const date::time_zone& zone, bool with_period, bool with_measure_id);

// The change of column c from c_prev, as a fraction: NULL for a NULL or
// zero previous value, else (c - c_prev) / |c_prev|.
std::string change_expression(std::string_view column);
// "ROUND(CAST((change) * 100.0 AS DOUBLE), 2) AS {c}_change_pct".
std::string change_item(std::string_view column);

// The comparison columns that follow a measure column.
result::QueryResultColumn previous_column(const result::QueryResultColumn& column);
result::QueryResultColumn change_column(const result::QueryResultColumn& column);

// The DAYS term of the current pass: the days of the range (NULL over all
// time) without Date breakdowns, else the days of the row's buckets inside
// the range.
std::string period_days_current(const spec::TimeRange& time_range, const time::DateRange& current,
                                std::span<const spec::QueryDimensionV2> breakdowns);

// The DAYS term of the comparison pass. With Date breakdowns it names the
// column period_days of a CTE `formula_period_days_previous` and raises
// `needs_cte`; the caller writes that CTE (`period_days_previous_cte`) under
// its own name. "Previous period bounds are missing." without a comparison.
std::expected<std::string, error::QueryError> period_days_previous(const std::optional<time::DateRange>& comparison,
                                                                   std::span<const spec::QueryDimensionV2> breakdowns,
                                                                   const spec::TimeRange& time_range,
                                                                   const time::DateRange& current, bool& needs_cte);

// The comparison days per current bucket, as the CTE `name`, and the
// conditions that join it to the CTE `source` on the Date breakdowns.
struct PeriodDaysCte {
  std::string cte;
  std::vector<std::string> join_conditions;
};
std::expected<PeriodDaysCte, error::QueryError> period_days_previous_cte(
    std::string_view name, std::string_view source, std::span<const spec::QueryDimensionV2> breakdowns,
    const spec::TimeRange& time_range, const time::DateRange& current, const time::DateRange& comparison,
    std::optional<spec::CompareMode> compare);

}  // namespace tarvo_query::compile
