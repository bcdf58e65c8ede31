#include "query/time/zone.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include "query/time/calendar.hpp"

namespace tarvo_query::time {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

std::int32_t offset_minutes_at(const date::time_zone& zone, sys_seconds t) {
  auto info = zone.get_info(date::sys_seconds{t.time_since_epoch()});
  return static_cast<std::int32_t>(info.offset.count() / 60);
}

}  // namespace

std::expected<const date::time_zone*, error::QueryError> find_zone(std::string_view name) {
  auto unknown = [&] {
    return std::unexpected(error::QueryError::invalid_query(fmt::format("Unknown time zone \"{}\".", name)));
  };
  if (name.empty() || name == "localtime") return unknown();
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    // An unknown name, or a tz database that could not be read.
    return unknown();
  }
}

bool is_utc(const date::time_zone& zone) { return zone.name() == "UTC" || zone.name() == "Etc/UTC"; }

sys_seconds local_midnight_to_utc(const date::time_zone& zone, std::chrono::year_month_day day) {
  const date::local_seconds local{std::chrono::sys_days(day).time_since_epoch()};
  auto info = zone.get_info(local);
  if (info.result == date::local_info::unique) return sys_seconds{(local - info.first.offset).time_since_epoch()};
  if (info.result == date::local_info::ambiguous) {
    auto first = local - info.first.offset, second = local - info.second.offset;
    return sys_seconds{std::min(first, second).time_since_epoch()};
  }
  // Midnight was skipped (the clock went forward over it): the day starts at
  // the first minute that exists.
  for (int minute = 1; minute <= 180; ++minute) {
    auto later = local + std::chrono::minutes(minute);
    auto step = zone.get_info(later);
    if (step.result == date::local_info::unique) return sys_seconds{(later - step.first.offset).time_since_epoch()};
  }
  return sys_seconds{local.time_since_epoch()};
}

std::pair<sys_seconds, sys_seconds> utc_timestamp_bounds(std::chrono::year_month_day start,
                                                         std::chrono::year_month_day end, const date::time_zone& zone) {
  auto after = std::chrono::year_month_day{std::chrono::sys_days(end) + std::chrono::days(1)};
  return {local_midnight_to_utc(zone, start), local_midnight_to_utc(zone, after)};
}

std::vector<TzSpan> tz_spans_in_window(sys_seconds start, sys_seconds end, const date::time_zone& zone) {
  if (is_utc(zone)) return {TzSpan{start, 0}};
  std::vector<TzSpan> spans{TzSpan{start, offset_minutes_at(zone, start)}};
  sys_seconds cursor = start;
  while (cursor < end) {
    sys_seconds next = std::min(cursor + std::chrono::hours(12), end);
    const std::int32_t before = spans.back().offset_minutes;
    const std::int32_t after = offset_minutes_at(zone, next < end ? next : end - seconds(1));
    if (after != before) {
      std::int64_t low = cursor.time_since_epoch().count();
      std::int64_t high = next.time_since_epoch().count();
      while (low + 1 < high) {
        std::int64_t middle = low + (high - low) / 2;
        if (offset_minutes_at(zone, sys_seconds{seconds(middle)}) == before)
          low = middle;
        else
          high = middle;
      }
      sys_seconds change{seconds(high)};
      spans.push_back(TzSpan{change, offset_minutes_at(zone, change)});
    }
    cursor = next;
  }
  return spans;
}

std::string format_utc(sys_seconds instant) {
  auto day = std::chrono::floor<std::chrono::days>(instant);
  std::chrono::hh_mm_ss clock{instant - day};
  return fmt::format("{} {:02}:{:02}:{:02}", format_date(std::chrono::year_month_day{day}), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace tarvo_query::time
