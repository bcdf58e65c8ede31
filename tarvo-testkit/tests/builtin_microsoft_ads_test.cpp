// Microsoft Ads reads its reports as jobs: each window is submitted for the
// chosen account, polled while Microsoft says it is pending, and downloaded
// as a zip of CSV; the last 30 days are read again, as their conversions
// still arrive.
// Its accounts' rows and its second sync are a row of
// builtin_ads_accounts_test.cpp.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_ads_setups.hpp"
#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

using namespace builtin::ads;

TEST(BuiltinMicrosoftAds, ThrottlingIsWaitedOutAndARevokedSignInAsksToReconnect) {
  const std::string sentence =
      "Microsoft Advertising refused the sign-in (Authentication failed. Either supplied credentials are invalid or "
      "the account is inactive). Reconnect Microsoft Ads.";
  builtin::expect_busy_waited_out(microsoft("150000001"), "keyword", 4, std::chrono::seconds(60));
  builtin::expect_revoked(microsoft("150000001"), sentence);
}

// An expired access token is renewed through the sign-in service once, and
// the refused call is made again with the new one.
TEST(BuiltinMicrosoftAds, AnExpiredTokenIsRenewedAndTheCallMadeAgain) {
  builtin::expect_expired_renewed(microsoft("150000001"), "keyword", 4);
}

// Every report's range ends no later than today ("ReportTime": the end date
// cannot be later than today's date), which the kit holds the submits to: the
// last window of 31 days asked for up to 30 days ahead, and Microsoft refuses
// that.
TEST(BuiltinMicrosoftAds, NoReportRangeEndsAfterToday) {
  auto result = support::run_test(microsoft("150000001"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  EXPECT_FALSE(builtin::sent(result->runs[0].calls, "submit").empty());
}

// Between midnight UTC and midnight in Microsoft's zone of today, today's
// UTC window starts on a day that has not begun there: its range is asked
// from today where the day begins last, and every report is read.
TEST(BuiltinMicrosoftAds, ASyncBeforeMidnightInPacificTimeAsksNoDayAfterToday) {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const auto at = today + std::chrono::hours(2);
  auto test = microsoft("150000001");
  test.now = at;
  test.clock = std::make_shared<support::ClockFrom>(at);
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  EXPECT_GE(builtin::sent(result->runs[0].calls, "submit").size(), 4u) << "a report of each kind at least";
}

}  // namespace
