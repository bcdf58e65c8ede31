// LinkedIn Ads reads the daily statistics of the chosen ad account one day
// a request, its dateRange and accounts written as Rest.li values; its
// campaigns and creatives page by token, its leads by start and count. The
// last 30 days are read again.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

tarvo_testkit::ConnectorTest linkedin(const std::string& account = "508000001") {
  return builtin::test("linkedin_ads", {{"ad_account_id", account},
                                        {"currency", account == "508000001" ? "EUR" : "USD"},
                                        {"start_date", builtin::days_ago(10)}});
}

TEST(BuiltinLinkedInAds, EveryStreamOfTheChosenAccountLands) {
  struct Case {
    std::string account;
    builtin::Rows rows;
  } cases[] = {
      {"508000001", {{"ads", 4}, {"entities", 2}, {"creatives", 3}, {"leads", 2}}},
      // The account in dollars sees only its own rows.
      {"508000002", {{"ads", 1}, {"entities", 1}, {"creatives", 1}, {"leads", 1}}},
  };
  for (const auto& c : cases) {
    auto result = support::run_test(linkedin(c.account));
    ASSERT_TRUE(result) << result.error().message();
    builtin::expect_clean("linkedin_ads", *result);
    EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, c.rows) << c.account;
    // Each statistics call asks for one day, its account as a Rest.li list.
    for (const auto& call : result->runs[0].calls) {
      if (call.endpoint != std::optional<std::string>("analytics")) continue;
      ASSERT_TRUE(call.range) << call.path;
      EXPECT_EQ(call.range->start, call.range->end) << call.path;
      bool listed = false;
      for (const auto& [name, value] : call.params) {
        listed = listed || (name == "accounts" && value == "List(urn:li:sponsoredAccount:" + c.account + ")");
      }
      EXPECT_TRUE(listed) << testing::PrintToString(call.params);
    }
  }
}

TEST(BuiltinLinkedInAds, ASecondSyncReadsTheSettlingDaysAgainAndLandsEachRowOnce) {
  auto result = builtin::synced_twice("linkedin_ads", linkedin());
  ASSERT_TRUE(result);
  // st_4's late conversions restate its row and yesterday is new: five
  // rows, not six.
  EXPECT_EQ(result->runs[1].rows_by_stream.at("ads"), 5u);
  std::size_t days = 0;
  for (const auto& call : result->runs[1].calls) days += call.endpoint == std::optional<std::string>("analytics");
  // Every day since the start is within the 30 days read again.
  EXPECT_GE(days, 10u);
}

TEST(BuiltinLinkedInAds, ThrottlingIsWaitedOutAndARevokedSignInAsksToReconnect) {
  builtin::expect_busy_waited_out(linkedin(), "ads", 4, std::chrono::seconds(60));
  builtin::expect_revoked(
      linkedin(),
      "LinkedIn refused the sign-in (The token used in the request has been revoked by the user). Reconnect LinkedIn "
      "Ads.");
}

TEST(BuiltinLinkedInAds, AnExpiredTokenIsRenewedAndTheCallMadeAgain) {
  builtin::expect_expired_renewed(linkedin(), "ads", 4);
}

}  // namespace
