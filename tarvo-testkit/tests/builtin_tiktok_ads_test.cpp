// TikTok Ads reads its reports by day with the advertiser the setup names,
// answers every refusal with status 200 and a code of its own, and restates
// the last seven days as conversions are attributed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

tarvo_testkit::ConnectorTest tiktok(const std::string& advertiser) {
  return builtin::test("tiktok_ads", {{"advertiser_id", advertiser}, {"start_date", builtin::days_ago(10)}});
}

TEST(BuiltinTikTokAds, EachAdvertiserLandsItsOwnRows) {
  struct Case {
    std::string advertiser;
    builtin::Rows rows;
  } cases[] = {
      // The account in euros, with a day on which an ad served nothing.
      {"7000000000000000001", {{"ads", 4}, {"geo", 3}, {"entities", 2}}},
      {"7000000000000000002", {{"ads", 1}, {"geo", 1}, {"entities", 1}}},
  };
  for (const auto& c : cases) {
    auto result = support::run_test(tiktok(c.advertiser));
    ASSERT_TRUE(result) << result.error().message();
    builtin::expect_clean("tiktok_ads", *result);
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, c.rows) << c.advertiser;
    // The reports ask for the days from the start date to today.
    for (const auto& p : builtin::sent(result->runs[0].calls, "report")) {
      EXPECT_GE(builtin::param(p, "start_date").value_or(""), builtin::days_ago(10));
      EXPECT_LE(builtin::param(p, "end_date").value_or("~"), builtin::days_ago(0));
    }
  }
}

TEST(BuiltinTikTokAds, ASecondSyncReadsTheLastWeekAgainAndLandsEachRowOnce) {
  auto result = builtin::synced_twice("tiktok_ads", tiktok("7000000000000000001"));
  ASSERT_TRUE(result);
  // ad_4 restated, ad_6 new: five rows, not six.
  EXPECT_EQ(result->runs[1].rows_by_stream.at("ads"), 5u);
  auto reports = builtin::sent(result->runs[1].calls, "report");
  ASSERT_FALSE(reports.empty());
  std::string first = builtin::param(reports.front(), "start_date").value_or("");
  for (const auto& p : reports) first = std::min(first, builtin::param(p, "start_date").value_or(""));
  EXPECT_EQ(first, builtin::days_ago(7));
}

TEST(BuiltinTikTokAds, RefusalsWithStatus200) {
  builtin::expect_busy_waited_out(tiktok("7000000000000000001"), "ads", 4, std::chrono::seconds(1));
  const std::string sentence =
      "TikTok refused the sign-in (Access token is incorrect or has been revoked.). Reconnect TikTok Ads.";
  builtin::expect_revoked(tiktok("7000000000000000001"), sentence);
}

// An expired access token is renewed through the sign-in service once, and
// the refused call is made again with the new one.
TEST(BuiltinTikTokAds, AnExpiredTokenIsRenewedAndTheCallMadeAgain) {
  builtin::expect_expired_renewed(tiktok("7000000000000000001"), "ads", 4);
}

}  // namespace
