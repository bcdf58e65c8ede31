// Snapchat Ads signs in with the app's refresh token, reads the entity lists
// of the chosen ad account and each ad's daily stats in the account's time
// zone, and restates the last 28 days as conversions are attributed.
#include <chrono>
#include <string>
#include <vector>

#include <date/tz.h>
#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

constexpr const char* kEuro = "5b2e1d4c-0000-4a00-8000-0000000000e1";
constexpr const char* kDollar = "5b2e1d4c-0000-4a00-8000-0000000000e2";

// The setup of a source on one account, with the currency and time zone its
// choice keeps.
tarvo_testkit::ConnectorTest snap(const std::string& account, const std::string& currency, const std::string& zone) {
  // The client ID is the kit's own, issued with the refresh token.
  return builtin::test(
      "snap_ads",
      {{"ad_account_id", account}, {"currency", currency}, {"time_zone", zone}, {"start_date", builtin::days_ago(10)}});
}

TEST(BuiltinSnapAds, EachAccountLandsItsOwnRowsInItsCurrencyAndZone) {
  struct Case {
    std::string account, currency, zone;
    builtin::Rows rows;
  } cases[] = {
      // Euros in Berlin, with a day on which an ad served nothing.
      {kEuro, "EUR", "Europe/Berlin", {{"campaigns", 2}, {"ad_squads", 2}, {"ads", 2}, {"ad_stats", 4}}},
      {kDollar, "USD", "America/Los_Angeles", {{"campaigns", 1}, {"ad_squads", 1}, {"ads", 1}, {"ad_stats", 2}}},
  };
  for (const auto& c : cases) {
    auto result = support::run_test(snap(c.account, c.currency, c.zone));
    ASSERT_TRUE(result) << result.error().message();
    builtin::expect_clean("snap_ads", *result);
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, c.rows) << c.account;
    // The stats are asked by day from a midnight of the account's zone.
    auto stats = builtin::sent(result->runs[0].calls, "stats");
    ASSERT_FALSE(stats.empty());
    for (const auto& p : stats) {
      EXPECT_EQ(builtin::param(p, "granularity"), "DAY");
      EXPECT_EQ(builtin::param(p, "fields"),
                "impressions,swipes,spend,video_views,conversion_purchases,conversion_purchases_value");
    }
  }
}

TEST(BuiltinSnapAds, ASecondSyncReadsTheLast28DaysAgainAndLandsEachRowOnce) {
  auto result = builtin::synced_twice("snap_ads", snap(kEuro, "EUR", "Europe/Berlin"));
  ASSERT_TRUE(result);
  // stat_4 restated, stat_9 new: five rows, not six.
  EXPECT_EQ(result->runs[1].rows_by_stream.at("ad_stats"), 5u);
  auto stats = builtin::sent(result->runs[1].calls, "stats");
  ASSERT_FALSE(stats.empty());
  // 28 days back from the midnight the first sync reached, which is today's
  // in Berlin: the evening of the day before in UTC.
  std::string first = builtin::param(stats.front(), "start_time").value_or("");
  for (const auto& p : stats) first = std::min(first, builtin::param(p, "start_time").value_or(""));
  const auto* berlin = date::locate_zone("Europe/Berlin");
  const auto today = date::floor<date::days>(berlin->to_local(std::chrono::system_clock::now()));
  const auto start = std::chrono::floor<std::chrono::seconds>(berlin->to_sys(today - date::days(28)));
  EXPECT_EQ(first, fmt::format("{:%FT%TZ}", start));
}

// A setup whose currency or zone is not the account's would write its days
// and money wrong: the connection check refuses it.
TEST(BuiltinSnapAds, TheCheckRefusesACurrencyOrZoneThatIsNotTheAccounts) {
  const std::string sentence =
      "Snapchat does not know this ad account for the signed-in user, or its currency or time zone is not the one "
      "set up.";
  struct Case {
    std::string account, currency, zone;
  } cases[] = {
      {kEuro, "USD", "Europe/Berlin"},
      {kEuro, "EUR", "UTC"},
      {"5b2e1d4c-0000-4a00-8000-0000000000ff", "EUR", "Europe/Berlin"},
  };
  for (const auto& c : cases) {
    auto result = support::run_test(snap(c.account, c.currency, c.zone));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->check_error, sentence) << c.account << " " << c.currency << " " << c.zone;
  }
}

TEST(BuiltinSnapAds, A429IsWaitedOut) {
  auto test = snap(kEuro, "EUR", "Europe/Berlin");
  test.scenarios = {"busy"};
  auto clock = std::static_pointer_cast<support::SkippingClock>(test.clock);
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  EXPECT_EQ(result->runs[0].rows_by_stream.at("ad_stats"), 4u);
  EXPECT_TRUE(clock->waited_out(std::chrono::seconds(1))) << clock->total_slept().count();
}

TEST(BuiltinSnapAds, ARevokedRefreshTokenAsksToReconnect) {
  const std::string sentence = "Snapchat Ads refused the refresh token: Invalid refresh token";
  auto test = snap(kEuro, "EUR", "Europe/Berlin");
  test.secrets = {{"refresh_token", "revoked-by-the-user"}};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  EXPECT_EQ(result->check_error, sentence);
  ASSERT_EQ(result->runs.size(), 1u);
  ASSERT_TRUE(result->runs[0].error);
  EXPECT_TRUE(result->runs[0].error->ends_with(sentence)) << *result->runs[0].error;
}

}  // namespace
