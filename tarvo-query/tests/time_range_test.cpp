#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/time/calendar.hpp"
#include "query/time/zone.hpp"

namespace tarvo_query::time {
namespace {

using namespace std::chrono;

year_month_day ymd(std::string_view text) {
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(std::string(text).c_str(), "%d-%u-%u", &y, &m, &d);
  return year{y} / month{m} / day{d};
}

// Noon UTC of a date: the same date in every zone used here.
sys_seconds noon(std::string_view text) { return sys_days(ymd(text)) + hours(12); }

const date::time_zone& zone(std::string_view name) { return **find_zone(name); }

std::string show(const DateRange& r) { return format_date(r.start) + " " + format_date(r.end); }

TEST(TimeRange, PresetsAndCustomDates) {
  struct Case {
    const char* today;
    std::optional<std::string_view> preset, start, end;
    std::optional<std::uint8_t> fiscal, week;
    const char* range;
  } cases[] = {
      {"2024-03-15", "last_week", {}, {}, {}, {}, "2024-03-04 2024-03-10"},
      {"2024-03-18", "last_week", {}, {}, {}, {}, "2024-03-04 2024-03-10"},
      {"2024-03-19", "last_week", {}, {}, {}, {}, "2024-03-11 2024-03-17"},
      {"2024-03-19", "last_week", "2020-01-01", "2024-03-13", {}, 0, "2024-03-03 2024-03-09"},
      {"2024-01-15", "this_quarter", {}, {}, 2, {}, "2023-11-01 2024-01-15"},
      {"2024-01-15", "last_quarter", {}, {}, 2, {}, "2023-08-01 2023-10-31"},
      {"2024-01-15", "year_to_date", {}, {}, 2, {}, "2023-02-01 2024-01-15"},
      {"2024-01-15", "this_year", {}, {}, 2, {}, "2024-01-01 2024-01-15"},
      {"2024-01-15", "last_year", {}, {}, 2, {}, "2023-01-01 2023-12-31"},
      {"2024-03-15", "this_quarter", {}, {}, {}, {}, "2024-01-01 2024-03-15"},
      {"2024-03-15", "this_month", {}, {}, {}, {}, "2024-03-01 2024-03-15"},
      {"2024-03-31", "last_month", {}, {}, {}, {}, "2024-02-01 2024-02-29"},
      {"2024-03-15", "yesterday", {}, {}, {}, {}, "2024-03-14 2024-03-14"},
      {"2024-02-29", "last_12_months", {}, {}, {}, {}, "2023-03-01 2024-02-29"},
      {"2024-02-29", "all_time", {}, {}, {}, {}, "1999-02-28 2024-02-29"},
      {"2024-03-15", "last_7_days", {}, {}, {}, {}, "2024-03-09 2024-03-15"},
      {"2024-03-15", "last_1_days", {}, {}, {}, {}, "2024-03-15 2024-03-15"},
      {"2024-03-15", "last_30_days", {}, {}, {}, {}, "2024-02-15 2024-03-15"},
      {"2024-03-15", {}, {}, {}, {}, {}, "2024-02-15 2024-03-15"},
      {"2024-03-15", "last_0_days", {}, {}, {}, {}, "2024-02-15 2024-03-15"},
      {"2024-03-15", "Last_7_days", {}, {}, {}, {}, "2024-02-15 2024-03-15"},
      {"2024-03-15", "no_such_preset", {}, {}, {}, {}, "2024-02-15 2024-03-15"},
      {"2024-03-15", "last_7_days", "2024-01-01", "2024-01-02", {}, {}, "2024-01-01 2024-01-02"},
      {"2024-03-15", "last_7_days", "2024-01-01", {}, {}, {}, "2024-03-09 2024-03-15"},
  };
  for (const auto& c : cases) {
    RangeRequest request{c.preset, c.start, c.end, c.fiscal, c.week};
    auto r = resolve_time_range(request, zone("UTC"), noon(c.today));
    ASSERT_TRUE(r) << c.today << " " << c.preset.value_or("-") << ": " << r.error().message();
    EXPECT_EQ(show(*r), c.range) << c.today << " " << c.preset.value_or("-");
  }
}

TEST(TimeRange, TodayIsTheReportingZonesDate) {
  // 2024-03-15 02:00 UTC is still March 14 in New York and already March 15 in Tokyo.
  auto now = sys_days(ymd("2024-03-15")) + hours(2);
  RangeRequest request{.preset = "last_1_days"};
  EXPECT_EQ(show(*resolve_time_range(request, zone("America/New_York"), now)), "2024-03-14 2024-03-14");
  EXPECT_EQ(show(*resolve_time_range(request, zone("Asia/Tokyo"), now)), "2024-03-15 2024-03-15");
}

TEST(TimeRange, RefusesBadDates) {
  struct Case {
    std::optional<std::string_view> preset, start, end;
    const char* error;
  } cases[] = {
      {{}, "2024-13-01", "2024-12-01", "Invalid date \"2024-13-01\" for timeRange.start; expected YYYY-MM-DD."},
      {{}, "2024-01-01", "2024/12/01", "Invalid date \"2024/12/01\" for timeRange.end; expected YYYY-MM-DD."},
      {{}, "2024-02-02", "2024-02-01", "The start date must be on or before the end date."},
      {"last_week", {}, "tomorrow", "Invalid date \"tomorrow\" for timeRange.end; expected YYYY-MM-DD."},
      // A step off the calendar's first day ends with a sentence, not a wrapped date.
      {"last_week", {}, "-32767-01-01", "The time range reaches beyond the dates the calendar can hold."},
  };
  for (const auto& c : cases) {
    auto r = resolve_time_range({c.preset, c.start, c.end, {}, {}}, zone("UTC"), noon("2024-03-15"));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind(), error::QueryError::Kind::InvalidQuery);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(TimeRange, ComparisonWindows) {
  struct Case {
    const char *start, *end;
    Shift shift;
    const char* range;
  } cases[] = {
      {"2024-03-01", "2024-03-31", Shift::PreviousPeriod, "2024-01-30 2024-02-29"},
      {"2024-03-15", "2024-03-15", Shift::PreviousPeriod, "2024-03-14 2024-03-14"},
      {"2024-03-31", "2024-03-31", Shift::PreviousMonth, "2024-02-29 2024-02-29"},
      {"2024-02-29", "2024-02-29", Shift::PreviousYear, "2023-02-28 2023-02-28"},
  };
  for (const auto& c : cases) {
    auto r = resolve_comparison_range({ymd(c.start), ymd(c.end)}, c.shift, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(show(*r), c.range) << c.start;
  }
  DateRange march{ymd("2024-03-01"), ymd("2024-03-31")};
  auto exact = resolve_comparison_range(march, Shift::PreviousYear, ExactWindow{"2023-05-01", "2023-05-02"});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(show(*exact), "2023-05-01 2023-05-02");
  auto reversed = resolve_comparison_range(march, Shift::PreviousYear, ExactWindow{"2023-05-02", "2023-05-01"});
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().message(), "The exact comparison window must be a valid inclusive date range.");
  auto bad = resolve_comparison_range(march, Shift::PreviousYear, ExactWindow{"2023-05-xx", "2023-05-01"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid date \"2023-05-xx\" for comparisonTimeRange.start; expected YYYY-MM-DD.");
}

TEST(TimeRange, AllTime) {
  EXPECT_TRUE(is_all_time_range("all_time", {ymd("2024-01-01"), ymd("2024-01-02")}));
  EXPECT_TRUE(is_all_time_range(std::nullopt, {ymd("1999-03-15"), ymd("2024-03-15")}));
  EXPECT_FALSE(is_all_time_range(std::nullopt, {ymd("1999-03-16"), ymd("2024-03-15")}));
}

TEST(TimeZone, LocalMidnights) {
  struct Case {
    const char* zone;
    const char* date;
    const char* utc;
  } cases[] = {
      {"UTC", "2024-03-10", "2024-03-10 00:00:00"},
      {"America/New_York", "2024-03-10", "2024-03-10 05:00:00"},
      {"America/New_York", "2024-03-11", "2024-03-11 04:00:00"},
      {"Asia/Kolkata", "2024-01-01", "2023-12-31 18:30:00"},
      // Clocks jumped from 00:00 to 01:00 (the day starts at local 01:00).
      {"America/Santiago", "2024-09-08", "2024-09-08 04:00:00"},
      {"America/Havana", "2024-03-10", "2024-03-10 05:00:00"},
      // Clocks set back over midnight: the earlier midnight.
      {"America/Havana", "2024-11-03", "2024-11-03 04:00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_utc(local_midnight_to_utc(zone(c.zone), ymd(c.date))), c.utc) << c.zone << " " << c.date;
  auto [from, to] = utc_timestamp_bounds(ymd("2024-03-09"), ymd("2024-03-10"), zone("America/New_York"));
  EXPECT_EQ(format_utc(from), "2024-03-09 05:00:00");
  EXPECT_EQ(format_utc(to), "2024-03-11 04:00:00");
}

TEST(TimeZone, RefusesUnknownNames) {
  for (std::string_view name : {"Mars/Olympus", "", "localtime"})
    EXPECT_EQ(find_zone(name).error().message(), fmt::format("Unknown time zone \"{}\".", name));
}

TEST(TimeZone, SpansFindEachChangeToTheSecond) {
  const auto& york = zone("America/New_York");
  auto from = sys_days(ymd("2024-03-01")) + hours(5), to = sys_days(ymd("2024-04-01")) + hours(4);
  std::vector<TzSpan> two{{from, -300}, {sys_days(ymd("2024-03-10")) + hours(7), -240}};
  EXPECT_EQ(tz_spans_in_window(from, to, york), two);

  auto kolkata = tz_spans_in_window(from, to, zone("Asia/Kolkata"));
  EXPECT_EQ(kolkata, (std::vector<TzSpan>{{from, 330}}));
  EXPECT_EQ(tz_spans_in_window(from, to, zone("UTC")), (std::vector<TzSpan>{{from, 0}}));

  // A change exactly at the window's end is outside it.
  auto change = sys_days(ymd("2024-03-10")) + hours(7);
  EXPECT_EQ(tz_spans_in_window(from, change, york).size(), 1u);
  EXPECT_EQ(tz_spans_in_window(from, change + seconds(1), york).size(), 2u);

  // A year holds both changes.
  auto year = tz_spans_in_window(sys_days(ymd("2024-01-01")), sys_days(ymd("2025-01-01")), york);
  ASSERT_EQ(year.size(), 3u);
  EXPECT_EQ(format_utc(year[2].start), "2024-11-03 06:00:00");
  EXPECT_EQ(year[2].offset_minutes, -300);
}

}  // namespace
}  // namespace tarvo_query::time
