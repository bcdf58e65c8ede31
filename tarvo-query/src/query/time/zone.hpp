// query/time/zone.hpp: the reporting time zone and the UTC instants of its dates.
//
//   auto zone = time::find_zone("America/New_York");        // expected<const date::time_zone*, QueryError>
//   auto [from, to] = time::utc_timestamp_bounds(range.start, range.end, **zone);
//   auto spans = time::tz_spans_in_window(from, to, **zone);   // one per UTC offset in the window
//
// Zones come from the system's tz database through the date library, as in
// the connectors' windows. UTC date-times are whole seconds.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/error/query_error.hpp"

namespace date {
class time_zone;
}

namespace tarvo_query::time {

// The IANA zone of that name, or "Unknown time zone \"{name}\"." (InvalidQuery).
// The machine's own "localtime" link is not a zone name.
std::expected<const date::time_zone*, error::QueryError> find_zone(std::string_view name);

// Whether the zone is UTC itself, for the short cuts that skip offset look-ups.
bool is_utc(const date::time_zone& zone);

// The instant a local date starts: the earlier of two when the clock was set
// back; the first existing minute when midnight was skipped (within three
// hours, else the local time read as UTC).
std::chrono::sys_seconds local_midnight_to_utc(const date::time_zone& zone, std::chrono::year_month_day date);

// The scan of a window of dates: from the start's midnight (inclusive) to
// the midnight after the end (exclusive).
std::pair<std::chrono::sys_seconds, std::chrono::sys_seconds> utc_timestamp_bounds(std::chrono::year_month_day start,
                                                                                   std::chrono::year_month_day end,
                                                                                   const date::time_zone& zone);

// From `start` on, until the next span, the zone is `offset_minutes` ahead of UTC.
struct TzSpan {
  std::chrono::sys_seconds start;
  std::int32_t offset_minutes = 0;
  friend bool operator==(const TzSpan&, const TzSpan&) = default;
};

// The offsets of a window in time order, never empty; the first starts at
// `start`. Changes are found by 12-hour strides and bisection to the second;
// one exactly at `end` is outside the window.
std::vector<TzSpan> tz_spans_in_window(std::chrono::sys_seconds start, std::chrono::sys_seconds end,
                                       const date::time_zone& zone);

// "%Y-%m-%d %H:%M:%S".
std::string format_utc(std::chrono::sys_seconds instant);

}  // namespace tarvo_query::time
