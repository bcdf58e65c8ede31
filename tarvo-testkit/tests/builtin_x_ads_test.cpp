// X Ads signs every request through the sign-in service (OAuth 1.0a), lists
// the chosen account's entities by cursor and reads each promoted post's
// stats one day at a time; the last 7 days are read again.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

tarvo_testkit::ConnectorTest x_ads(const std::string& account = "1a2b3c4d5e6") {
  return builtin::test("x_ads", {{"account_id", account},
                                 {"time_zone", account == "1a2b3c4d5e6" ? "Europe/Berlin" : "America/New_York"},
                                 {"start_date", builtin::days_ago(10)}});
}

TEST(BuiltinXAds, EverySignedRequestOfTheChosenAccountLands) {
  struct Case {
    std::string account;
    builtin::Rows rows;
  } cases[] = {
      {"1a2b3c4d5e6",
       {{"campaigns", 2},
        {"line_items", 2},
        {"promoted_tweets", 2},
        {"tweets", 2},
        {"cards", 2},
        {"analytics_engagement", 4},
        {"analytics_billing", 4}}},
      {"18ce54d4x5t",
       {{"campaigns", 1},
        {"line_items", 1},
        {"promoted_tweets", 1},
        {"tweets", 1},
        {"cards", 1},
        {"analytics_engagement", 1},
        {"analytics_billing", 1}}},
  };
  for (const auto& c : cases) {
    auto result = support::run_test(x_ads(c.account));
    ASSERT_TRUE(result) << result.error().message();
    builtin::expect_clean("x_ads", *result);
    EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, c.rows) << c.account;
    // Every call carried the signature made for it.
    for (const auto& call : result->runs[0].calls) {
      auto it = std::find_if(call.headers.begin(), call.headers.end(),
                             [](const auto& h) { return h.first == "authorization"; });
      ASSERT_NE(it, call.headers.end()) << call.path;
      EXPECT_TRUE(it->second.starts_with("OAuth ")) << it->second;
      EXPECT_EQ(call.status, 200) << call.path;
    }
  }
}

TEST(BuiltinXAds, ASecondSyncReadsTheLastWeekAgainAndLandsEachRowOnce) {
  auto test = x_ads();
  test.again_after = "busy";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 2u);
  EXPECT_EQ(result->runs[1].error, std::nullopt);
  // Days read again replace their rows: still four, the 429 waited out.
  EXPECT_EQ(result->runs[1].rows_by_stream.at("analytics_engagement"), 4u);
  std::size_t days = 0;
  for (const auto& call : result->runs[1].calls) days += call.endpoint == std::optional<std::string>("stats");
  EXPECT_GE(days, 2u * 2u * 7u);
}

TEST(BuiltinXAds, ARevokedSignInAsksToReconnect) {
  builtin::expect_revoked(x_ads(),
                          "X refused the sign-in (This request is not properly authenticated). Reconnect X Ads.");
}

}  // namespace
