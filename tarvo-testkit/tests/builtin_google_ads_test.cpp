// Google Ads reads every stream as a query-language search of the chosen
// account through the sign-in service: the days of each report bounded in
// the query, pages followed by their token, the last 30 days read again as
// their conversions still arrive.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

// The account in euros, reached through the manager account it sits under.
tarvo_testkit::ConnectorTest google_ads(const std::string& customer = "2345678901") {
  bool euros = customer == "2345678901";
  return builtin::test("google_ads", {{"customer_id", customer},
                                      {"login_customer_id", "9990001112"},
                                      {"currency", euros ? "EUR" : "USD"},
                                      {"time_zone", euros ? "Europe/Berlin" : "America/New_York"},
                                      {"start_date", builtin::days_ago(10)}});
}

// The queries a sync sent, in order.
std::vector<std::string> queries(const tarvo_testkit::SyncReport& run) {
  std::vector<std::string> out;
  for (const auto& call : run.calls) {
    for (const auto& [name, value] : call.params) {
      if (name == "query") out.push_back(value);
    }
  }
  return out;
}

TEST(BuiltinGoogleAds, EveryStreamOfTheChosenAccountLands) {
  struct Case {
    std::string customer;
    builtin::Rows rows;
  } cases[] = {
      {"2345678901",
       {{"ads", 4},
        {"keywords", 3},
        {"shopping", 2},
        {"adgroups", 3},
        {"assets", 2},
        {"geo", 3},
        {"leads", 2},
        {"entities", 2},
        {"ad_creatives", 2},
        {"change_history", 2}}},
      // The account in dollars sees only its own rows.
      {"1234567890",
       {{"ads", 1},
        {"keywords", 1},
        {"shopping", 1},
        {"adgroups", 1},
        {"assets", 1},
        {"geo", 1},
        {"leads", 1},
        {"entities", 1},
        {"ad_creatives", 1},
        {"change_history", 1}}},
  };
  for (const auto& c : cases) {
    auto result = support::run_test(google_ads(c.customer));
    ASSERT_TRUE(result) << result.error().message();
    builtin::expect_clean("google_ads", *result);
    EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, c.rows) << c.customer;
    // Every call carried the manager account the client is reached through.
    for (const auto& call : result->runs[0].calls) {
      auto it = std::find_if(call.headers.begin(), call.headers.end(),
                             [](const auto& h) { return h.first == "login-customer-id"; });
      ASSERT_NE(it, call.headers.end()) << call.path;
      EXPECT_EQ(it->second, "9990001112");
    }
  }
}

TEST(BuiltinGoogleAds, ReportDaysAreBoundedInTheQueryAndTheSettlingDaysReadAgain) {
  auto result = builtin::synced_twice("google_ads", google_ads());
  ASSERT_TRUE(result);
  // ad_4's late conversion restates its row and yesterday is new: five rows
  // of ads, not six.
  EXPECT_EQ(result->runs[1].rows_by_stream.at("ads"), 5u);
  auto second = queries(result->runs[1]);
  auto ads = std::find_if(second.begin(), second.end(), [](const std::string& q) {
    return q.find("FROM ad_group_ad WHERE segments.date") != std::string::npos;
  });
  ASSERT_NE(ads, second.end());
  // Every day since the start is within the 30 days read again.
  auto from = ads->find("BETWEEN '");
  ASSERT_NE(from, std::string::npos) << *ads;
  EXPECT_LE(ads->substr(from + 9, 10), builtin::days_ago(10)) << *ads;
}

TEST(BuiltinGoogleAds, ThrottlingIsWaitedOutAndARevokedSignInAsksToReconnect) {
  // The wait Google names in retryDelay.
  builtin::expect_busy_waited_out(google_ads(), "ads", 4, std::chrono::seconds(12));
  builtin::expect_revoked(google_ads(),
                          "Google Ads refused the sign-in (The OAuth token has been revoked.). Reconnect Google Ads.");
}

TEST(BuiltinGoogleAds, AnExpiredTokenIsRenewedAndTheCallMadeAgain) {
  builtin::expect_expired_renewed(google_ads(), "ads", 4);
}

}  // namespace
