// Meta Ads reads the insights of the chosen ad account by day over a
// time_range, paged by cursors, by ad, country and Comscore market; its
// ads, ad sets, campaigns and creatives whole; its activities by window;
// the leads of each ad. The last 28 days are read again.
// Its accounts' rows and its second sync are a row of
// builtin_ads_accounts_test.cpp.
#include <algorithm>
#include <map>
#include <set>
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

TEST(BuiltinMetaAds, ThrottlingIsWaitedOutAndARevokedSignInAsksToReconnect) {
  builtin::expect_busy_waited_out(meta(), "insights", 4, std::chrono::seconds(60));
  // The leads are throttled on their own (LeadGen) limit, waited out alike.
  builtin::expect_busy_waited_out(meta(), "leads", 2, std::chrono::seconds(60), "busy_leads");
  // So is the app's own limit (code 341, Application limit reached).
  builtin::expect_busy_waited_out(meta(), "insights", 4, std::chrono::seconds(60), "busy_app");
  // The minutes the usage header names until the insights calls come back
  // are waited out, not the one minute.
  builtin::expect_busy_waited_out(meta(), "insights", 4, std::chrono::minutes(5), "busy_insights", 1);
  builtin::expect_revoked(meta(),
                          "Meta refused the sign-in (Error validating access token: The session has been "
                          "invalidated because the user changed their password or Facebook has changed the "
                          "session for security reasons.). Reconnect Meta Ads.");
}

TEST(BuiltinMetaAds, AnExpiredTokenIsRenewedAndTheCallMadeAgain) {
  builtin::expect_expired_renewed(meta(), "insights", 4);
}

// Insights are kept for 37 months and a time_range that starts before them
// is refused (error 3018) at every sync: a start date before them is read
// from within them, by every insights stream.
TEST(BuiltinMetaAds, AStartDateBeforeThe37MonthsOfInsightsIsReadFromWithinThem) {
  auto test = builtin::test("meta_ads", {{"ad_account_id", "1234567890123456"},
                                         {"currency", "EUR"},
                                         {"time_zone", "Europe/Berlin"},
                                         {"start_date", builtin::days_ago(1500)}});
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("meta_ads", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  EXPECT_EQ(builtin::answered_with(result->runs[0], 400), 0u) << "no insights asked before the 37 months";
  std::size_t asked = 0;
  std::string first = "9999";
  for (const auto& params : builtin::sent(result->runs[0].calls, "insights")) {
    auto range = nlohmann::json::parse(builtin::param(params, "time_range").value_or("{}"), nullptr, false);
    if (!range.is_object() || !range.contains("since")) continue;
    ++asked;
    first = std::min(first, range["since"].get<std::string>());
  }
  ASSERT_GT(asked, 0u);
  // Today in the account's zone is the last of the 1,120 days (a day apart
  // from UTC's near midnight).
  EXPECT_GE(first, builtin::days_ago(1120));
  EXPECT_LE(first, builtin::days_ago(1118));
}

// An account's insights by ad leave out a deleted ad unless the filtering
// names its status, and a deleted ad counts for 28 days after its last
// delivery: each report asks for every ad status, so a day read again
// keeps what a deleted or archived ad spent and a live ad stays in it.
TEST(BuiltinMetaAds, EveryInsightsReportAsksForTheAdsOfEveryStatus) {
  auto test = builtin::test("meta_ads", {{"ad_account_id", "1234567890123456"},
                                         {"currency", "EUR"},
                                         {"time_zone", "Europe/Berlin"},
                                         {"start_date", builtin::days_ago(10)}});
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("meta_ads", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  std::set<std::string> reports;
  for (const auto& params : builtin::sent(result->runs[0].calls, "insights")) {
    const auto breakdown = builtin::param(params, "breakdowns").value_or("ad");
    reports.insert(breakdown);
    auto filtering = nlohmann::json::parse(builtin::param(params, "filtering").value_or("[]"), nullptr, false);
    std::set<std::string> statuses;
    if (filtering.is_array()) {
      for (const auto& f : filtering) {
        if (f.value("field", "") != "ad.effective_status" || f.value("operator", "") != "IN") continue;
        for (const auto& v : f.value("value", nlohmann::json::array())) statuses.insert(v.get<std::string>());
      }
    }
    for (const char* status : {"DELETED", "ARCHIVED", "ACTIVE", "PAUSED", "CAMPAIGN_PAUSED", "ADSET_PAUSED"}) {
      EXPECT_TRUE(statuses.contains(status)) << breakdown << " leaves out " << status;
    }
  }
  EXPECT_EQ(reports, (std::set<std::string>{"ad", "country", "comscore_market"}));
}

// The ads, ad sets and campaigns lists leave out archived ones unless the
// statuses asked for name them: each asks for every status its objects take
// but DELETED (deleted objects are no list's), so an archived ad keeps its
// row and its leads are read, and for none its objects never take.
TEST(BuiltinMetaAds, TheAdsAdSetsAndCampaignsListedIncludeTheArchived) {
  auto test = builtin::test("meta_ads", {{"ad_account_id", "1234567890123456"},
                                         {"currency", "EUR"},
                                         {"time_zone", "Europe/Berlin"},
                                         {"start_date", builtin::days_ago(10)}});
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("meta_ads", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  const std::set<std::string> campaign{"ACTIVE", "PAUSED", "ARCHIVED", "IN_PROCESS", "WITH_ISSUES"};
  std::set<std::string> adset = campaign;
  adset.insert("CAMPAIGN_PAUSED");
  std::set<std::string> ad = adset;
  ad.insert({"ADSET_PAUSED", "PENDING_REVIEW", "DISAPPROVED", "PREAPPROVED", "PENDING_BILLING_INFO"});
  const std::map<std::string, std::set<std::string>> wanted{{"ads", ad}, {"adsets", adset}, {"campaigns", campaign}};
  for (const auto& [endpoint, expected] : wanted) {
    const auto calls = builtin::sent(result->runs[0].calls, endpoint);
    ASSERT_FALSE(calls.empty()) << endpoint;
    for (const auto& params : calls) {
      auto listed = nlohmann::json::parse(builtin::param(params, "effective_status").value_or("[]"), nullptr, false);
      std::set<std::string> statuses;
      if (listed.is_array()) {
        for (const auto& v : listed) statuses.insert(v.get<std::string>());
      }
      EXPECT_EQ(statuses, expected) << endpoint;
    }
  }
}

// A list's paging names the next page while more follow; the last page
// leaves next out, its cursors' after pointing at the end of the page it
// returned ("Paginated Results": next not included on the last page).
TEST(BuiltinMetaAds, TheLastPageOfAListHasNoNextLink) {
  builtin::Provider kit("meta_ads");
  struct Case {
    const char* target;
    const char* after;
    bool next;
  } cases[] = {
      {"/v21.0/me/adaccounts?limit=1", "act_1234567890123456", true},
      {"/v21.0/me/adaccounts?limit=1&after=act_1234567890123456", "act_6543210987654321", false},
      {"/v21.0/me/adaccounts?limit=5", "act_6543210987654321", false},
      {"/v21.0/act_6543210987654321/campaigns?limit=5", "120200000000000003", false},
  };
  for (const auto& c : cases) {
    auto got = kit.get(c.target, {"Authorization: Bearer " + kit.key()});
    ASSERT_EQ(got.status, 200) << c.target << ": " << got.body;
    const auto paging = got.json()["paging"];
    EXPECT_EQ(paging["cursors"]["after"], c.after) << c.target;
    EXPECT_EQ(paging.contains("next"), c.next) << c.target << ": " << paging.dump();
    if (c.next) EXPECT_NE(paging["next"], "") << c.target;
  }
}

}  // namespace
