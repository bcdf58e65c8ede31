// Google Ads reads every stream as a query-language search of the chosen
// account through the sign-in service: the days of each report bounded in
// the query, pages followed by their token, the last 90 days read again as
// their conversions still arrive.
// Its accounts' rows and its second sync are a row of
// builtin_ads_accounts_test.cpp.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_ads_setups.hpp"
#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"
#include "kit_http.hpp"

namespace {

using namespace builtin::ads;

// Google's search pages over the kit's Google Ads sheet, two rows a page: a
// page names `nextPageToken` only while more follow ("next_page_token is not
// returned for the last page", SearchGoogleAdsResponse), and an answer
// without rows carries no `results`, only its field mask.
TEST(BuiltinGoogleAds, ASearchPageNamesATokenOnlyWhileMoreFollow) {
  std::ifstream in(builtin::fixtures("google_ads") / "provider.yaml");
  const std::string sheet{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto campaign = [](const std::string& id) {
    return kit_http::Json{{"id", "c" + id},
                          {"customer", {{"resourceName", "customers/1234567890"}, {"id", "1234567890"}}},
                          {"campaign", {{"resourceName", "customers/1234567890/campaigns/" + id}, {"id", id}}}};
  };
  kit_http::Kit kit(sheet, {{"campaign", kit_http::Json::array({campaign("1"), campaign("2"), campaign("3")})}});
  const std::string search = "/api/local/google-ads/v26/customers/1234567890/googleAds:search";
  struct Case {
    std::string where;
    std::vector<std::size_t> pages;  // the rows of each page, the last without a token
  } cases[] = {
      {"", {2, 1}},
      {" WHERE campaign.id != 3", {2}},
      {" WHERE campaign.id = 3", {1}},
      {" WHERE campaign.id = 9", {0}},
  };
  for (const auto& c : cases) {
    kit_http::Json body{{"query", "SELECT campaign.id FROM campaign" + c.where}};
    for (std::size_t page = 0; page < c.pages.size(); ++page) {
      auto got = kit.post_json(search, body);
      ASSERT_EQ(got.status, 200) << c.where << ": " << got.body;
      auto answer = got.json();
      EXPECT_EQ(answer["fieldMask"], "campaign.id") << c.where;
      if (c.pages[page] == 0) {
        EXPECT_FALSE(answer.contains("results")) << c.where << ": " << got.body;
      } else {
        EXPECT_EQ(answer["results"].size(), c.pages[page]) << c.where << ": " << got.body;
      }
      const bool last = page + 1 == c.pages.size();
      ASSERT_EQ(answer.contains("nextPageToken"), !last) << c.where << ": " << got.body;
      if (!last) body["pageToken"] = answer["nextPageToken"];
    }
  }
}

TEST(BuiltinGoogleAds, ThrottlingIsWaitedOutAndARevokedSignInAsksToReconnect) {
  // The wait Google names in retryDelay.
  builtin::expect_busy_waited_out(google_ads(), "ads", 5, std::chrono::seconds(12));
  builtin::expect_revoked(google_ads(),
                          "Google Ads refused the sign-in (The OAuth token has been revoked.). Reconnect Google Ads.");
}

TEST(BuiltinGoogleAds, AnExpiredTokenIsRenewedAndTheCallMadeAgain) {
  builtin::expect_expired_renewed(google_ads(), "ads", 5);
}

// A bulk edit made more changes than one change-event query holds (10,000
// rows): the day is split by time, and an hour that still holds too many is
// read in parts from the last change time read, to the microsecond Google
// gives it, so every change lands once, also when more than 10,000 of them
// were committed within one second.
TEST(BuiltinGoogleAds, ADayOfMoreChangesThanOneQueryHoldsLandsWhole) {
  struct Case {
    const char* set;
    std::uint64_t changes;
  } cases[] = {
      {"busy_day", 25000},     // ten a second from 14:00
      {"busy_second", 10500},  // all within 14:00:00
  };
  for (const auto& c : cases) {
    auto test = google_ads();
    test.streams = std::vector<std::string>{"change_history"};
    test.set = c.set;
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << c.set << ": " << result.error().message();
    builtin::expect_clean("google_ads", *result);
    ASSERT_EQ(result->runs.size(), 1u) << c.set;
    EXPECT_EQ(result->runs[0].error, std::nullopt) << c.set;
    EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"change_history", c.changes}})) << c.set;
  }
}

// Google keeps change events for 30 days and refuses a query that starts
// earlier (START_DATE_TOO_OLD). A source synced again 40 days after its
// last sync reads the change history from the oldest day Google keeps, 29
// days before today (today is the 30th), rather than from its cursor,
// which Google would refuse at every sync from then on.
TEST(BuiltinGoogleAds, ChangesAreAskedForOnlyOverTheDaysGoogleKeepsThemAfterALongPause) {
  auto test = google_ads();
  test.streams = std::vector<std::string>{"change_history"};
  test.again_later = std::chrono::days(40);
  auto result = builtin::synced_twice("google_ads", std::move(test));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->runs[1].rows_by_stream, (builtin::Rows{{"change_history", 2}}));
  EXPECT_EQ(builtin::answered_with(result->runs[1], 400), 0u);
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(40);
  // The account counts days in Berlin, an hour or two ahead of UTC, so its
  // 30th day back is never before UTC's.
  const std::string oldest = date::format("%F", today - std::chrono::days(29));
  std::size_t asked = 0;
  for (const auto& params : builtin::sent(result->runs[1].calls, "search")) {
    const std::string query = builtin::param(params, "query").value_or("");
    const std::string bound = "change_event.change_date_time >= '";
    auto at = query.find(bound);
    ASSERT_NE(at, std::string::npos) << query;
    EXPECT_GE(query.substr(at + bound.size(), 10), oldest) << query;
    ++asked;
  }
  EXPECT_GT(asked, 0u);
}

// Google serves the days of a report for the last 37 months and refuses a
// query whose segments.date starts before them, which would fail every sync
// of a source whose start date lies further back: each daily report is read
// from within them.
TEST(BuiltinGoogleAds, AStartDateBeforeThe37MonthsOfDaysIsReadFromWithinThem) {
  auto test = builtin::test("google_ads", {{"customer_id", "2345678901"},
                                           {"login_customer_id", "9990001112"},
                                           {"currency", "EUR"},
                                           {"time_zone", "Europe/Berlin"},
                                           {"start_date", builtin::days_ago(1500)}});
  test.streams = std::vector<std::string>{"ads", "keywords", "shopping", "adgroups", "assets", "geo"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("google_ads", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  EXPECT_EQ(builtin::answered_with(result->runs[0], 400), 0u);
  std::string first = "9999";
  std::size_t asked = 0;
  for (const auto& params : builtin::sent(result->runs[0].calls, "search")) {
    const std::string query = builtin::param(params, "query").value_or("");
    const std::string bound = "segments.date BETWEEN '";
    auto at = query.find(bound);
    if (at == std::string::npos) continue;
    ++asked;
    first = std::min(first, query.substr(at + bound.size(), 10));
  }
  ASSERT_GT(asked, 0u);
  // Today in the account's zone is the last of the 1,120 days (a day apart
  // from UTC's near midnight).
  EXPECT_GE(first, builtin::days_ago(1120));
  EXPECT_LE(first, builtin::days_ago(1118));
}

// A conversion action counts conversions up to 90 days after the click
// (ConversionAction click_through_lookback_window_days), on the click's day:
// the second sync asks again for the 90 days before, so a conversion reaching
// a click of 60 days ago restates that day, where only the 30 days of the
// default window were asked again.
TEST(BuiltinGoogleAds, TheSecondSyncReadsTheDaysOfTheLongestConversionWindowAgain) {
  auto test = builtin::test("google_ads", {{"customer_id", "2345678901"},
                                           {"login_customer_id", "9990001112"},
                                           {"currency", "EUR"},
                                           {"time_zone", "Europe/Berlin"},
                                           {"start_date", builtin::days_ago(120)}});
  test.streams = std::vector<std::string>{"ads"};
  auto result = builtin::synced_twice("google_ads", std::move(test), "late_conversion");
  ASSERT_TRUE(result);
  std::vector<std::string> served;
  for (const auto& call : result->runs[1].calls) {
    if (call.endpoint == std::optional<std::string>("search"))
      served.insert(served.end(), call.served.begin(), call.served.end());
  }
  EXPECT_NE(std::find(served.begin(), served.end(), "ad_8"), served.end()) << testing::PrintToString(served);
}

// Google refuses a change-event query without a LIMIT or with one above
// 10,000, so a day is never read whole by asking for more rows.
TEST(BuiltinGoogleAds, AChangeQueryMustNameALimitOfAtMostTenThousand) {
  struct Case {
    const char* limit;  // what the query's LIMIT clause becomes
    const char* violation;
  } cases[] = {
      {"LIMIT 25000", "query: a query of change_event takes a LIMIT of at most 10000, not 25000"},
      {"", "query: a query of change_event needs a LIMIT of at most 10000"},
  };
  for (const auto& c : cases) {
    auto test = google_ads();
    test.streams = std::vector<std::string>{"change_history"};
    std::string text;
    for (const auto& b : tarvo_ingest::catalog::builtin_connectors()) {
      if (b.name == "google_ads") text = b.text;
    }
    auto at = text.find("LIMIT 10000");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("LIMIT 10000").size(), c.limit);
    auto manifest = tarvo_ingest::manifest::Manifest::parse(text);
    ASSERT_TRUE(manifest) << manifest.error().text();
    test.connector = std::make_shared<const tarvo_ingest::manifest::Manifest>(std::move(*manifest));
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_FALSE(result->violations.empty()) << c.limit;
    EXPECT_NE(result->violations[0].find(c.violation), std::string::npos) << result->violations[0];
  }
}

}  // namespace
