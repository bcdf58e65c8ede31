#include "query/time/calendar.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include "query/time/dates.hpp"

namespace tarvo_query::time {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

error::QueryError off_calendar() {
  return error::QueryError::invalid_query("The time range reaches beyond the dates the calendar can hold.");
}

std::expected<year_month_day, error::QueryError> checked(year_month_day date) {
  if (!date.ok()) return std::unexpected(off_calendar());
  return date;
}

std::expected<year_month_day, error::QueryError> add_days(year_month_day date, std::int64_t n) {
  return checked(year_month_day{sys_days(date) + days(n)});
}

// Keeps the day of month where the target month has it, else its last day.
std::expected<year_month_day, error::QueryError> add_months(year_month_day date, int n) {
  auto shifted = date.year() / date.month() + std::chrono::months(n);
  if (!shifted.ok()) return std::unexpected(off_calendar());
  auto last = std::chrono::year_month_day_last(shifted.year(), std::chrono::month_day_last(shifted.month()));
  auto day = std::min(date.day(), last.day());
  return checked(shifted.year() / shifted.month() / day);
}

// The same day `n` years earlier; February 29 becomes February 28.
std::expected<year_month_day, error::QueryError> years_before(year_month_day date, int n) {
  auto year = date.year() - std::chrono::years(n);
  auto day = date.day();
  if (date.month() == std::chrono::February && day == std::chrono::day(29) && !year.is_leap())
    day = std::chrono::day(28);
  return checked(year / date.month() / day);
}

}  // namespace

unsigned fiscal_offset(const RangeRequest& request) {
  unsigned month = request.fiscal_year_start_month.value_or(1);
  return month >= 1 && month <= 12 ? month - 1 : 0;
}

unsigned start_of_week(const RangeRequest& request) {
  unsigned day = request.start_of_week.value_or(1);
  return day <= 6 ? day : 1;
}

year_month_day today_in(const date::time_zone& zone, std::chrono::sys_seconds now) {
  auto offset = zone.get_info(date::sys_seconds{now.time_since_epoch()}).offset;
  return year_month_day{std::chrono::floor<days>(now + offset)};
}

std::int64_t days_between(year_month_day from, year_month_day to) { return (sys_days(to) - sys_days(from)).count(); }

std::string format_date(year_month_day date) {
  int y = static_cast<int>(date.year());
  if (y < 0) return fmt::format("-{:04}-{:02}-{:02}", -y, unsigned(date.month()), unsigned(date.day()));
  return fmt::format("{:04}-{:02}-{:02}", y, unsigned(date.month()), unsigned(date.day()));
}

std::expected<DateRange, error::QueryError> resolve_time_range(const RangeRequest& request, const date::time_zone& zone,
                                                               std::chrono::sys_seconds now) {
  const year_month_day today = today_in(zone, now);
  auto range = [](std::expected<year_month_day, error::QueryError> from,
                  std::expected<year_month_day, error::QueryError> to) -> std::expected<DateRange, error::QueryError> {
    if (!from) return std::unexpected(std::move(from.error()));
    if (!to) return std::unexpected(std::move(to.error()));
    return DateRange{*from, *to};
  };

  if (request.preset == "last_week") {
    year_month_day anchor;
    if (request.end) {
      auto end = parse_iso_date(*request.end, "timeRange.end");
      if (!end) return std::unexpected(std::move(end.error()));
      anchor = *end;
    } else {
      auto yesterday = add_days(today, -1);
      if (!yesterday) return std::unexpected(std::move(yesterday.error()));
      anchor = *yesterday;
    }
    int d = static_cast<int>(std::chrono::weekday(sys_days(anchor)).c_encoding());
    int back = d - static_cast<int>(start_of_week(request));
    if (back < 0) back += 7;
    auto first = add_days(anchor, -back);
    if (!first) return std::unexpected(std::move(first.error()));
    return range(add_days(*first, -7), add_days(*first, -1));
  }

  if (!request.start || !request.end) {
    const std::string_view preset = request.preset.value_or("last_30_days");
    const auto y = today.year();
    const int f = static_cast<int>(fiscal_offset(request));
    const year_month_day month_start = y / today.month() / std::chrono::day(1);
    auto fiscal_quarter_start = [&]() -> std::expected<year_month_day, error::QueryError> {
      auto g = add_months(month_start, -f);
      if (!g) return g;
      unsigned q = (unsigned(g->month()) - 1) / 3 * 3 + 1;
      return add_months(g->year() / std::chrono::month(q) / std::chrono::day(1), f);
    };
    if (preset == "all_time") return range(years_before(today, 25), today);
    if (preset == "yesterday") return range(add_days(today, -1), add_days(today, -1));
    if (preset == "this_year") return range(checked(y / std::chrono::January / std::chrono::day(1)), today);
    if (preset == "last_year")
      return range(checked((y - std::chrono::years(1)) / std::chrono::January / std::chrono::day(1)),
                   checked((y - std::chrono::years(1)) / std::chrono::December / std::chrono::day(31)));
    if (preset == "this_month") return range(month_start, today);
    if (preset == "last_month") {
      auto first = add_months(month_start, -1);
      return range(first, add_days(month_start, -1));
    }
    if (preset == "this_quarter") return range(fiscal_quarter_start(), today);
    if (preset == "last_quarter") {
      auto start = fiscal_quarter_start();
      if (!start) return std::unexpected(std::move(start.error()));
      return range(add_months(*start, -3), add_days(*start, -1));
    }
    if (preset == "year_to_date") {
      auto g = add_months(month_start, -f);
      if (!g) return std::unexpected(std::move(g.error()));
      return range(add_months(g->year() / std::chrono::January / std::chrono::day(1), f), today);
    }
    if (preset == "last_12_months") {
      auto before = years_before(today, 1);
      if (!before) return std::unexpected(std::move(before.error()));
      return range(add_days(*before, 1), today);
    }
    if (auto n = parse_last_n_days(preset)) return range(add_days(today, -static_cast<std::int64_t>(*n - 1)), today);
    return range(add_days(today, -29), today);
  }

  auto start = parse_iso_date(*request.start, "timeRange.start");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = parse_iso_date(*request.end, "timeRange.end");
  if (!end) return std::unexpected(std::move(end.error()));
  if (sys_days(*end) < sys_days(*start))
    return std::unexpected(error::QueryError::invalid_query("The start date must be on or before the end date."));
  return DateRange{*start, *end};
}

std::expected<DateRange, error::QueryError> resolve_comparison_range(const DateRange& current, Shift shift,
                                                                     const std::optional<ExactWindow>& exact) {
  auto pair = [](std::expected<year_month_day, error::QueryError> from,
                 std::expected<year_month_day, error::QueryError> to) -> std::expected<DateRange, error::QueryError> {
    if (!from) return std::unexpected(std::move(from.error()));
    if (!to) return std::unexpected(std::move(to.error()));
    return DateRange{*from, *to};
  };
  if (exact) {
    auto start = parse_iso_date(exact->start, "comparisonTimeRange.start");
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = parse_iso_date(exact->end, "comparisonTimeRange.end");
    if (!end) return std::unexpected(std::move(end.error()));
    if (sys_days(*end) < sys_days(*start))
      return std::unexpected(
          error::QueryError::invalid_query("The exact comparison window must be a valid inclusive date range."));
    return DateRange{*start, *end};
  }
  switch (shift) {
    case Shift::PreviousPeriod: {
      auto end = add_days(current.start, -1);
      if (!end) return std::unexpected(std::move(end.error()));
      return pair(add_days(*end, -days_between(current.start, current.end)), end);
    }
    case Shift::PreviousMonth:
      return pair(add_months(current.start, -1), add_months(current.end, -1));
    case Shift::PreviousYear:
      return pair(years_before(current.start, 1), years_before(current.end, 1));
  }
  return std::unexpected(off_calendar());
}

bool is_all_time_range(std::optional<std::string_view> preset, const DateRange& range) {
  if (preset == "all_time") return true;
  auto before = years_before(range.end, 25);
  return before && *before == range.start;
}

}  // namespace tarvo_query::time
