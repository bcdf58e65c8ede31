// Meta Ads reads the insights of the chosen ad account by day over a
// time_range, paged by cursors, by ad, country and Comscore market; its
// ads, ad sets, campaigns and creatives whole; its activities by window;
// the leads of each ad. The last 28 days are read again.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

tarvo_testkit::ConnectorTest meta(const std::string& account = "1234567890123456") {
  bool euros = account == "1234567890123456";
  return builtin::test("meta_ads", {{"ad_account_id", account},
                                    {"currency", euros ? "EUR" : "USD"},
                                    {"time_zone", euros ? "Europe/Berlin" : "America/Los_Angeles"},
                                    {"start_date", builtin::days_ago(10)}});
}

TEST(BuiltinMetaAds, EveryStreamOfTheChosenAccountLands) {
  struct Case {
    std::string account;
    builtin::Rows rows;
  } cases[] = {
      {"1234567890123456",
       {{"insights", 4},
        {"geo", 3},
        {"comscore_market", 2},
        {"ads", 3},
        {"adsets", 2},
        {"entities", 2},
        {"ad_creatives", 2},
        {"change_history", 2},
        {"leads", 2}}},
      // The account in dollars sees only its own rows.
      {"6543210987654321",
       {{"insights", 1},
        {"geo", 1},
        {"comscore_market", 1},
        {"ads", 1},
        {"adsets", 1},
        {"entities", 1},
        {"ad_creatives", 1},
        {"change_history", 1},
        {"leads", 1}}},
  };
  for (const auto& c : cases) {
    auto result = support::run_test(meta(c.account));
    ASSERT_TRUE(result) << result.error().message();
    builtin::expect_clean("meta_ads", *result);
    EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, c.rows) << c.account;
    // The access token never stands in an address.
    for (const auto& call : result->calls) {
      for (const auto& [name, value] : call.params) EXPECT_NE(name, "access_token") << call.path;
    }
  }
}

TEST(BuiltinMetaAds, ASecondSyncReadsTheSettlingDaysAgainAndLandsEachRowOnce) {
  auto result = builtin::synced_twice("meta_ads", meta());
  ASSERT_TRUE(result);
  // ins_4's late purchases restate its row and yesterday is new: five rows,
  // not six.
  EXPECT_EQ(result->runs[1].rows_by_stream.at("insights"), 5u);
  // The second sync asked again for every day since the start.
  bool from_start = false;
  for (const auto& call : result->runs[1].calls) {
    if (call.endpoint != std::optional<std::string>("insights") || !call.range || !call.range->start) continue;
    from_start = from_start || *call.range->start * 86400 <= std::chrono::duration_cast<std::chrono::seconds>(
                                                                 std::chrono::system_clock::now().time_since_epoch())
                                                                     .count() -
                                                                 10 * 86400;
  }
  EXPECT_TRUE(from_start);
}

TEST(BuiltinMetaAds, ThrottlingIsWaitedOutAndARevokedSignInAsksToReconnect) {
  builtin::expect_busy_waited_out(meta(), "insights", 4, std::chrono::seconds(60));
  builtin::expect_revoked(meta(),
                          "Meta refused the sign-in (Error validating access token: The session has been "
                          "invalidated because the user changed their password or Facebook has changed the "
                          "session for security reasons.). Reconnect Meta Ads.");
}

TEST(BuiltinMetaAds, AnExpiredTokenIsRenewedAndTheCallMadeAgain) {
  builtin::expect_expired_renewed(meta(), "insights", 4);
}

}  // namespace
