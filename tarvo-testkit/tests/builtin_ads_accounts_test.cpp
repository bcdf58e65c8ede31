// The built-in ad connectors in one table: each account a kit plays lands
// only its own rows, and a second sync reads the settling days again and
// lands each row once. Each connector's row adds what its provider's calls
// must show; its other faults are in its own file.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "builtin_ads_setups.hpp"
#include "builtin_kit_support.hpp"
#include "builtin_landings.hpp"
#include "builtin_scenarios.hpp"

namespace {

using Result = tarvo_testkit::ConnectorTestResult;
using Setup = std::function<tarvo_testkit::ConnectorTest()>;

// One account of a kit and the rows it lands: the first is the one every
// kit's run lands (builtin_landings.hpp).
struct Account {
  std::string id;
  builtin::Rows rows;
};

struct AdConnector {
  std::string name;
  // The setup of a source on one account.
  std::function<tarvo_testkit::ConnectorTest(const std::string& account)> setup;
  // The accounts whose one sync each lands its own rows; none when the
  // connector's kit plays one account.
  std::vector<Account> accounts;
  // Whether each of those syncs used every rule of the kit.
  bool every_rule_used = false;
  // What else each of those syncs shows.
  std::function<void(const Result&, const std::string& account)> each_sync;
  // The second sync: its setup, the kit's scenario between the two syncs,
  // the rows it lands (of the streams named; with `all_streams`, of every
  // stream) and what else it shows.
  Setup again;
  std::string again_after = "changed_day";
  builtin::Rows rows_again;
  bool all_streams = false;
  std::function<void(const Result&)> second_sync;
};

void PrintTo(const AdConnector* c, std::ostream* os) { *os << c->name; }

// How many calls of a sync went to the endpoint.
std::size_t calls_to(const tarvo_testkit::SyncReport& run, const std::string& endpoint) {
  std::size_t n = 0;
  for (const auto& call : run.calls) n += call.endpoint == std::optional<std::string>(endpoint);
  return n;
}

// The earliest value of a parameter among the calls to an endpoint.
std::string earliest(const tarvo_testkit::SyncReport& run, const std::string& endpoint, const std::string& name) {
  auto sent = builtin::sent(run.calls, endpoint);
  std::string first = sent.empty() ? "" : builtin::param(sent.front(), name).value_or("");
  for (const auto& p : sent) first = std::min(first, builtin::param(p, name).value_or(""));
  return first;
}

// What the kit served to the calls of an endpoint of a sync (any, when
// none is named), in order.
std::vector<std::string> served(const tarvo_testkit::SyncReport& run, const std::string& endpoint = "") {
  std::vector<std::string> out;
  for (const auto& c : run.calls) {
    if (endpoint.empty() || c.endpoint == std::optional<std::string>(endpoint)) {
      out.insert(out.end(), c.served.begin(), c.served.end());
    }
  }
  return out;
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

// The value of a header every call of a sync carried; fails for a call
// without it.
void expect_header_on_every_call(const tarvo_testkit::SyncReport& run, const std::string& header,
                                 const std::function<void(const std::string&)>& check) {
  for (const auto& call : run.calls) {
    auto it = std::find_if(call.headers.begin(), call.headers.end(), [&](const auto& h) { return h.first == header; });
    ASSERT_NE(it, call.headers.end()) << call.path;
    check(it->second);
  }
}

namespace ads = builtin::ads;

const AdConnector kAds[] = {
    // Amazon Ads lists the chosen profile's campaigns and ad groups and reads
    // each window's campaign figures as a report job.
    {.name = "amazon_ads",
     .setup = ads::amazon,
     .accounts = {{ads::kAmazonDollars, builtin::landed("amazon_ads")},
                  // The Canadian marketplace, in Canadian dollars.
                  {ads::kAmazonCanadianDollars,
                   {{"profiles", 2}, {"sp_campaigns", 1}, {"sp_ad_groups", 1}, {"sp_campaign_reports", 1}}}},
     .every_rule_used = true,
     .each_sync =
         [](const Result& result, const std::string&) {
           // Every report was first said to be pending; those with rows were
           // downloaded (the kit names no file for a report without rows).
           const auto& run = result.runs[0];
           const std::size_t made = calls_to(run, "report");
           EXPECT_GE(made, 1u);
           EXPECT_EQ(calls_to(run, "report_status"), 2 * made);
           EXPECT_GE(calls_to(run, "report_file"), 1u);
           EXPECT_LE(calls_to(run, "report_file"), made);
         },
     .again = [] { return ads::amazon(); },
     // The restated day replaces its row and yesterday is new: five rows.
     .rows_again = {{"sp_campaign_reports", 5}}},
    // TikTok Ads reads its reports by day with the advertiser the setup names.
    {.name = "tiktok_ads",
     .setup = ads::tiktok,
     .accounts =
         {// The account in euros, with a day on which an ad served nothing.
          {"7000000000000000001", builtin::landed("tiktok_ads")},
          {"7000000000000000002", {{"ads", 1}, {"geo", 1}, {"entities", 1}}}},
     .each_sync =
         [](const Result& result, const std::string&) {
           // The reports ask for the days from the start date to today.
           for (const auto& p : builtin::sent(result.runs[0].calls, "report")) {
             EXPECT_GE(builtin::param(p, "start_date").value_or(""), builtin::days_ago(10));
             EXPECT_LE(builtin::param(p, "end_date").value_or("~"), builtin::days_ago(0));
           }
         },
     .again = [] { return ads::tiktok("7000000000000000001"); },
     // ad_4 restated, ad_6 new: five rows, not six.
     .rows_again = {{"ads", 5}},
     .second_sync =
         [](const Result& result) {
           ASSERT_FALSE(builtin::sent(result.runs[1].calls, "report").empty());
           // The 28 days read again stop at the start the setup chose.
           EXPECT_EQ(earliest(result.runs[1], "report", "start_date"), builtin::days_ago(10));
         }},
    // Snapchat Ads reads each ad's daily stats in the account's time zone.
    {.name = "snap_ads",
     .setup =
         [](const std::string& account) {
           // The currency and time zone the account's choice keeps.
           return account == ads::kSnapEuro ? ads::snap(account, "EUR", "Europe/Berlin")
                                            : ads::snap(account, "USD", "America/Los_Angeles");
         },
     .accounts =
         {// Euros in Berlin, with a day on which an ad served nothing.
          {ads::kSnapEuro, builtin::landed("snap_ads")},
          {ads::kSnapDollar, {{"campaigns", 1}, {"ad_squads", 1}, {"ads", 1}, {"ad_stats", 2}}}},
     .each_sync =
         [](const Result& result, const std::string&) {
           // The stats are asked by day from a midnight of the account's zone.
           auto stats = builtin::sent(result.runs[0].calls, "stats");
           ASSERT_FALSE(stats.empty());
           for (const auto& p : stats) {
             EXPECT_EQ(builtin::param(p, "granularity"), "DAY");
             EXPECT_EQ(builtin::param(p, "fields"),
                       "impressions,swipes,spend,video_views,conversion_purchases,conversion_purchases_value");
           }
         },
     .again = [] { return ads::snap(ads::kSnapEuro, "EUR", "Europe/Berlin"); },
     // stat_4 restated, stat_9 new: five rows, not six.
     .rows_again = {{"ad_stats", 5}},
     .second_sync =
         [](const Result& result) {
           ASSERT_FALSE(builtin::sent(result.runs[1].calls, "stats").empty());
           // The 28 days of look-back stop at the start the setup chose, ten
           // days back: its midnight in Berlin, the evening of the day before
           // in UTC.
           const auto* berlin = date::locate_zone("Europe/Berlin");
           std::istringstream chosen(builtin::days_ago(10));
           date::local_days day;
           chosen >> date::parse("%F", day);
           const auto start = std::chrono::floor<std::chrono::seconds>(berlin->to_sys(day));
           EXPECT_EQ(earliest(result.runs[1], "stats", "start_time"), date::format("%FT%TZ", start));
         }},
    // LinkedIn Ads reads the daily statistics of the chosen ad account one
    // day a request.
    {.name = "linkedin_ads",
     .setup = ads::linkedin,
     .accounts = {{"508000001", builtin::landed("linkedin_ads")},
                  // The account in dollars sees only its own rows.
                  {"508000002", {{"ads", 1}, {"entities", 1}, {"creatives", 1}, {"leads", 1}}}},
     .every_rule_used = true,
     .each_sync =
         [](const Result& result, const std::string& account) {
           // Each statistics call asks for one day, its account as a Rest.li list.
           for (const auto& call : result.runs[0].calls) {
             if (call.endpoint != std::optional<std::string>("analytics")) continue;
             ASSERT_TRUE(call.range) << call.path;
             EXPECT_EQ(call.range->start, call.range->end) << call.path;
             bool listed = false;
             for (const auto& [name, value] : call.params) {
               listed = listed || (name == "accounts" && value == "List(urn:li:sponsoredAccount:" + account + ")");
             }
             EXPECT_TRUE(listed) << testing::PrintToString(call.params);
           }
         },
     .again = [] { return ads::linkedin(); },
     // st_4's late conversions restate its row and yesterday is new: five
     // rows, not six.
     .rows_again = {{"ads", 5}},
     .second_sync =
         [](const Result& result) {
           // Every day since the start is within the 90 days read again.
           EXPECT_GE(calls_to(result.runs[1], "analytics"), 10u);
         }},
    // Meta Ads reads the insights of the chosen ad account by day.
    {.name = "meta_ads",
     .setup = ads::meta,
     .accounts = {{"1234567890123456", builtin::landed("meta_ads")},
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
                    {"leads", 1}}}},
     .every_rule_used = true,
     .each_sync =
         [](const Result& result, const std::string&) {
           // The access token never stands in an address.
           for (const auto& call : result.calls) {
             for (const auto& [name, value] : call.params) EXPECT_NE(name, "access_token") << call.path;
           }
         },
     .again = [] { return ads::meta(); },
     // ins_4's late purchases restate its row and yesterday is new: five rows,
     // not six.
     .rows_again = {{"insights", 5}},
     .second_sync =
         [](const Result& result) {
           // The second sync asked again for every day since the start.
           const auto now =
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
           bool from_start = false;
           for (const auto& call : result.runs[1].calls) {
             if (call.endpoint != std::optional<std::string>("insights") || !call.range || !call.range->start) continue;
             from_start = from_start || *call.range->start * 86400 <= now - 10 * 86400;
           }
           EXPECT_TRUE(from_start);
         }},
    // Microsoft Ads reads its reports as jobs: each window is submitted for
    // the chosen account, polled while Microsoft says it is pending, and
    // downloaded.
    {.name = "microsoft_ads",
     .setup = ads::microsoft,
     .accounts = {{"150000001", builtin::landed("microsoft_ads")},
                  // The account in euros: only its own rows are in its reports.
                  {"150000002", {{"keyword", 1}, {"ad", 1}, {"ad_group", 1}, {"asset_group", 1}}}},
     .every_rule_used = true,
     .each_sync =
         [](const Result& result, const std::string& account) {
           // The sign-in read the user's customer before anything else.
           ASSERT_FALSE(result.calls.empty());
           EXPECT_EQ(result.calls.front().endpoint, std::optional<std::string>("user"));
           // Every job answered "Pending" once before it named its file: a
           // report per stream up to yesterday, and one of today, which has
           // no row yet.
           const std::size_t submits = calls_to(result.runs[0], "submit");
           EXPECT_EQ(submits, 8u) << account;
           EXPECT_EQ(calls_to(result.runs[0], "poll"), 2 * submits) << account;
         },
     // At 13:00 UTC, where today is one day in UTC (the kit's records'),
     // in Pacific time (whose today no range may pass) and at UTC-12.
     .again =
         [] {
           auto test = ads::microsoft("150000001");
           const auto at =
               std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::hours(13);
           test.now = at;
           test.clock = std::make_shared<support::ClockFrom>(at);
           return test;
         },
     // keyword_4's late conversion restates its row; keyword_6 is new: five
     // rows, not six.
     .rows_again = {{"keyword", 5}},
     .second_sync =
         [](const Result& result) {
           auto submitted = served(result.runs[1], "submit");
           auto keywords = std::count_if(submitted.begin(), submitted.end(), [](const std::string& s) {
             return s.starts_with("KeywordPerformanceReportRequest:");
           });
           // Every day since the start is within the 30 days read again.
           EXPECT_EQ(keywords, 5);
         }},
    // X Ads signs every request through the sign-in service and reads the
    // promoted posts' stats 20 posts and 7 days a call.
    {.name = "x_ads",
     .setup = ads::x_ads,
     .accounts = {{"1a2b3c4d5e6", builtin::landed("x_ads")},
                  {"18ce54d4x5t",
                   {{"campaigns", 1},
                    {"line_items", 1},
                    {"promoted_tweets", 1},
                    {"tweets", 1},
                    {"cards", 1},
                    // Its one post, every day.
                    {"analytics_engagement", ads::x_ads_days("America/New_York")},
                    {"analytics_billing", ads::x_ads_days("America/New_York")}}}},
     .every_rule_used = true,
     .each_sync =
         [](const Result& result, const std::string& account) {
           // Every call carried the signature made for it.
           expect_header_on_every_call(result.runs[0], "authorization", [](const std::string& value) {
             EXPECT_TRUE(value.starts_with("OAuth ")) << value;
           });
           for (const auto& call : result.runs[0].calls) EXPECT_EQ(call.status, 200) << call.path;
           // The days from the start to today are three windows of at most a
           // week, each asked for every post not deleted before it at once, a
           // call a metric group and a placement (X itself, the X Audience
           // Platform).
           EXPECT_EQ(calls_to(result.runs[0], "stats"), 3u * 2u * 2u) << account;
         },
     .again = [] { return ads::x_ads(); },
     // Between the syncs X throttles: the 429 is waited out, and the days
     // read again replace their rows. pt4eu, deleted within the week read
     // again, is asked for it: its days after its first week up to
     // yesterday are new rows, the others' days are the rows they were.
     .again_after = "busy",
     .rows_again = {{"analytics_engagement",
                     3 * 7 + 2 * (ads::x_ads_days("Europe/Berlin") - 7) + (ads::x_ads_days("Europe/Berlin") - 8)}},
     .second_sync =
         [](const Result& result) {
           EXPECT_EQ(result.runs[1].error, std::nullopt);
           // The windows read again, a call a metric group and a placement,
           // and the refused ones.
           EXPECT_LE(calls_to(result.runs[1], "stats"), 3u * 2u * 2u + 2u);
           // X still credits a day's spend in its second week: the billing
           // figures are asked again from 14 days back, here stopped by the
           // start the setup chose, ten days back, at its midnight in Berlin.
           std::string billed_from;
           for (const auto& params : builtin::sent(result.runs[1].calls, "stats")) {
             if (builtin::param(params, "metric_groups") != std::optional<std::string>("BILLING")) continue;
             const std::string start = builtin::param(params, "start_time").value_or("");
             if (billed_from.empty() || start < billed_from) billed_from = start;
           }
           const auto* berlin = date::locate_zone("Europe/Berlin");
           std::istringstream chosen(ads::x_ads_start());
           date::local_days day;
           chosen >> date::parse("%F", day);
           const auto start = std::chrono::floor<std::chrono::seconds>(berlin->to_sys(day));
           EXPECT_EQ(billed_from, date::format("%FT%TZ", start));
         }},
    // Google Ads reads every stream as a query-language search of the chosen
    // account through the sign-in service.
    {.name = "google_ads",
     .setup = ads::google_ads,
     .accounts = {{"2345678901", builtin::landed("google_ads")},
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
                    {"change_history", 1}}}},
     .every_rule_used = true,
     .each_sync =
         [](const Result& result, const std::string&) {
           // Every call carried the manager account the client is reached
           // through.
           expect_header_on_every_call(result.runs[0], "login-customer-id",
                                       [](const std::string& value) { EXPECT_EQ(value, "9990001112"); });
         },
     .again = [] { return ads::google_ads(); },
     // ad_4's late conversion restates its row and yesterday is new: six rows
     // of ads, not seven. The days of each report are bounded in the query.
     .rows_again = {{"ads", 6}},
     .second_sync =
         [](const Result& result) {
           auto second = queries(result.runs[1]);
           auto ad_query = std::find_if(second.begin(), second.end(), [](const std::string& q) {
             return q.find("FROM ad_group_ad WHERE segments.date") != std::string::npos;
           });
           ASSERT_NE(ad_query, second.end());
           // Every day since the start is within the 30 days read again.
           auto from = ad_query->find("BETWEEN '");
           ASSERT_NE(from, std::string::npos) << *ad_query;
           EXPECT_LE(ad_query->substr(from + 9, 10), builtin::days_ago(10)) << *ad_query;
         }},
    // OpenAI Ads reads its daily insights over a time range, the last days
    // read again.
    {.name = "openai_ads",
     .again =
         [] {
           auto test = builtin::test("openai_ads", {{"start_date", builtin::days_ago(10)}});
           test.streams = std::vector<std::string>{"ad_insights"};
           return test;
         },
     .again_after = "new_day",
     .rows_again = {{"ad_insights", 5}},
     .all_streams = true,
     .second_sync =
         [](const Result& result) {
           for (const auto& call : result.runs[1].calls) {
             if (call.endpoint != std::optional<std::string>("insights")) continue;
             EXPECT_TRUE(call.range && call.range->start) << call.path;
           }
           EXPECT_EQ(served(result.runs[1], "insights"), (std::vector<std::string>{"ins_4", "ins_9"}));
         }},
    // Axon's restated day lands once on the next sync.
    {.name = "axon_ads",
     .again =
         [] {
           return builtin::test("axon_ads", {{"start_date", builtin::days_ago(10)}});
         },
     // ads_4 is restated in place, ads_6 is new: five rows, not six.
     .rows_again = {{"ads", 5}},
     .all_streams = true,
     .second_sync =
         [](const Result& result) {
           EXPECT_EQ(served(result.runs[1]), (std::vector<std::string>{"ads_4", "ads_6"}));
         }},
};

std::vector<const AdConnector*> with_accounts() {
  std::vector<const AdConnector*> out;
  for (const auto& c : kAds) {
    if (!c.accounts.empty()) out.push_back(&c);
  }
  return out;
}

std::vector<const AdConnector*> every_connector() {
  std::vector<const AdConnector*> out;
  for (const auto& c : kAds) out.push_back(&c);
  return out;
}

std::string name_of(const testing::TestParamInfo<const AdConnector*>& info) { return info.param->name; }

class BuiltinAdsAccount : public testing::TestWithParam<const AdConnector*> {};
class BuiltinAdsSecondSync : public testing::TestWithParam<const AdConnector*> {};

TEST_P(BuiltinAdsAccount, EachAccountLandsItsOwnRows) {
  const AdConnector& c = *GetParam();
  for (const auto& account : c.accounts) {
    auto result = support::run_test(c.setup(account.id));
    ASSERT_TRUE(result) << result.error().message();
    builtin::expect_clean(c.name, *result);
    if (c.every_rule_used) {
      EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
    }
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, account.rows) << account.id;
    if (c.each_sync) c.each_sync(*result, account.id);
  }
}

TEST_P(BuiltinAdsSecondSync, ReadsTheSettlingDaysAgainAndLandsEachRowOnce) {
  const AdConnector& c = *GetParam();
  auto result = builtin::synced_twice(c.name, c.again(), c.again_after);
  ASSERT_TRUE(result);
  if (c.all_streams) {
    EXPECT_EQ(result->runs[1].rows_by_stream, c.rows_again);
  } else {
    for (const auto& [stream, rows] : c.rows_again) {
      EXPECT_EQ(result->runs[1].rows_by_stream.at(stream), rows) << stream;
    }
  }
  if (c.second_sync) c.second_sync(*result);
}

INSTANTIATE_TEST_SUITE_P(Connectors, BuiltinAdsAccount, testing::ValuesIn(with_accounts()), name_of);
INSTANTIATE_TEST_SUITE_P(Connectors, BuiltinAdsSecondSync, testing::ValuesIn(every_connector()), name_of);

}  // namespace
