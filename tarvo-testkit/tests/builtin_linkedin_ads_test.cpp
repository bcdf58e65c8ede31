// LinkedIn Ads reads the daily statistics of the chosen ad account one day
// a request, its dateRange and accounts written as Rest.li values; its
// campaigns and creatives page by token, its leads by start and count. The
// last 90 days are read again.
// Its accounts' rows and its second sync are a row of
// builtin_ads_accounts_test.cpp.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_ads_setups.hpp"
#include "builtin_kit_support.hpp"
#include "builtin_provider.hpp"
#include "builtin_scenarios.hpp"

namespace {

using namespace builtin::ads;

// A sync of the scenario whose statistics' calls of the day are used up,
// at noon UTC, half a day from the limit's return: a few minutes before
// midnight the run waits them out and goes on, as it should.
auto busy_sync_at_noon() {
  auto test = linkedin();
  test.scenarios = {"busy"};
  test.clock = std::make_shared<support::ClockFrom>(
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::hours(12));
  return support::run_test(std::move(test));
}

// A day's calls used up come back at midnight UTC: the sync stops there and
// the next one goes on, with no asking again in between.
TEST(BuiltinLinkedInAds, ADaysCallsUsedUpStopTheSyncAndARevokedSignInAsksToReconnect) {
  auto result = busy_sync_at_noon();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->runs.size(), 1u);
  const std::string error = result->runs[0].error.value_or("");
  EXPECT_TRUE(error.starts_with("ads: LinkedIn Ads asks to wait ")) << error;
  EXPECT_NE(error.find("LinkedIn's call limit for the day is used up (Resource level throttle APPLICATION DAY limit "
                       "for calls to this resource is reached.). The next sync goes on from here."),
            std::string::npos)
      << error;
  EXPECT_EQ(builtin::sent(result->runs[0].calls, "analytics").size(), 1u);
  builtin::expect_revoked(
      linkedin(),
      "LinkedIn refused the sign-in (The token used in the request has been revoked by the user). Reconnect LinkedIn "
      "Ads.");
}

// LinkedIn counts a day's calls per endpoint ("Rate Limits"; the refusal
// names "this resource"): adAnalytics' used up stops the statistics alone,
// and the campaigns, creatives and leads, whose calls are counted apart,
// still land in the same sync.
TEST(BuiltinLinkedInAds, ADayLimitOfTheStatisticsLeavesTheOtherEndpointsToBeRead) {
  auto result = busy_sync_at_noon();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->runs.size(), 1u);
  const auto& run = result->runs[0];
  EXPECT_EQ(builtin::sent(run.calls, "analytics").size(), 1u);
  EXPECT_EQ(run.rows_by_stream, (builtin::Rows{{"ads", 0}, {"entities", 2}, {"creatives", 3}, {"leads", 2}}));
}

// A day read again holds the creatives LinkedIn answers for it now: one
// whose figures were taken away leaves it, where its old row stayed.
TEST(BuiltinLinkedInAds, ADayReadAgainHoldsOnlyTheCreativesItsAnswerLists) {
  struct Case {
    int days_ago;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {6, {"720000001", "720000002"}, {"720000001"}},
      {4, {"720000001"}, {"720000001"}},
  };
  auto test = linkedin();
  test.streams = {"ads"};
  test.again_after = "restated";
  test.kept_tables = {"ads"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->runs.size(), 2u);
  for (std::size_t run = 0; run < 2; ++run) {
    ASSERT_EQ(result->runs[run].error, std::nullopt);
    for (const auto& c : cases) {
      std::vector<std::string> creatives;
      for (const auto& row : result->runs[run].kept_rows.at("ads")) {
        if (row.value("date", "") == builtin::days_ago(c.days_ago)) creatives.push_back(row.value("creative_id", ""));
      }
      std::sort(creatives.begin(), creatives.end());
      EXPECT_EQ(creatives, run == 0 ? c.before : c.after) << "sync " << run + 1 << ", " << c.days_ago << " days ago";
    }
  }
}

// A conversion rule credits conversions to the click for up to 90 days
// (postClickAttributionWindowSize 1, 7, 30 or 90), on the click's day: the
// second sync asks again for the 90 days before, so the day of a click 60
// days ago keeps the conversion that reached it, where only the 30 days of
// the default window were asked again and the day kept none for good.
TEST(BuiltinLinkedInAds, TheSecondSyncReadsTheDaysOfTheLongestConversionWindowAgain) {
  auto test = builtin::test(
      "linkedin_ads", {{"ad_account_id", "508000001"}, {"currency", "EUR"}, {"start_date", builtin::days_ago(120)}});
  test.streams = {"ads"};
  test.again_after = "late_conversion";
  test.kept_tables = {"ads"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("linkedin_ads", *result);
  ASSERT_EQ(result->runs.size(), 2u);
  for (std::size_t run = 0; run < 2; ++run) {
    ASSERT_EQ(result->runs[run].error, std::nullopt);
    std::vector<double> conversions;
    for (const auto& row : result->runs[run].kept_rows.at("ads")) {
      if (row.value("date", "") == builtin::days_ago(60)) conversions.push_back(row.value("conversions", -1.0));
    }
    EXPECT_EQ(conversions, std::vector<double>{run == 0 ? 0.0 : 1.0}) << "sync " << run + 1;
  }
}

TEST(BuiltinLinkedInAds, AnExpiredTokenIsRenewedAndTheCallMadeAgain) {
  builtin::expect_expired_renewed(linkedin(), "ads", 4);
}

// A cursor finder's page names the next page's token in metadata while more
// follow; the last page's metadata holds none ("Cursor Based Pagination",
// End of the Dataset: a response without a nextPageToken is the end).
TEST(BuiltinLinkedInAds, OnlyAPageThatHasMoreNamesANextPageToken) {
  builtin::Provider kit("linkedin_ads");
  struct Case {
    const char* query;
    nlohmann::ordered_json metadata;
  } cases[] = {
      {"q=search&pageSize=1", {{"nextPageToken", "508000001"}}},
      {"q=search&pageSize=1&pageToken=508000001", nlohmann::ordered_json::object()},
      {"q=search&pageSize=5", nlohmann::ordered_json::object()},
  };
  for (const auto& c : cases) {
    auto got = kit.get(std::string("/rest/adAccounts?") + c.query, {"Authorization: Bearer " + kit.key()});
    ASSERT_EQ(got.status, 200) << c.query << ": " << got.body;
    EXPECT_EQ(got.json()["metadata"], c.metadata) << c.query;
  }
}

}  // namespace
