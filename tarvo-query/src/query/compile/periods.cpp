#include "query/compile/periods.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/sql/sql_text.hpp"
#include "query/time/zone.hpp"

namespace tarvo_query::compile {
namespace {

using error::QueryError;

const spec::TimeRef* time_ref(const spec::QueryDimensionV2& d) { return std::get_if<spec::TimeRef>(&d.field.ref); }

std::string dimension_name(std::size_t j) { return sql::machine_key("dimension", j); }

std::int64_t days_in(const time::DateRange& range) { return time::days_between(range.start, range.end) + 1; }

}  // namespace

time::RangeRequest range_request(const spec::TimeRange& range) {
  return {range.preset, range.start, range.end, range.fiscal_year_start_month,
          range.start_of_week ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*range.start_of_week))
                              : std::nullopt};
}

time::Shift shift_of(spec::CompareMode mode) {
  switch (mode) {
    case spec::CompareMode::PreviousPeriod:
      return time::Shift::PreviousPeriod;
    case spec::CompareMode::PreviousMonth:
      return time::Shift::PreviousMonth;
    case spec::CompareMode::PreviousYear:
      return time::Shift::PreviousYear;
  }
  return time::Shift::PreviousPeriod;
}

// Both enumerations list the grains from hour to year.
time::Grain grain_of(spec::TimeGrain grain) { return static_cast<time::Grain>(grain); }

bool is_date_breakdown(const spec::QueryDimensionV2& dimension) { return time_ref(dimension) != nullptr; }

bool is_plain_date_breakdown(const spec::QueryDimensionV2& dimension) {
  return is_date_breakdown(dimension) && !dimension.date_grouping;
}

std::expected<std::optional<std::string>, QueryError> zero_fill_spine(
    std::span<const spec::QueryDimensionV2> breakdowns, const spec::TimeRange& time_range,
    const time::DateRange& current, const date::time_zone& zone, bool with_period, bool with_measure_id) {
  std::optional<std::size_t> date_at;
  for (std::size_t j = 0; j < breakdowns.size(); ++j) {
    if (!is_plain_date_breakdown(breakdowns[j])) continue;
    if (date_at) return std::unexpected(QueryError::invalid_query("Zero-filled periods require one Date breakdown."));
    date_at = j;
  }
  if (!date_at) return std::optional<std::string>();
  const auto grain = grain_of(time_ref(breakdowns[*date_at])->grain);
  std::string generator;
  std::expected<std::string, QueryError> bucket;
  if (grain == time::Grain::Hour) {
    // Every hour the range's days really have: 23 on the day clocks go forward, 25 when they go back.
    const auto [from, to] = time::utc_timestamp_bounds(current.start, current.end, zone);
    const auto spans = time::tz_spans_in_window(from, to, zone);
    const bool same_hours = std::all_of(spans.begin(), spans.end(), [&](const time::TzSpan& s) {
      return (s.offset_minutes - spans.front().offset_minutes) % 60 == 0;
    });
    if (same_hours) {
      generator =
          fmt::format("generate_series(TIMESTAMP '{}', TIMESTAMP '{}', INTERVAL '1 hour') AS __gs(__calendar_value)",
                      time::format_utc(from), time::format_utc(to - std::chrono::hours(1)));
    } else {
      // A change of half an hour moves where the local hours start: each
      // stretch of one offset counts its hours from its own first instant.
      std::vector<std::string> series;
      for (std::size_t i = 0; i < spans.size(); ++i) {
        const auto last = (i + 1 < spans.size() ? spans[i + 1].start : to) - std::chrono::seconds(1);
        series.push_back(fmt::format("SELECT * FROM generate_series(TIMESTAMP '{}', TIMESTAMP '{}', INTERVAL '1 hour')",
                                     time::format_utc(spans[i].start), time::format_utc(last)));
      }
      generator = fmt::format("({}) AS __gs(__calendar_value)", fmt::join(series, " UNION ALL "));
    }
    bucket = time::hour_start_sql("__calendar_value", from, to, zone);
  } else {
    generator = fmt::format("generate_series(DATE '{}', DATE '{}', INTERVAL '1 day') AS __gs(__calendar_value)",
                            time::format_date(current.start), time::format_date(current.end));
    bucket = time::bucket_date_sql("__calendar_value", grain, time::calendar_of(range_request(time_range)), current,
                                   std::nullopt, std::nullopt, false);
  }
  if (!bucket) return std::unexpected(std::move(bucket.error()));
  std::vector<std::string> items;
  std::vector<std::string> others;
  for (std::size_t j = 0; j < breakdowns.size(); ++j) {
    if (j == *date_at) {
      items.push_back(fmt::format("{} AS {}", *bucket, dimension_name(j)));
    } else {
      items.push_back(fmt::format("breakdowns.{}", dimension_name(j)));
      others.push_back(dimension_name(j));
    }
  }
  const std::string cross = others.empty()
                                ? std::string()
                                : fmt::format("\nCROSS JOIN (SELECT DISTINCT {} FROM observed_measures) AS breakdowns",
                                              fmt::join(others, ", "));
  return fmt::format("SELECT DISTINCT {}{}{}, CAST(NULL AS DOUBLE) AS measure_value\nFROM {}{}", fmt::join(items, ", "),
                     with_measure_id ? ", CAST(NULL AS VARCHAR) AS measure_id" : "",
                     with_period ? ", CAST(NULL AS VARCHAR) AS period" : "", generator, cross);
}

std::string change_expression(std::string_view column) {
  const std::string prev = fmt::format("{}_prev", column);
  return fmt::format(
      "CASE WHEN ABS({0}) IS NULL OR ABS({0}) = 0 THEN NULL ELSE (CAST({1} AS DOUBLE) - CAST({0} AS DOUBLE)) / "
      "ABS({0}) END",
      prev, column);
}

std::string change_item(std::string_view column) {
  return fmt::format("ROUND(CAST(({}) * 100.0 AS DOUBLE), 2) AS {}_change_pct", change_expression(column), column);
}

result::QueryResultColumn previous_column(const result::QueryResultColumn& column) {
  auto out = column;
  out.key = fmt::format("{}_prev", column.key);
  out.label = fmt::format("{} · previous", column.label);
  out.comparison = result::ColumnComparison::Previous;
  out.chartable = true;
  return out;
}

result::QueryResultColumn change_column(const result::QueryResultColumn& column) {
  result::QueryResultColumn out;
  out.key = fmt::format("{}_change_pct", column.key);
  out.label = fmt::format("{} · Δ%", column.label);
  out.role = result::ColumnRole::Measure;
  out.data_type = result::ColumnDataType::Number;
  out.measure_id = column.measure_id;
  spec::MeasureFormat format{.unit = spec::MeasureUnit::Percent, .decimals = 2};
  if (column.format) format.target_direction = column.format->target_direction;
  out.format = format;
  // The change is written in percent.
  out.percent_scale = 100;
  out.comparison = result::ColumnComparison::ChangePct;
  out.chartable = false;
  out.chartability_reason = "Period change is table metadata, not a series.";
  return out;
}

std::string period_days_current(const spec::TimeRange& time_range, const time::DateRange& current,
                                std::span<const spec::QueryDimensionV2> breakdowns) {
  std::vector<std::string> starts;
  std::vector<std::string> ends;
  for (std::size_t j = 0; j < breakdowns.size(); ++j) {
    if (!is_date_breakdown(breakdowns[j])) continue;
    starts.push_back(fmt::format("{}_covered_start", dimension_name(j)));
    ends.push_back(fmt::format("{}_covered_end", dimension_name(j)));
  }
  if (starts.empty()) {
    if (time::is_all_time_range(time_range.preset, current)) return "CAST(NULL AS BIGINT)";
    return fmt::format("CAST({} AS DOUBLE)", days_in(current));
  }
  const std::string s = starts.size() == 1 ? starts[0] : fmt::format("GREATEST({})", fmt::join(starts, ", "));
  const std::string e = ends.size() == 1 ? ends[0] : fmt::format("LEAST({})", fmt::join(ends, ", "));
  return fmt::format("CASE WHEN {0} < {1} THEN NULL ELSE CAST(DATE_DIFF('day', {1}, {0}) + 1 AS DOUBLE) END", e, s);
}

std::expected<std::string, QueryError> period_days_previous(const std::optional<time::DateRange>& comparison,
                                                            std::span<const spec::QueryDimensionV2> breakdowns,
                                                            const spec::TimeRange& time_range,
                                                            const time::DateRange& current, bool& needs_cte) {
  if (!comparison) return std::unexpected(QueryError::invalid_query("Previous period bounds are missing."));
  for (const auto& d : breakdowns) {
    if (!is_date_breakdown(d)) continue;
    needs_cte = true;
    return std::string("formula_period_days_previous.period_days");
  }
  if (time::is_all_time_range(time_range.preset, current)) return std::string("CAST(NULL AS BIGINT)");
  return fmt::format("CAST({} AS DOUBLE)", days_in(*comparison));
}

std::expected<PeriodDaysCte, QueryError> period_days_previous_cte(std::string_view name, std::string_view source,
                                                                  std::span<const spec::QueryDimensionV2> breakdowns,
                                                                  const spec::TimeRange& time_range,
                                                                  const time::DateRange& current,
                                                                  const time::DateRange& comparison,
                                                                  std::optional<spec::CompareMode> compare) {
  const auto calendar = time::calendar_of(range_request(time_range));
  const auto shift = compare ? std::optional<time::Shift>(shift_of(*compare)) : std::nullopt;
  std::vector<std::string> items;
  std::vector<std::string> names;
  PeriodDaysCte out;
  for (std::size_t j = 0; j < breakdowns.size(); ++j) {
    const auto* t = time_ref(breakdowns[j]);
    if (t == nullptr) continue;
    auto bucket =
        time::bucket_date_sql("__period_date", grain_of(t->grain), calendar, current, comparison, shift, true);
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    const std::string dimension = dimension_name(j);
    items.push_back(fmt::format("{} AS {}", *bucket, dimension));
    names.push_back(dimension);
    out.join_conditions.push_back(fmt::format("{}.{} = {}.{}", source, dimension, name, dimension));
  }
  out.cte = fmt::format(
      "{} AS (\nSELECT\n  {},\n  CAST(COUNT(*) AS DOUBLE) AS period_days\nFROM generate_series(DATE '{}', DATE '{}', "
      "INTERVAL '1 day') AS __gs(__period_date)\nGROUP BY {}\n)",
      name, fmt::join(items, ",\n  "), time::format_date(comparison.start), time::format_date(comparison.end),
      fmt::join(names, ", "));
  return out;
}

}  // namespace tarvo_query::compile
