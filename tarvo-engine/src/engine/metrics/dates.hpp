// engine/metrics/dates.hpp: the calendar arithmetic of metric reports: date
// texts, trailing windows, comparison ranges, target periods and values, and
// the verdict of progress against a target.
//
//   auto d = dates::parse_date(" 2025-03-07 ");                  // 2025-03-07
//   auto p = dates::target_period_for_date(*d, "quarterly", 1, "monday");  // 2025-01-01 .. 2025-03-31
//   auto c = dates::derive_comparison_range(ComparisonMode::Mom, {"2025-03-01", "2025-03-31"}, {});
//
// Pure functions: no clock (callers pass today), no database; every error is
// a sentence for the user. Safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo_engine::metrics::dates {

using Date = std::chrono::year_month_day;

// Trims white space, then reads Y-M-D (year up to four digits, month and day
// one or two); the day must exist. "Invalid calendar date \"{}\" (expected
// YYYY-MM-DD)." names the text as received.
std::expected<Date, std::string> parse_date(std::string_view text);
std::string format_date(Date d);
unsigned days_in_month(int year, unsigned month);

struct DateRange {
  std::string from;
  std::string to;
  friend bool operator==(const DateRange&, const DateRange&) = default;
};

struct TargetPeriod {
  std::string start;
  std::string end;
  friend bool operator==(const TargetPeriod&, const TargetPeriod&) = default;
};

// The N days (clamped to 1..365) before the end, which is E minus the offset
// (a negative offset counts as 0): N + 1 dates with both ends counted.
DateRange trailing_window(Date end, std::int64_t days, std::int64_t offset);

// The share of the period elapsed at `as_of` (clamped into the period), the
// as-of day itself counted, in percent.
std::expected<double, std::string> elapsed_period_percent(const TargetPeriod& period, Date as_of);

// The weekly, monthly, quarterly or annual period holding the date; fiscal
// start month 0 reads as 1 and above 12 as 12; a week start that is not a
// day name ("sunday" .. "saturday", any case) means Monday.
std::expected<TargetPeriod, std::string> target_period_for_date(Date d, std::string_view cadence,
                                                                unsigned fiscal_start_month,
                                                                std::string_view week_start);

enum class ComparisonMode : std::uint8_t { Off, PreviousPeriod, Wow, Mom, Yoy, Custom };
// "Unsupported comparison mode \"{}\". Use off, previous_period, wow, mom, yoy, or custom."
std::expected<ComparisonMode, std::string> parse_comparison_mode(std::string_view text);
std::string_view name_of(ComparisonMode m);

// The period to compare with, none when there is nothing to compare; the
// range is checked whatever the mode.
std::expected<std::optional<DateRange>, std::string> derive_comparison_range(ComparisonMode mode,
                                                                             const DateRange& range,
                                                                             const std::optional<DateRange>& custom);

struct ScheduleValue {
  std::string_view date;
  double value = 0;
};

// A fixed target's value, or the first schedule entry whose date falls in
// the same period (entries whose date does not read are skipped).
std::optional<double> target_value_for_period(std::string_view source_type, std::optional<double> fixed,
                                              std::span<const ScheduleValue> schedule, const TargetPeriod& period,
                                              std::string_view cadence, unsigned fiscal_start_month,
                                              std::string_view week_start);

struct MetricTargetProgress {
  std::string plan_id;
  std::string cadence;
  std::string target_type;
  std::string status;
  std::string period_start;
  std::string period_end;
  std::string as_of;
  std::optional<double> actual_value;
  std::optional<double> target_value;
  std::optional<double> achievement_percent;
  double time_elapsed_percent = 0;
  std::optional<double> pace_delta_percent;
  std::optional<std::string> reason;
};

std::expected<MetricTargetProgress, std::string> evaluate_target_progress(
    std::string_view target_id, std::string_view cadence, std::string_view target_type, bool higher_is_better,
    const TargetPeriod& period, Date as_of, std::optional<double> actual, std::optional<double> target,
    std::optional<std::string> unavailable_reason);

// Each text as an SQL string literal, in order.
std::vector<std::string> sql_literal_list(std::span<const std::string> texts);

}  // namespace tarvo_engine::metrics::dates
