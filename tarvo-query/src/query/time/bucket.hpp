// query/time/bucket.hpp: the SQL that counts UTC event times by the
// reporting calendar.
//
//   auto local = time::local_ts_case_sql("\"occurred_at\"", from, to, *zone);
//   auto day = time::bucket_date_sql(local, time::Grain::Week, {.week_start = 0}, range, {}, {}, false);
//
// Every operation writes SQL text from its arguments and touches no
// connection. The expressions passed in are SQL the caller already built
// and are inserted unchanged; dates and instants are written by this folder.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "query/error/query_error.hpp"
#include "query/time/calendar.hpp"

namespace date {
class time_zone;
}

namespace tarvo_query::time {

// The grains of a bucket, in the document's order (hour 0 to year 5).
enum class Grain : std::uint8_t { Hour, Day, Week, Month, Quarter, Year };

// The calendar settings of a time range that buckets follow.
struct Calendar {
  unsigned fiscal_offset = 0;  // F: the fiscal year starts F months after January
  unsigned week_start = 1;     // S: 0 Sunday to 6 Saturday
};
Calendar calendar_of(const RangeRequest& request);

// The local wall-clock timestamp of a UTC timestamp expression, with each
// offset of the window in force from its change on (rows before the window
// take the first offset, rows after it the last).
std::string local_ts_case_sql(std::string_view expr, std::chrono::sys_seconds start, std::chrono::sys_seconds end,
                              const date::time_zone& zone);

// The UTC instant at which the local hour holding a UTC timestamp
// expression begins. Hour buckets are instants: the two hours a clock set
// back repeats stay apart, and a skipped hour never appears.
std::string hour_start_sql(std::string_view expr, std::chrono::sys_seconds start, std::chrono::sys_seconds end,
                           const date::time_zone& zone);

// The UTC instant of a local wall-clock timestamp expression, with the
// window's offsets (a local time the clock repeats is the earlier instant).
std::string utc_of_local_sql(std::string_view expr, std::chrono::sys_seconds start, std::chrono::sys_seconds end,
                             const date::time_zone& zone);

// The bucket of a date or timestamp expression: a TIMESTAMP for hours (the
// local hour; `utc_of_local_sql` or `hour_start_sql` make it an instant), a
// DATE otherwise. With `previous`, the comparison period's rows are first
// moved onto the current period's buckets.
std::expected<std::string, error::QueryError> bucket_date_sql(std::string_view expr, Grain grain,
                                                              const Calendar& calendar, const DateRange& current,
                                                              const std::optional<DateRange>& comparison,
                                                              std::optional<Shift> shift, bool previous);

// Whether a bucket reaches outside the window, and the part of it inside.
struct Coverage {
  std::string partial;
  std::string covered_start;
  std::string covered_end;
};
Coverage bucket_coverage_sql(std::string_view bucket, Grain grain, std::chrono::year_month_day start,
                             std::chrono::year_month_day end);

// The position 0 to 6 of an English week-day name ("Monday") from the start
// of week (absent: Monday); any other text gives NULL.
std::string day_of_week_order_sql(std::string_view expr, std::optional<unsigned> week_start);

}  // namespace tarvo_query::time
