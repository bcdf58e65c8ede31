// Amazon Ads signs in with the app's refresh token, lists the profiles, the
// chosen profile's Sponsored Products campaigns and ad groups by nextToken,
// and reads each window's campaign figures as a report job: made, polled
// while PENDING, downloaded as a gzip of JSON. The last 14 days are read
// again.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

constexpr const char* kDollars = "3541025318790231";
constexpr const char* kCanadianDollars = "2187639804512096";

// The client ID and the refresh token are the kit's own, issued by its
// token grant.
tarvo_testkit::ConnectorTest amazon(const std::string& profile = kDollars) {
  return builtin::test("amazon_ads",
                       {{"region", "na"}, {"profile_id", profile}, {"start_date", builtin::days_ago(10)}});
}

TEST(BuiltinAmazonAds, EachProfileLandsItsOwnRows) {
  struct Case {
    std::string profile;
    builtin::Rows rows;
  } cases[] = {
      {kDollars, {{"profiles", 2}, {"sp_campaigns", 3}, {"sp_ad_groups", 2}, {"sp_campaign_reports", 4}}},
      // The Canadian marketplace, in Canadian dollars.
      {kCanadianDollars, {{"profiles", 2}, {"sp_campaigns", 1}, {"sp_ad_groups", 1}, {"sp_campaign_reports", 1}}},
  };
  for (const auto& c : cases) {
    auto result = support::run_test(amazon(c.profile));
    ASSERT_TRUE(result) << result.error().message();
    builtin::expect_clean("amazon_ads", *result);
    EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, c.rows) << c.profile;
    // Every report was first said to be pending; those with rows were
    // downloaded (the kit names no file for a report without rows).
    std::size_t made = 0, polls = 0, files = 0;
    for (const auto& call : result->runs[0].calls) {
      made += call.endpoint == std::optional<std::string>("report");
      polls += call.endpoint == std::optional<std::string>("report_status");
      files += call.endpoint == std::optional<std::string>("report_file");
    }
    EXPECT_GE(made, 1u);
    EXPECT_EQ(polls, 2 * made);
    EXPECT_GE(files, 1u);
    EXPECT_LE(files, made);
  }
}

TEST(BuiltinAmazonAds, ASecondSyncReadsTheSettlingDaysAgainAndLandsEachRowOnce) {
  auto result = builtin::synced_twice("amazon_ads", amazon());
  ASSERT_TRUE(result);
  // The restated day replaces its row and yesterday is new: five rows.
  EXPECT_EQ(result->runs[1].rows_by_stream.at("sp_campaign_reports"), 5u);
}

TEST(BuiltinAmazonAds, ThrottlingIsWaitedOutAndARevokedSignInAsksToReconnect) {
  builtin::expect_busy_waited_out(amazon(), "sp_campaign_reports", 4, std::chrono::seconds(3));
  builtin::expect_revoked(amazon(),
                          "Amazon Ads refused the sign-in (Not authorized to access this advertiser). Reconnect "
                          "Amazon Ads with a new refresh token.");
}

}  // namespace
