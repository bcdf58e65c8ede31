// Microsoft Ads reads its reports as jobs: each window is submitted for the
// chosen account, polled while Microsoft says it is pending, and downloaded
// as a zip of CSV; the last 30 days are read again, as their conversions
// still arrive.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

tarvo_testkit::ConnectorTest microsoft(const std::string& account) {
  auto test = builtin::test("microsoft_ads", {{"account_id", account}, {"start_date", builtin::days_ago(10)}});
  test.secrets = {{"developer_token", "kit-developer-token"}};
  return test;
}

std::vector<std::string> served_by(const tarvo_testkit::SyncReport& run, const std::string& endpoint) {
  std::vector<std::string> out;
  for (const auto& c : run.calls) {
    if (c.endpoint == std::optional<std::string>(endpoint)) out.insert(out.end(), c.served.begin(), c.served.end());
  }
  return out;
}

TEST(BuiltinMicrosoftAds, EachReportOfTheChosenAccountIsPolledUntilReadyAndLands) {
  struct Case {
    std::string account;
    builtin::Rows rows;
  } cases[] = {
      {"150000001", {{"keyword", 4}, {"ad", 3}, {"ad_group", 4}, {"asset_group", 3}}},
      // The account in euros: only its own rows are in its reports.
      {"150000002", {{"keyword", 1}, {"ad", 1}, {"ad_group", 1}, {"asset_group", 1}}},
  };
  for (const auto& c : cases) {
    auto result = support::run_test(microsoft(c.account));
    ASSERT_TRUE(result) << result.error().message();
    builtin::expect_clean("microsoft_ads", *result);
    EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, c.rows) << c.account;
    // The sign-in read the user's customer before anything else.
    ASSERT_FALSE(result->calls.empty());
    EXPECT_EQ(result->calls.front().endpoint, std::optional<std::string>("user"));
    // Every job answered "Pending" once before it named its file.
    std::size_t submits = 0, polls = 0;
    for (const auto& call : result->runs[0].calls) {
      submits += call.endpoint == std::optional<std::string>("submit");
      polls += call.endpoint == std::optional<std::string>("poll");
    }
    // A report per stream up to yesterday, and one of today, which has no row yet.
    EXPECT_EQ(submits, 8u) << c.account;
    EXPECT_EQ(polls, 2 * submits) << c.account;
  }
}

TEST(BuiltinMicrosoftAds, ASecondSyncReadsTheSettlingDaysAgainAndLandsEachRowOnce) {
  auto result = builtin::synced_twice("microsoft_ads", microsoft("150000001"));
  ASSERT_TRUE(result);
  // keyword_4's late conversion restates its row; keyword_6 is new: five
  // rows, not six.
  EXPECT_EQ(result->runs[1].rows_by_stream.at("keyword"), 5u);
  auto served = served_by(result->runs[1], "submit");
  auto keywords = std::count_if(served.begin(), served.end(),
                                [](const std::string& s) { return s.starts_with("KeywordPerformanceReportRequest:"); });
  // Every day since the start is within the 30 days read again.
  EXPECT_EQ(keywords, 5);
}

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

}  // namespace
