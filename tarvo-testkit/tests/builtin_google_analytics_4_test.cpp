// Google Analytics 4 through the kit: a later sync reads the settling days
// again and replaces them, and Google's refusals give their waits and
// sentences.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

tarvo_testkit::ConnectorTest analytics(std::vector<std::string> streams) {
  auto test = builtin::test("google_analytics_4", {{"property_id", "412345678"},
                                                   {"currency", "EUR"},
                                                   {"time_zone", "Europe/Berlin"},
                                                   {"start_date", builtin::days_ago(30)}});
  test.streams = std::move(streams);
  return test;
}

TEST(BuiltinGoogleAnalytics4, ALaterSyncReadsTheSettlingDaysAgainAndReplacesThem) {
  auto test = analytics({"events", "traffic_acquisition"});
  test.again_after = "settled";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("google_analytics_4", *result);
  ASSERT_EQ(result->runs.size(), 2u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"events", 5}, {"traffic_acquisition", 5}}));
  // Today's begin_checkout is new; yesterday's grown view_item and today's
  // direct visit are one row each, the visit joining yesterday's source.
  EXPECT_EQ(result->runs[1].rows_by_stream, (builtin::Rows{{"events", 6}, {"traffic_acquisition", 6}}));
  std::string earliest = "9999";
  std::size_t asked = 0;
  for (const auto& call : result->runs[1].calls) {
    if (call.endpoint != std::optional<std::string>("run_report")) continue;
    ++asked;
    earliest = std::min(earliest, builtin::param(call.params, "dateRanges.startDate").value_or(""));
  }
  // From two days before today's window, in Berlin (ahead of UTC or on its day).
  EXPECT_GE(asked, 1u);
  EXPECT_GE(earliest, builtin::days_ago(2));
  EXPECT_LE(earliest, builtin::days_ago(1));
}

// A combination that leaves a settling day's answer leaves the table: the
// day read again holds what Google lists for it now, and no more.
TEST(BuiltinGoogleAnalytics4, ARowThatLeavesASettlingDayLeavesTheTable) {
  auto test = analytics({"traffic_acquisition"});
  test.again_after = "processed";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("google_analytics_4", *result);
  ASSERT_EQ(result->runs.size(), 2u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"traffic_acquisition", 5}}));
  EXPECT_EQ(result->runs[1].rows_by_stream, (builtin::Rows{{"traffic_acquisition", 4}}));
}

TEST(BuiltinGoogleAnalytics4, GooglesRefusalsAreWaitedOutOrGiveTheConnectorsSentence) {
  // The hourly tokens are waited for on the run's clock, once: the
  // property's own and the share of them one project may use, which Google
  // names "for a project per hour".
  for (const char* scenario : {"busy", "busy_project"}) {
    auto test = analytics({"events"});
    test.scenarios = {scenario};
    auto clock = std::static_pointer_cast<support::SkippingClock>(test.clock);
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << result.error().message();
    builtin::expect_clean("google_analytics_4", *result);
    EXPECT_EQ(result->runs.at(0).rows_by_stream, (builtin::Rows{{"events", 5}})) << scenario;
    EXPECT_EQ(builtin::answered_with(result->runs[0], 429), 1u) << scenario;
    EXPECT_TRUE(clock->waited_out(std::chrono::seconds(3000))) << scenario << ": " << clock->total_slept().count();
  }
  {
    // The daily tokens come back at midnight Pacific time: at noon UTC the
    // sync stops at once and leaves the rest to a later one.
    auto test = analytics({"events"});
    test.scenarios = {"busy_day"};
    const auto noon = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::hours(12);
    test.now = noon;
    test.clock = std::make_shared<support::ClockFrom>(noon);
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(builtin::answered_with(result->runs[0], 429), 1u);
    ASSERT_TRUE(result->runs[0].error);
    // 04:00 in Los Angeles in winter, 05:00 in summer.
    const bool winter =
        result->runs[0].error->find("asks to wait 1200 minutes before more requests") != std::string::npos;
    const bool summer =
        result->runs[0].error->find("asks to wait 1140 minutes before more requests") != std::string::npos;
    EXPECT_TRUE(winter || summer) << *result->runs[0].error;
  }
  const std::string sentence =
      "Google refused the sign-in (Request had invalid authentication credentials. Expected OAuth 2 access token, "
      "login cookie or other valid authentication credential. See "
      "https://developers.google.com/identity/sign-in/web/devconsole-project.). Reconnect Google Analytics.";
  builtin::expect_revoked(analytics({"events"}), sentence);
}

}  // namespace
