// Mixpanel's profiles are read through its Query Profiles API, a POST whose
// form body carries the session and page; events of the cursor's second
// land once when their day is read again, events sent days late are read
// by the next sync, and events are told apart by their name, user, time
// and insert id together, as Mixpanel tells them.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"

namespace {

nlohmann::ordered_json settings() { return {{"project_id", "1234567"}, {"start_date", builtin::days_ago(14)}}; }

// The ids of the events the export served in a sync.
std::vector<std::string> exported(const tarvo_testkit::SyncReport& run) {
  std::vector<std::string> served;
  for (const auto& call : run.calls) {
    if (call.endpoint == std::optional<std::string>("export"))
      served.insert(served.end(), call.served.begin(), call.served.end());
  }
  return served;
}

TEST(BuiltinMixpanel, ProfilesAreQueriedPageByPageWithTheSession) {
  auto test = builtin::test("mixpanel", settings());
  test.streams = std::vector<std::string>{"users"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("mixpanel", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"users", 3}}));
  EXPECT_TRUE(result->runs[0].empty_columns.empty()) << testing::PrintToString(result->runs[0].empty_columns);
  std::vector<std::string> asked;
  for (const auto& call : result->runs[0].calls) {
    if (call.endpoint == std::optional<std::string>("engage")) asked.push_back(call.method + " " + call.path);
  }
  ASSERT_FALSE(asked.empty());
  for (const auto& a : asked) EXPECT_EQ(a, "POST /api/query/engage");
  auto pages = builtin::sent(result->runs[0].calls, "engage");
  for (std::size_t i = 1; i < pages.size(); ++i) {
    EXPECT_TRUE(builtin::param(pages[i], "session_id")) << "page " << i;
    EXPECT_EQ(builtin::param(pages[i], "page"), std::to_string(i)) << "page " << i;
  }
}

TEST(BuiltinMixpanel, AnEventInTheCursorsSecondLandsOnce) {
  auto test = builtin::test("mixpanel", settings());
  test.streams = std::vector<std::string>{"events"};
  test.again_after = "same_second";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("mixpanel", *result);
  ASSERT_EQ(result->runs.size(), 2u);
  // ev_1 is older than the start date.
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"events", 4}}));
  EXPECT_TRUE(result->runs[0].empty_columns.empty()) << testing::PrintToString(result->runs[0].empty_columns);
  // ev_4 and ev_6 share their second; ev_4 comes again and is no new row.
  EXPECT_EQ(result->runs[1].rows_by_stream, (builtin::Rows{{"events", 5}}));
}

// Mixpanel takes two events for one only when their name, user, time and
// insert id are all the same, and its export holds every event as sent:
// two events that share an insert id but not their name, user and time are
// two rows, sync after sync, and a day read again lands each of them once.
TEST(BuiltinMixpanel, EventsSharingOnlyAnInsertIdAreRowsOfTheirOwn) {
  auto test = builtin::test("mixpanel", settings());
  test.streams = std::vector<std::string>{"events"};
  test.again_after = "new_events";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("mixpanel", *result);
  ASSERT_EQ(result->runs.size(), 2u);
  // ev_2, ev_3, ev_7 (ev_3's insert id, another name, user and time) and
  // ev_4; ev_1 is older than the start date.
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"events", 4}}));
  const auto served = exported(result->runs[1]);
  // Both events of the shared insert id come again with the new one.
  EXPECT_NE(std::find(served.begin(), served.end(), "ev_3"), served.end()) << testing::PrintToString(served);
  EXPECT_NE(std::find(served.begin(), served.end(), "ev_7"), served.end()) << testing::PrintToString(served);
  EXPECT_EQ(result->runs[1].rows_by_stream, (builtin::Rows{{"events", 5}}));
}

// The SDKs keep events on a device while it is offline and Mixpanel takes
// them up to five days late: an event that lands four days back after its
// day was read is read by the next sync, as are the days between.
TEST(BuiltinMixpanel, AnEventSentDaysLateIsReadByTheNextSync) {
  auto test = builtin::test("mixpanel", settings());
  test.streams = std::vector<std::string>{"events"};
  test.again_after = "late_event";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("mixpanel", *result);
  ASSERT_EQ(result->runs.size(), 2u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"events", 4}}));
  const auto served = exported(result->runs[1]);
  EXPECT_NE(std::find(served.begin(), served.end(), "ev_8"), served.end()) << testing::PrintToString(served);
  EXPECT_EQ(result->runs[1].rows_by_stream, (builtin::Rows{{"events", 5}}));
}

// Projects from before 2023 export the days of their own time zone: the
// windows are that zone's days, up to its today. (Of the two zones, one is
// on another day than UTC at any hour.)
TEST(BuiltinMixpanel, AnOlderProjectIsReadInItsTimeZonesDays) {
  for (const char* zone : {"Pacific/Pago_Pago", "Pacific/Kiritimati"}) {
    auto config = settings();
    config["time_zone"] = zone;
    auto test = builtin::test("mixpanel", config);
    test.streams = std::vector<std::string>{"events"};
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << zone << ": " << result.error().message();
    builtin::expect_clean(zone, *result);
    auto asked = builtin::sent(result->runs.at(0).calls, "export");
    ASSERT_FALSE(asked.empty()) << zone;
    auto local = date::make_zoned(zone, std::chrono::system_clock::now()).get_local_time();
    std::string today = date::format("%F", std::chrono::floor<date::days>(local));
    EXPECT_EQ(builtin::param(asked.back(), "to_date"), today) << zone;
  }
}

// A day of the project's zone is not always 24 hours long: the day the
// clocks go forward has 23. A window that ends on such a day asks for that
// day too, so that each day is asked once and the events of the short day
// land.
TEST(BuiltinMixpanel, TheDayTheClocksGoForwardIsRead) {
  using namespace std::chrono;
  // Los Angeles went on summer time on 8 March 2026; the fixture's Purchase
  // (three days before the kit's now) is on that day.
  const auto now = date::sys_days{date::year{2026} / 3 / 11} + hours(12);
  auto config = settings();
  config["time_zone"] = "America/Los_Angeles";
  // The first window is seven days from here and ends with 8 March.
  config["start_date"] = "2026-03-02";
  auto test = builtin::test("mixpanel", config);
  test.streams = std::vector<std::string>{"events"};
  test.now = now;
  test.clock = std::make_shared<support::ClockFrom>(now);
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("mixpanel", *result);
  std::vector<std::string> days;
  for (const auto& params : builtin::sent(result->runs.at(0).calls, "export")) {
    const auto from = builtin::param(params, "from_date").value_or("");
    const auto to = builtin::param(params, "to_date").value_or("");
    days.push_back(from + ".." + to);
  }
  EXPECT_EQ(days,
            (std::vector<std::string>{"2026-03-02..2026-03-08", "2026-03-09..2026-03-10", "2026-03-11..2026-03-11"}));
  const auto served = exported(result->runs[0]);
  EXPECT_NE(std::find(served.begin(), served.end(), "ev_3"), served.end()) << testing::PrintToString(served);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"events", 4}}));
}

}  // namespace
