// query/time/calendar.hpp: the reporting window of a query as calendar dates.
//
//   time::RangeRequest request{.preset = "last_week"};
//   auto range = time::resolve_time_range(request, *zone, now);   // 7 days, or an error
//   auto before = time::resolve_comparison_range(*range, time::Shift::PreviousPeriod, std::nullopt);
//
// The document's time range arrives as plain values (the document reader
// uses the rules of this folder, so it cannot be named here). Week days are
// numbered from Sunday 0 to Saturday 6. Arithmetic is proleptic Gregorian:
// a month step keeps the day or moves to the month's last day, and a year
// step turns February 29 into February 28. Errors are QueryError values of
// kind InvalidQuery; a step off the calendar's ends is refused, not wrapped.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "query/error/query_error.hpp"

namespace date {
class time_zone;
}

namespace tarvo_query::time {

// The settings of a document's `timeRange` that decide its dates.
struct RangeRequest {
  std::optional<std::string_view> preset;
  std::optional<std::string_view> start;
  std::optional<std::string_view> end;
  std::optional<std::uint8_t> fiscal_year_start_month;  // 1 to 12; absent is January
  std::optional<std::uint8_t> start_of_week;            // 0 Sunday to 6 Saturday; absent is Monday
};

// The fiscal offset F (0 to 11) and the start of week S of a request.
unsigned fiscal_offset(const RangeRequest& request);
unsigned start_of_week(const RangeRequest& request);

// Both dates inclusive, start never after end.
struct DateRange {
  std::chrono::year_month_day start;
  std::chrono::year_month_day end;
  friend bool operator==(const DateRange&, const DateRange&) = default;
};

// How a comparison window is laid before the current one (the document's
// `compare`, in its order).
enum class Shift : std::uint8_t { PreviousPeriod, PreviousMonth, PreviousYear };

// An exact comparison window as written.
struct ExactWindow {
  std::string_view start;
  std::string_view end;
};

// The calendar date in `zone` at the instant `now`.
std::chrono::year_month_day today_in(const date::time_zone& zone, std::chrono::sys_seconds now);

std::expected<DateRange, error::QueryError> resolve_time_range(const RangeRequest& request, const date::time_zone& zone,
                                                               std::chrono::sys_seconds now);

// An exact window wins over the shift.
std::expected<DateRange, error::QueryError> resolve_comparison_range(const DateRange& current, Shift shift,
                                                                     const std::optional<ExactWindow>& exact);

// The preset all_time, or a range whose start is the same day 25 years before its end.
bool is_all_time_range(std::optional<std::string_view> preset, const DateRange& range);

// Whole days from `from` to `to` (negative when `to` is earlier).
std::int64_t days_between(std::chrono::year_month_day from, std::chrono::year_month_day to);

// "%Y-%m-%d".
std::string format_date(std::chrono::year_month_day date);

}  // namespace tarvo_query::time
