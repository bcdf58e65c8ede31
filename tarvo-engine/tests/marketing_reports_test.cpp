// The marketing reports on a served engine whose ads model is a view over
// rows the test writes: the overview, ad insights, the unified report and
// saved reports, each answer held against DuckDB's own SQL over those rows.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/models.hpp"
#include "engine/reports/data.hpp"
#include "engine/reports/unified.hpp"
#include "engine/studio/deadline.hpp"
#include "engine/usage/queue.hpp"
#include "golden.hpp"
#include "served_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace reports = tarvo_engine::reports;
using std::chrono::year;

// Three platforms for a week, one of them quiet on one day; a campaign
// renamed mid-week; spend without a EUR amount on one day; and, a week
// earlier, rows without a platform and rows of the platform "Unknown".
constexpr const char* kRows = R"(
CREATE TABLE raw.ad_rows AS
SELECT DATE '2024-03-01' + CAST(d AS INTEGER) AS v_date, p AS v_ad_platform, 'acc-' || p AS v_account_id, 'Account ' || p AS v_account_name,
       p || '-c1' AS v_campaign_id, CASE WHEN d < 4 THEN 'Spring' ELSE 'Spring Sale' END AS v_campaign_name,
       p || '-g1' AS v_ad_group_id, 'Group one' AS v_ad_group_name, p || '-a' || (d % 2) AS v_ad_id,
       'Ad ' || (d % 2) AS v_ad_name, CAST(100 * (d + 1) AS BIGINT) AS v_impressions, CAST(10 + d AS BIGINT) AS v_clicks,
       10.0 * (i + 1) + d AS v_spend, 10.0 * (i + 1) + d AS v_spend_local, 3.0 * (i + 1) + d AS v_revenue,
       1.0 AS v_conversions, 'EUR' AS v_currency_reporting, 'EUR' AS v_currency_source
FROM range(7) t(d), (VALUES ('google_ads', 0), ('meta_ads', 1), ('tiktok_ads', 2)) q(p, i)
WHERE NOT (p = 'tiktok_ads' AND d = 3)
UNION ALL
SELECT DATE '2024-03-03', 'google_ads', 'acc-google_ads', 'Account google_ads', 'google_ads-c1', 'Spring',
       'google_ads-g1', 'Group one', '0', 'No ad', 0, 0, NULL, 1234.5, NULL, 0, 'EUR', 'USD'
UNION ALL
SELECT DATE '2024-02-20' + CAST(d AS INTEGER), CASE WHEN d = 0 THEN NULL ELSE 'Unknown' END, NULL, NULL, 'x-c', 'Other', NULL, NULL,
       'x-' || d, 'Other ad', 10, 1, 5.0, 5.0, 1.0, 0, 'EUR', 'EUR'
FROM range(2) t(d);
CREATE VIEW models.ads AS SELECT * FROM raw.ad_rows;
)";

class MarketingReports : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    std::map<std::string, std::string> settings{{"usage_sharing", "on"}};
    if (!currency_.empty()) settings["reporting_currency"] = currency_;
    start({.settings = std::move(settings), .usage_endpoint = "http://127.0.0.1:9"});
    tarvo_engine::control::Model ads{.id = "m-ads",
                                     .name = "Ads",
                                     .slug = "ads",
                                     .sql = "SELECT * FROM raw.ad_rows",
                                     .materialization = "view",
                                     .status = "valid",
                                     .created_at = "2024-01-01T00:00:00+00:00",
                                     .updated_at = "2024-01-01T00:00:00+00:00",
                                     .tarvo_model = "ads"};
    auto inserted = tarvo_engine::control::insert_model(state_->control(), ads);
    ASSERT_TRUE(inserted) << inserted.error().chain();
    auto made = state_->workspace().warehouse()->query(kRows);
    ASSERT_TRUE(made) << made.error().chain();
    serve();
  }

  // Every cell as text, in the statement's order (a projection keeps it) ("NULL" for SQL NULL), row by row.
  std::vector<std::vector<std::string>> hand(const std::string& sql) {
    auto reader = state_->workspace().reader();
    EXPECT_TRUE(reader);
    auto r = reader->query("SELECT COLUMNS(*)::VARCHAR FROM (" + sql + ")");
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().chain());
    std::vector<std::vector<std::string>> out;
    if (!r) return out;
    for (std::size_t i = 0; i < r->row_count(); ++i) {
      auto& row = out.emplace_back();
      for (std::size_t c = 0; c < r->column_count(); ++c) row.push_back(r->text(i, c).value().value_or("NULL"));
    }
    return out;
  }

  Json unified(Json body) {
    auto r = call("POST", "/v1/reports/marketing/query", body.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    return Json::parse(r.body);
  }

  std::string currency_ = "EUR";  // the reporting currency, none when empty

  std::int64_t views() {
    auto q = state_->usage().queue();
    auto st = (*q)->prepare("SELECT count(*) FROM events WHERE name = 'Report Viewed'");
    auto row = st->step();
    return row && *row ? st->column_int64(0).value_or(-1) : -1;
  }
};

TEST_F(MarketingReports, OverviewFillsEveryDayOfEveryPlatformAndNamesUnconvertedSpend) {
  auto r = call("GET", "/v1/reports/marketing-overview?from=2024-03-01&to=2024-03-07");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto o = Json::parse(r.body);
  EXPECT_EQ(o["available"], true);
  EXPECT_EQ(o["platforms"], Json::parse(R"(["google_ads","meta_ads","tiktok_ads"])"));
  EXPECT_EQ(o["currencies"], Json::parse(R"(["EUR"])"));
  EXPECT_EQ(o["notices"], Json::array({"USD 1,234.50 of ad spend on 1 day has no EUR exchange rate, so it is not in "
                                       "these figures."}));
  ASSERT_EQ(o["daily"].size(), 21u);
  // The quiet day is there with 0; every entry is DuckDB's own sum of that day.
  auto by_hand = hand(
      "SELECT CAST(d.day AS VARCHAR), p.p, CAST(COALESCE(SUM(a.v_spend), 0) AS DOUBLE) FROM "
      "(SELECT CAST(range AS DATE) AS day FROM range(DATE '2024-03-01', DATE '2024-03-08', INTERVAL 1 DAY)) d "
      "CROSS JOIN (VALUES ('google_ads'), ('meta_ads'), ('tiktok_ads')) p(p) "
      "LEFT JOIN raw.ad_rows a ON a.v_date = d.day AND a.v_ad_platform = p.p GROUP BY 1, 2 ORDER BY 1, 2");
  ASSERT_EQ(by_hand.size(), 21u);
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(o["daily"][i]["day"], by_hand[i][0]) << i;
    EXPECT_EQ(o["daily"][i]["platform"], by_hand[i][1]) << i;
    EXPECT_EQ(o["daily"][i]["spend"].get<double>(), std::stod(by_hand[i][2])) << i;
  }
  EXPECT_EQ(o["daily"][11]["platform"], "tiktok_ads");
  EXPECT_EQ(o["daily"][11]["spend"], 0.0);
  auto totals = hand(
      "SELECT SUM(v_spend), SUM(v_revenue), SUM(v_conversions) FROM raw.ad_rows "
      "WHERE v_date BETWEEN DATE '2024-03-01' AND DATE '2024-03-07'");
  EXPECT_EQ(o["spend"].get<double>(), std::stod(totals[0][0]));
  EXPECT_EQ(o["revenue"].get<double>(), std::stod(totals[0][1]));
  EXPECT_EQ(o["conversions"].get<double>(), std::stod(totals[0][2]));
  EXPECT_EQ(o["mix"].size(), 3u);
}

// Without a reporting currency each row's spend stays in its source's own
// currency and the overview adds it up as it is: a week of EUR rows and a
// day of yen says so, where the answer listed no currency and no notice. A
// week in one currency, and a currency only on a row without spend, say
// nothing.
class MarketingReportsInOwnCurrencies : public MarketingReports {
 protected:
  MarketingReportsInOwnCurrencies() { currency_.clear(); }
};

TEST_F(MarketingReportsInOwnCurrencies, OverviewSaysWhenSpendIsInSeveralCurrencies) {
  auto added = state_->workspace().warehouse()->query(
      "INSERT INTO raw.ad_rows (v_date, v_ad_platform, v_spend, v_spend_local, v_currency_source) VALUES "
      "(DATE '2024-03-05', 'meta_ads', 5000, 5000, ' jpy')");
  ASSERT_TRUE(added) << added.error().chain();
  struct Case {
    const char* range;
    Json notices;  // null: none
  } cases[] = {
      {"from=2024-03-01&to=2024-03-07", Json::array({"Ad spend is in EUR, JPY; amounts are not converted."})},
      {"from=2024-03-01&to=2024-03-04", nullptr},  // EUR alone; the USD row has no spend
      {"from=2024-02-20&to=2024-02-21", nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("GET", std::string("/v1/reports/marketing-overview?") + c.range);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto o = Json::parse(r.body);
    EXPECT_EQ(o.contains("notices") ? o["notices"] : Json(), c.notices) << c.range << " " << r.body;
    // The figures themselves are the rows' own sum, as before.
    const std::string range(c.range);
    auto totals = hand(fmt::format("SELECT SUM(v_spend) FROM raw.ad_rows WHERE v_date BETWEEN DATE '{}' AND DATE '{}'",
                                   range.substr(5, 10), range.substr(19, 10)));
    EXPECT_EQ(o["spend"].get<double>(), std::stod(totals[0][0])) << c.range;
  }
}

TEST_F(MarketingReports, BadInputsAnswerTheirSentenceAndStoreNothing) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
    const char* error;  // the `error` of the answer; nullptr: the framework's plain-text refusal
  } cases[] = {
      {"GET", "/v1/reports/marketing-overview?from=2024-03-02&to=2024-03-01", "", 400,
       "The first day is after the last."},
      {"GET", "/v1/reports/ad-insights?from=2000-01-01&to=2025-01-20", "", 400, "A report covers 25 years at most."},
      {"GET", "/v1/reports/marketing-overview?from=2024-02-30&to=2024-03-01", "", 400,
       "\"2024-02-30\" is not a day (YYYY-MM-DD)."},
      {"GET", "/v1/reports/marketing-overview?from=x&to=y", "", 400, "\"x\" is not a day (YYYY-MM-DD)."},
      {"GET", "/v1/reports/marketing-overview/channels?from=2024-03-02&to=2024-03-01", "", 400,
       "The first day is after the last."},
      {"POST", "/v1/reports/marketing/query", R"({"from":"2024-03-01","to":"2024-03-07","compareFrom":"2024-02-01"})",
       400, "Both compareFrom and compareTo must be provided together."},
      {"POST", "/v1/reports/marketing/query", R"({"from":"bad","to":"2024-03-07","compareFrom":"2024-02-01"})", 400,
       "\"bad\" is not a day (YYYY-MM-DD)."},
      {"POST", "/v1/reports/marketing/query", R"({"from":"2024-03-01","to":"2024-03-07","level":"adset"})", 422,
       nullptr},
      {"GET", "/v1/reports/marketing-overview?from=2024-03-01", "", 400, nullptr},
      {"POST", "/v1/reports/saved", R"({"name":"   "})", 400, "Report name cannot be empty."},
      {"POST", "/v1/reports/saved", R"({"kind":"marketing"})", 422, nullptr},
  };
  const auto before = views();
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    if (c.error) {
      EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.target << " " << c.body;
    } else {
      EXPECT_TRUE(Json::parse(r.body, nullptr, false).is_discarded()) << r.body;
    }
  }
  EXPECT_EQ(Json::parse(call("GET", "/v1/reports/saved").body)["data"], Json::array());
  EXPECT_EQ(views(), before);
}

TEST_F(MarketingReports, DayRangesAtTheirEdges) {
  struct Case {
    const char* from;
    const char* to;
    unsigned status;
  } cases[] = {
      {"2024-03-01", "2024-03-01", 200}, {"2000-01-01", "2025-01-19", 200}, {"2000-01-01", "2025-01-20", 400},
      {"2024-02-29", "2024-03-01", 200}, {"2023-02-29", "2024-03-01", 400},
  };
  for (const auto& c : cases) {
    auto r = call("GET", fmt::format("/v1/reports/marketing-overview?from={}&to={}", c.from, c.to));
    EXPECT_EQ(r.status, c.status) << c.from << " " << c.to << ": " << r.body;
  }
}

TEST_F(MarketingReports, ARenamedCampaignIsOneRowNamedAfterItsLatestDay) {
  auto u = unified({{"from", "2024-03-01"}, {"to", "2024-03-07"}, {"level", "campaign"}});
  auto by_hand = hand(
      "SELECT v_ad_platform || '::' || v_campaign_id, arg_max(v_campaign_name, v_date), SUM(v_spend) "
      "FROM raw.ad_rows WHERE v_date BETWEEN DATE '2024-03-01' AND DATE '2024-03-07' GROUP BY 1 ORDER BY 3 DESC");
  ASSERT_EQ(u["rows"].size(), by_hand.size()) << u["rows"].dump();
  for (std::size_t i = 0; i < by_hand.size(); ++i) {
    EXPECT_EQ(u["rows"][i]["key"], by_hand[i][0]);
    EXPECT_EQ(u["rows"][i]["label"], by_hand[i][1]);
    EXPECT_EQ(u["rows"][i]["campaignName"], "Spring Sale");
    EXPECT_EQ(u["rows"][i]["spend"].get<double>(), std::stod(by_hand[i][2]));
  }
  auto total = hand(
      "SELECT SUM(v_spend), SUM(v_clicks) FROM raw.ad_rows WHERE v_date BETWEEN DATE '2024-03-01' AND DATE "
      "'2024-03-07'");
  EXPECT_EQ(u["totals"]["spend"].get<double>(), std::stod(total[0][0]));
  EXPECT_EQ(u["totals"]["clicks"], std::stoll(total[0][1]));
}

// A campaign given two names on its latest day is named after the higher
// one, whichever of its rows DuckDB groups first: the name was that of the
// group read first, so one campaign read "Ann" and another "Zed".
TEST_F(MarketingReports, TwoNamesOnTheLatestDayNameTheCampaignAlikeInEveryOrder) {
  struct Case {
    const char* first;
    const char* second;
    const char* name;
  } cases[] = {
      {"Alpha", "Beta", "Beta"},      {"Beta", "Alpha", "Beta"},      {"Zed", "Ann", "Zed"}, {"Ann", "Zed", "Zed"},
      {"Spring", "Summer", "Summer"}, {"Summer", "Spring", "Summer"}, {"x1", "x2", "x2"},    {"x2", "x1", "x2"}};
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(state_->workspace().warehouse()->query(fmt::format(
        "INSERT INTO raw.ad_rows (v_date, v_ad_platform, v_campaign_id, v_campaign_name, v_spend, "
        "v_currency_reporting) VALUES (DATE '2024-03-06', 'tie{0}', 'c{0}', 'Old', 1, 'EUR'), "
        "(DATE '2024-03-07', 'tie{0}', 'c{0}', '{1}', 1, 'EUR'), (DATE '2024-03-07', 'tie{0}', 'c{0}', '{2}', 1, "
        "'EUR')",
        ++n, c.first, c.second)));
  }
  auto u = unified({{"from", "2024-03-01"}, {"to", "2024-03-07"}, {"level", "campaign"}});
  std::map<std::string, Json> rows;
  for (const auto& r : u["rows"]) rows[r["key"].get<std::string>()] = r;
  n = 0;
  for (const auto& c : cases) {
    const std::string key = fmt::format("tie{0}::c{0}", ++n);
    ASSERT_TRUE(rows.contains(key)) << key;
    EXPECT_EQ(rows[key]["label"], c.name) << c.first << ", " << c.second;
    EXPECT_EQ(rows[key]["campaignName"], c.name) << c.first << ", " << c.second;
    EXPECT_EQ(rows[key]["spend"], 3.0);
  }
}

TEST_F(MarketingReports, NoPlatformAndUnknownShareOneChannelRow) {
  auto u = unified({{"from", "2024-02-20"}, {"to", "2024-02-21"}});
  ASSERT_EQ(u["rows"].size(), 1u) << u.dump();
  EXPECT_EQ(u["rows"][0]["key"], "Unknown");
  EXPECT_EQ(u["rows"][0]["spend"], 10.0);
  EXPECT_EQ(u["daily"].size(), 2u);
}

// The campaign was renamed within the comparison days: its previous spend
// is the spend of both names.
TEST_F(MarketingReports, TheComparisonMatchesRowsByKey) {
  auto u = unified({{"from", "2024-03-07"},
                    {"to", "2024-03-07"},
                    {"compareFrom", "2024-03-03"},
                    {"compareTo", "2024-03-06"},
                    {"level", "campaign"},
                    {"platforms", {"meta_ads", " "}}});
  ASSERT_EQ(u["rows"].size(), 1u) << u.dump();
  auto spends = hand(
      "SELECT SUM(v_spend) FILTER (WHERE v_date = DATE '2024-03-07'), SUM(v_spend) FILTER (WHERE v_date BETWEEN "
      "DATE '2024-03-03' AND DATE '2024-03-06') FROM raw.ad_rows WHERE v_ad_platform = 'meta_ads'");
  const double now = std::stod(spends[0][0]), before = std::stod(spends[0][1]);
  const auto& row = u["rows"][0];
  EXPECT_EQ(row["spend"].get<double>(), now);
  EXPECT_EQ(row["previousSpend"].get<double>(), before);
  EXPECT_DOUBLE_EQ(row["spendDeltaPct"].get<double>(), (now - before) / before * 100);
  EXPECT_EQ(u["compareTotals"]["spend"].get<double>(), before);
  EXPECT_EQ(u["compareTotals"]["leads"], 0);
  EXPECT_EQ(u["platforms"].size(), 3u);  // all copied days, no filter
}

TEST_F(MarketingReports, FiltersAndSearchAreBoundValues) {
  reports::unified::UnifiedMarketingQuery q{.parent_channel = " meta_ads ", .search = "o'brien"};
  auto f = reports::unified::filter_sql(q);
  EXPECT_EQ(f.sql.find("brien"), std::string::npos) << f.sql;
  EXPECT_EQ(f.values, (std::vector<std::string>{"meta_ads", "o'brien", "o'brien", "o'brien", "o'brien"}));
  EXPECT_EQ(reports::unified::filter_sql({}).sql, "TRUE");

  struct Case {
    Json body;
    std::size_t rows;
  } cases[] = {
      {{{"search", "SPRING sale"}, {"level", "campaign"}}, 3},
      // The text as written: "_" and "%" are no patterns.
      {{{"search", "spring_sale"}, {"level", "campaign"}}, 0},
      {{{"search", "%"}, {"level", "campaign"}}, 0},
      {{{"search", "x' OR '1'='1"}}, 0},
      {{{"search", "'"}}, 0},
      {{{"parentChannel", "meta_ads"}, {"level", "ad"}}, 2},
      {{{"parentCampaignId", "google_ads-c1"}, {"parentCampaignName", "nothing"}, {"level", "ad_set"}}, 1},
      {{{"accountIds", {"acc-tiktok_ads"}}}, 1},
  };
  for (auto& c : cases) {
    c.body["from"] = "2024-03-01";
    c.body["to"] = "2024-03-07";
    EXPECT_EQ(unified(c.body)["rows"].size(), c.rows) << c.body.dump();
  }
}

TEST_F(MarketingReports, AdLevelLeavesOutRowsWithoutARealAd) {
  auto u = unified({{"from", "2024-03-01"}, {"to", "2024-03-07"}, {"level", "ad"}});
  auto by_hand = hand(
      "SELECT v_ad_platform || '::' || v_ad_id, SUM(v_spend) FROM raw.ad_rows WHERE v_date BETWEEN DATE "
      "'2024-03-01' AND DATE '2024-03-07' AND v_ad_id <> '0' GROUP BY 1 ORDER BY 2 DESC, 1");
  ASSERT_EQ(u["rows"].size(), by_hand.size());
  for (std::size_t i = 0; i < by_hand.size(); ++i) {
    EXPECT_EQ(u["rows"][i]["key"], by_hand[i][0]);
    EXPECT_EQ(u["rows"][i]["spend"].get<double>(), std::stod(by_hand[i][1]));
    EXPECT_EQ(u["rows"][i]["image"], nullptr);
  }
  EXPECT_EQ(u["notices"].size(), 1u);
  EXPECT_EQ(u["attributionModels"], Json::array());
}

// A lead counts at the channel level under its platform's text, which must
// be the platform key ("google"), and at the campaign and ad levels under the
// lower-cased ids; a lead table without the columns counts nothing.
TEST_F(MarketingReports, LeadsCountByPlatformKeyCampaignAndAd) {
  ASSERT_TRUE(state_->workspace().warehouse()->query(
      "CREATE TABLE raw.g_1_raw_leads AS SELECT * FROM (VALUES ('google', 'GOOGLE_ADS-C1', 'google_ads-a0', "
      "TIMESTAMP '2024-03-02 10:00'), ('google', 'google_ads-c1', 'google_ads-a1', TIMESTAMP '2024-03-09 10:00'), "
      "('Google_Ads', 'meta_ads-c1', NULL, TIMESTAMP '2024-03-03 10:00')) t(platform, campaign_id, ad_id, "
      "created_time); CREATE TABLE raw.h_raw_leads AS SELECT 1 AS x"));
  struct Case {
    const char* level;
    const char* key;
    std::int64_t leads;
  } cases[] = {
      {"channel", "google_ads", 1},
      {"channel", "meta_ads", 0},
      {"campaign", "google_ads::google_ads-c1", 1},
      {"campaign", "meta_ads::meta_ads-c1", 1},
      {"ad", "google_ads::google_ads-a0", 1},
      {"ad", "google_ads::google_ads-a1", 0},
      {"ad_set", "google_ads::google_ads-c1::google_ads-g1", 0},
  };
  for (const auto& c : cases) {
    auto u = unified({{"from", "2024-03-01"}, {"to", "2024-03-07"}, {"level", c.level}});
    std::int64_t found = -1;
    for (const auto& row : u["rows"]) {
      if (row["key"] == c.key) found = row["leads"].get<std::int64_t>();
    }
    EXPECT_EQ(found, c.leads) << c.level << " " << c.key;
  }
}

TEST_F(MarketingReports, WithoutTheAdsModelNothingIsAvailable) {
  ASSERT_TRUE(tarvo_engine::control::delete_model(state_->control(), "m-ads"));
  auto u = unified(
      {{"from", "2024-03-01"}, {"to", "2024-03-07"}, {"compareFrom", "2024-02-01"}, {"compareTo", "2024-02-07"}});
  EXPECT_EQ(u["available"], false);
  EXPECT_EQ(u["rows"], Json::array());
  EXPECT_EQ(u["daily"], Json::array());
  // The only notice is the credit by channel's: no attribution model yet.
  EXPECT_EQ(u["notices"], Json::array({"Save an attribution model with one conversion to see credit by channel."}));
  EXPECT_EQ(u["compareTotals"], nullptr);
  EXPECT_EQ(u["totals"]["spend"], 0.0);
  auto o = Json::parse(call("GET", "/v1/reports/marketing-overview?from=2024-03-01&to=2024-03-07").body);
  EXPECT_EQ(o["available"], false);
  EXPECT_FALSE(o.contains("notices"));
  EXPECT_EQ(o["daily"], Json::array());
  auto a = Json::parse(call("GET", "/v1/reports/ad-insights?from=2024-03-01&to=2024-03-01").body);
  EXPECT_EQ(a["available"], false);
  EXPECT_EQ(a["days"], 1);
}

namespace {

// The answer against its golden file under tarvo-engine/tests/unified_golden.
void expect_golden(const char* src, std::string_view name, const Json& got) {
  test::expect_golden(src, "tarvo-engine/tests/unified_golden", name, got);
}

}  // namespace

// The whole unified answer, at every level, with and without a comparison
// and a filter, against its golden file (TARVO_UPDATE_GOLDEN=1 writes them).
TEST_F(MarketingReports, TheUnifiedAnswersArePinned) {
  struct Case {
    const char* name;
    Json body;
  } cases[] = {
      {"channel_compared", {{"compareFrom", "2024-02-20"}, {"compareTo", "2024-03-03"}}},
      {"campaign_compared", {{"level", "campaign"}, {"compareFrom", "2024-03-01"}, {"compareTo", "2024-03-04"}}},
      {"ad_set", {{"level", "ad_set"}}},
      {"ad_compared", {{"level", "ad"}, {"compareFrom", "2024-02-20"}, {"compareTo", "2024-03-05"}}},
      {"ad_searched", {{"level", "ad"}, {"search", "ad 1"}, {"accountIds", {"acc-meta_ads", "acc-google_ads"}}}},
      {"campaign_of_one_channel", {{"level", "campaign"}, {"parentChannel", "tiktok_ads"}}},
      {"ad_of_one_campaign", {{"level", "ad"}, {"parentCampaignName", "Spring Sale"}, {"platforms", {"google_ads"}}}},
      // No row on the report's days: the currencies are those of the whole copy.
      {"quiet_days_compared",
       {{"from", "2024-02-24"}, {"to", "2024-02-25"}, {"compareFrom", "2024-02-20"}, {"compareTo", "2024-02-21"}}},
  };
  const char* src = std::getenv("TARVO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  for (auto& c : cases) {
    if (!c.body.contains("from")) c.body["from"] = "2024-03-01", c.body["to"] = "2024-03-07";
    const Json got = unified(c.body);
    expect_golden(src, c.name, got);
  }
}

// Rows made to meet the report's edges: a timestamp day, integer account,
// campaign and ad set ids, spends tied with different labels and with one
// label (the key decides), an ad id '' and NULL and '0', a campaign renamed
// on its latest day and one of two accounts, no platform and empty names,
// four reporting currencies and none, a platform and a currency only on the
// comparison days, and a row between the two periods. The whole answer at
// every level, with comparisons, an empty comparison, empty report days and
// filters, against its golden file (TARVO_UPDATE_GOLDEN=1 writes them).
TEST_F(MarketingReports, TheUnifiedAnswersHoldTiesTypesCurrenciesAndEmptyPeriods) {
  ASSERT_TRUE(state_->workspace().warehouse()->query(R"(
CREATE TABLE raw.edge_ads AS
SELECT CAST(t AS TIMESTAMP) AS v_date, p AS v_ad_platform, CAST(acc AS INTEGER) AS v_account_id, 'Account' AS v_account_name,
       CAST(camp AS INTEGER) AS v_campaign_id, cname AS v_campaign_name, CAST(grp AS INTEGER) AS v_ad_group_id,
       gname AS v_ad_group_name, ad AS v_ad_id, aname AS v_ad_name, CAST(imp AS BIGINT) AS v_impressions,
       CAST(clk AS BIGINT) AS v_clicks, CAST(sp AS DOUBLE) AS v_spend, CAST(sp AS DOUBLE) AS v_spend_local,
       CAST(sp / 4 AS DOUBLE) AS v_revenue, CAST(clk % 3 AS DOUBLE) AS v_conversions, cur AS v_currency_reporting,
       'EUR' AS v_currency_source
FROM (VALUES
  ('2024-05-01 09:00', 'p_a', 1, 10, 'Camp X', 100, 'Set P', 'a1', 'Ad One', 100, 10, 20.0, 'EUR'),
  ('2024-05-03 18:00', 'p_a', 1, 10, 'Camp X', 100, 'Set P', 'a2', 'Ad Two', 100, 10, 20.0, 'EUR'),
  ('2024-05-02 10:00', 'p_a', 2, 11, 'Camp Y', 101, 'Set Q', 'a3', 'Ad Two', 50, 5, 20.0, 'USD'),
  ('2024-05-02 11:00', 'p_a', 1, 10, 'Camp X', 100, 'Set P', '0', 'Zero', 10, 1, 3.0, 'EUR'),
  ('2024-05-04 08:00', 'p_b', 3, 20, 'Camp Z', 200, NULL, '', 'Ad Blank', 10, 1, 7.5, NULL),
  ('2024-05-05 23:59', 'p_b', 3, 20, 'Camp Z renamed', 200, 'Set R', NULL, 'Ad Null', 10, 1, 2.5, 'EUR'),
  ('2024-05-06 12:00', NULL, 4, NULL, '', NULL, '', 'n1', '', 5, 0, 1.0, 'GBP'),
  ('2024-05-06 13:00', 'p_b', 5, 21, 'Camp W', 201, 'Set S', 'b1', 'Ad B', 30, 3, 0.0, 'EUR'),
  ('2024-05-07 01:00', 'p_b', 6, 21, 'Camp W', 201, 'Set S', 'b1', 'Ad B later', 30, 3, 4.0, 'EUR'),
  ('2024-04-21 10:00', 'p_a', 1, 10, 'Camp X old', 100, 'Set P', 'a1', 'Ad One old', 100, 10, 8.0, 'CHF'),
  ('2024-04-22 10:00', 'p_c', 7, 30, 'Camp C', 300, 'Set C', 'c1', 'Ad C', 10, 1, 3.0, 'CHF'),
  ('2024-04-28 10:00', 'p_a', 1, 10, 'Camp X', 100, 'Set P', 'a1', 'Ad One', 1, 1, 100.0, 'EUR')
) rows(t, p, acc, camp, cname, grp, gname, ad, aname, imp, clk, sp, cur);
CREATE OR REPLACE VIEW models.ads AS SELECT * FROM raw.edge_ads;
)"));
  const Json compared{{"compareFrom", "2024-04-20"}, {"compareTo", "2024-04-25"}};
  struct Case {
    const char* name;
    Json body;
  } cases[] = {
      {"edges_channel_compared", {{"level", "channel"}}},
      {"edges_campaign_compared", {{"level", "campaign"}}},
      {"edges_ad_set_compared", {{"level", "ad_set"}}},
      {"edges_ad_compared", {{"level", "ad"}}},
      {"edges_ad_empty_comparison", {{"level", "ad"}, {"compareFrom", "2024-01-01"}, {"compareTo", "2024-01-05"}}},
      {"edges_channel_empty_days", {{"level", "channel"}, {"from", "2024-06-01"}, {"to", "2024-06-02"}}},
      {"edges_campaign_searched", {{"level", "campaign"}, {"search", "camp"}, {"compareFrom", nullptr}}},
      {"edges_ad_set_of_one_platform", {{"level", "ad_set"}, {"platforms", {"p_b"}}}},
  };
  const char* src = std::getenv("TARVO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  for (auto& c : cases) {
    Json body = compared;
    body["from"] = "2024-05-01";
    body["to"] = "2024-05-07";
    for (const auto& [k, v] : c.body.items()) body[k] = v;
    if (body["compareFrom"].is_null()) body.erase("compareFrom"), body.erase("compareTo");
    const Json got = unified(body);
    expect_golden(src, c.name, got);
  }
}

// The answer's text, as sent, is byte for byte the dump of the report's
// JSON object, at every level, with and without comparisons and filters.
TEST_F(MarketingReports, TheUnifiedAnswerTextIsItsObjectDumped) {
  using std::chrono::year, std::chrono::month, std::chrono::day;
  using tarvo_engine::reports::Days;
  using tarvo_engine::reports::unified::MarketingLevel;
  const auto on = [](unsigned m, unsigned d) { return std::chrono::year_month_day{year{2024}, month{m}, day{d}}; };
  struct Case {
    Json body;
    MarketingLevel level;
    std::optional<Days> compare;
    std::optional<std::string> search;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::string> parent_channel;
  } cases[] = {
      {{}, MarketingLevel::Channel, std::nullopt, {}, {}, {}},
      {{{"compareFrom", "2024-02-20"}, {"compareTo", "2024-03-03"}},
       MarketingLevel::Channel,
       Days{on(2, 20), on(3, 3)},
       {},
       {},
       {}},
      {{{"level", "campaign"}, {"parentChannel", "tiktok_ads"}}, MarketingLevel::Campaign, {}, {}, {}, "tiktok_ads"},
      {{{"level", "ad_set"}, {"compareFrom", "2024-03-01"}, {"compareTo", "2024-03-04"}},
       MarketingLevel::AdSet,
       Days{on(3, 1), on(3, 4)},
       {},
       {},
       {}},
      {{{"level", "ad"}, {"compareFrom", "2024-02-20"}, {"compareTo", "2024-03-05"}},
       MarketingLevel::Ad,
       Days{on(2, 20), on(3, 5)},
       {},
       {},
       {}},
      {{{"level", "ad"}, {"search", "ad 1"}, {"platforms", {"google_ads", "meta_ads"}}},
       MarketingLevel::Ad,
       {},
       "ad 1",
       std::vector<std::string>{"google_ads", "meta_ads"},
       {}},
  };
  for (auto& c : cases) {
    c.body["from"] = "2024-03-01";
    c.body["to"] = "2024-03-07";
    auto r = call("POST", "/v1/reports/marketing/query", c.body.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    tarvo_engine::reports::unified::UnifiedMarketingQuery q;
    q.from = "2024-03-01";
    q.to = "2024-03-07";
    q.level = c.level;
    q.search = c.search;
    q.platforms = c.platforms;
    q.parent_channel = c.parent_channel;
    auto built =
        tarvo_engine::reports::unified::unified_marketing_report(*state_, q, Days{on(3, 1), on(3, 7)}, c.compare);
    ASSERT_TRUE(built) << built.error().chain();
    EXPECT_EQ(r.body,
              tarvo_engine::reports::unified::to_json(*built).dump(-1, ' ', false, Json::error_handler_t::replace))
        << c.body.dump();
    EXPECT_EQ(tarvo_engine::reports::unified::to_json_text(*built),
              tarvo_engine::reports::unified::to_json(*built).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// Figures that are not finite, a negative zero, the tiniest and the largest
// numbers and sums of tenths: the answer's text writes each of them, in the
// rows, the totals and the daily points, as the dump of its object does
// (null for the ones that are not finite).
TEST_F(MarketingReports, TheUnifiedAnswerTextWritesEveryKindOfNumberAsItsObject) {
  ASSERT_TRUE(state_->workspace().warehouse()->query(R"(
CREATE TABLE raw.odd_ads AS
SELECT CAST(t AS DATE) AS v_date, p AS v_ad_platform, 'acc' AS v_account_id, 'Account' AS v_account_name,
       'c-' || p AS v_campaign_id, 'Camp ' || p AS v_campaign_name, 'g-' || p AS v_ad_group_id, 'Set' AS v_ad_group_name,
       ad AS v_ad_id, 'Ad ' || ad AS v_ad_name, CAST(imp AS BIGINT) AS v_impressions, CAST(clk AS BIGINT) AS v_clicks,
       CAST(sp AS DOUBLE) AS v_spend, CAST(sp AS DOUBLE) AS v_spend_local, CAST(rev AS DOUBLE) AS v_revenue,
       CAST(conv AS DOUBLE) AS v_conversions, 'EUR' AS v_currency_reporting, 'EUR' AS v_currency_source
FROM (VALUES
  ('2024-05-01', 'p_n', 'nan_ad', 10, 1, 'nan', '1.0', '1'),
  ('2024-05-01', 'p_n', 'inf_ad', 10, 3, 'inf', '-inf', '0'),
  ('2024-05-02', 'p_n', 'zero_ad', 0, 0, '-0.0', '0.1', '-0.0'),
  ('2024-05-02', 'p_m', 'tiny', 7, 3, '1e-7', '1e21', '3'),
  ('2024-05-03', 'p_m', 'tenths', 1, 1, '0.1', '0.2', '0.1'),
  ('2024-05-04', 'p_m', 'tenths', 2, 1, '0.2', '0.1', '0.2'),
  ('2024-04-20', 'p_m', 'tiny', 1, 1, '3e-300', '1e300', '1'),
  ('2024-04-21', 'p_m', 'tenths', 1, 1, '0.0', '0.0', '0'),
  ('2024-04-22', 'p_n', 'zero_ad', 1, 1, 'nan', '-0.0', '0'),
  ('2024-04-23', 'p_n', 'inf_ad', 1, 1, '-inf', '123456789.125', '0')
) rows(t, p, ad, imp, clk, sp, rev, conv);
CREATE OR REPLACE VIEW models.ads AS SELECT * FROM raw.odd_ads;
)"));
  using std::chrono::month, std::chrono::day;
  using tarvo_engine::reports::Days;
  using tarvo_engine::reports::unified::MarketingLevel;
  const auto on = [](unsigned m, unsigned d) { return std::chrono::year_month_day{year{2024}, month{m}, day{d}}; };
  for (auto level : {MarketingLevel::Channel, MarketingLevel::Campaign, MarketingLevel::AdSet, MarketingLevel::Ad}) {
    for (bool compared : {false, true}) {
      tarvo_engine::reports::unified::UnifiedMarketingQuery q;
      q.from = "2024-05-01";
      q.to = "2024-05-07";
      q.level = level;
      const auto compare = compared ? std::optional<Days>(Days{on(4, 20), on(4, 25)}) : std::nullopt;
      auto built =
          tarvo_engine::reports::unified::unified_marketing_report(*state_, q, Days{on(5, 1), on(5, 7)}, compare);
      ASSERT_TRUE(built) << built.error().chain();
      const std::string text = tarvo_engine::reports::unified::to_json_text(*built);
      EXPECT_EQ(text,
                tarvo_engine::reports::unified::to_json(*built).dump(-1, ' ', false, Json::error_handler_t::replace))
          << static_cast<int>(level) << " " << compared;
      const Json answer = Json::parse(text);
      ASSERT_FALSE(answer["rows"].empty());
      // The spend of NaN (whose row comes first) and its daily points are null.
      EXPECT_EQ(answer["rows"][0]["spend"], nullptr) << text;
      EXPECT_EQ(answer["totals"]["spend"], nullptr);
      EXPECT_EQ(answer["daily"][0]["spend"], nullptr);
    }
  }
}

// Many ad rows, enough for DuckDB to read and group them on several threads:
// five platforms, 180 days, 600 ads, campaigns renamed on day 90, one ad id
// "0". At every level, with a comparison that overlaps the report's days,
// each row, the totals and the daily points against DuckDB's own sums of
// the rows (parallel sums add in no fixed order: equal to a billionth).
TEST_F(MarketingReports, ManyRowsAtEveryLevelAreDuckDbsOwnSums) {
  ASSERT_TRUE(state_->workspace().warehouse()->query(R"(
CREATE TABLE raw.many_ads AS
SELECT DATE '2024-01-01' + CAST(d AS INTEGER) AS v_date, 'platform_' || s AS v_ad_platform, 'acc-' || s AS v_account_id,
       'Account ' || s AS v_account_name, 'c-' || s || '-' || (a % 40) AS v_campaign_id,
       CASE WHEN d < 90 THEN 'Old ' ELSE 'Campaign ' END || (a % 40) AS v_campaign_name,
       'g-' || s || '-' || (a % 200) AS v_ad_group_id, 'Group ' || (a % 200) AS v_ad_group_name,
       CASE WHEN a = 7 THEN '0' ELSE 'ad-' || s || '-' || a END AS v_ad_id, 'Ad ' || a AS v_ad_name,
       CAST(1000 + (hash(d, a, s) % 9000) AS BIGINT) AS v_impressions, CAST(10 + (hash(a, d) % 90) AS BIGINT) AS v_clicks,
       round(2000.0 / pow(a + 1, 1.1) * (0.5 + (hash(s, d, a) % 100) / 100.0), 2) AS v_spend,
       round(2000.0 / pow(a + 1, 1.1) * (0.5 + (hash(s, d, a) % 100) / 100.0), 2) AS v_spend_local,
       round(3000.0 / pow(a + 1, 1.1) * ((hash(d, s) % 100) / 100.0), 2) AS v_revenue,
       CAST(hash(a, s, d) % 5 AS DOUBLE) AS v_conversions, 'EUR' AS v_currency_reporting, 'EUR' AS v_currency_source
FROM range(5) t1(s), range(180) t2(d), range(600) t3(a);
CREATE OR REPLACE VIEW models.ads AS SELECT * FROM raw.many_ads;
)"));
  const std::string now = "v_date BETWEEN DATE '2024-03-01' AND DATE '2024-06-28'";
  const std::string before = "v_date BETWEEN DATE '2024-01-15' AND DATE '2024-03-31'";
  auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); };
  struct Case {
    const char* level;
    const char* key;    // the row's key by hand
    const char* label;  // its name on its latest day
    const char* rows;   // the rows the level counts
  } cases[] = {
      {"channel", "v_ad_platform", "v_ad_platform", "TRUE"},
      {"campaign", "v_ad_platform || '::' || v_campaign_id", "v_campaign_name", "TRUE"},
      {"ad_set", "v_ad_platform || '::' || v_campaign_id || '::' || v_ad_group_id", "v_ad_group_name", "TRUE"},
      {"ad", "v_ad_platform || '::' || v_ad_id", "v_ad_name", "v_ad_id <> '0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto u = unified({{"from", "2024-03-01"},
                      {"to", "2024-06-28"},
                      {"compareFrom", "2024-01-15"},
                      {"compareTo", "2024-03-31"},
                      {"level", c.level}});
    auto by_hand = hand(fmt::format(
        "WITH n AS (SELECT {0} AS key, arg_max({1}, v_date) AS label, SUM(v_spend) AS spend, SUM(v_clicks) AS clicks, "
        "SUM(v_impressions) AS impressions FROM raw.many_ads WHERE {2} AND {3} GROUP BY 1), b AS (SELECT {0} AS key, "
        "SUM(v_spend) AS spend FROM raw.many_ads WHERE {2} AND {4} GROUP BY 1) SELECT n.key, n.label, n.spend, "
        "n.clicks, "
        "n.impressions, b.spend FROM n LEFT JOIN b USING (key) ORDER BY n.spend DESC, n.label, n.key",
        c.key, c.label, c.rows, now, before));
    ASSERT_EQ(u["rows"].size(), by_hand.size());
    ASSERT_GT(by_hand.size(), 4u);
    std::map<std::string, const Json*> rows;
    for (std::size_t i = 0; i < u["rows"].size(); ++i) {
      const auto& row = u["rows"][i];
      rows[row["key"].get<std::string>()] = &row;
      if (i > 0) {
        EXPECT_LE(row["spend"].get<double>(), u["rows"][i - 1]["spend"].get<double>() * (1 + 1e-9)) << i;
      }
    }
    for (const auto& want : by_hand) {
      ASSERT_TRUE(rows.contains(want[0])) << want[0];
      const Json& row = *rows[want[0]];
      EXPECT_EQ(row["label"], want[1]) << want[0];
      EXPECT_TRUE(near(row["spend"].get<double>(), std::stod(want[2]))) << row.dump();
      EXPECT_EQ(row["clicks"], std::stoll(want[3])) << want[0];
      EXPECT_EQ(row["impressions"], std::stoll(want[4])) << want[0];
      if (want[5] == "NULL") {
        EXPECT_EQ(row["previousSpend"], nullptr) << want[0];
      } else {
        EXPECT_TRUE(near(row["previousSpend"].get<double>(), std::stod(want[5]))) << row.dump();
      }
    }
    auto totals = hand(fmt::format(
        "SELECT SUM(v_spend) FILTER (WHERE {1}), SUM(v_clicks) FILTER (WHERE {1}), SUM(v_impressions) FILTER (WHERE "
        "{1}), SUM(v_revenue) FILTER (WHERE {1}), SUM(v_spend) FILTER (WHERE {2}), SUM(v_clicks) FILTER (WHERE {2}) "
        "FROM raw.many_ads WHERE {0}",
        c.rows, now, before));
    EXPECT_TRUE(near(u["totals"]["spend"].get<double>(), std::stod(totals[0][0])));
    EXPECT_EQ(u["totals"]["clicks"], std::stoll(totals[0][1]));
    EXPECT_EQ(u["totals"]["impressions"], std::stoll(totals[0][2]));
    EXPECT_TRUE(near(u["totals"]["platformRevenue"].get<double>(), std::stod(totals[0][3])));
    EXPECT_TRUE(near(u["compareTotals"]["spend"].get<double>(), std::stod(totals[0][4])));
    EXPECT_EQ(u["compareTotals"]["clicks"], std::stoll(totals[0][5]));
    // The daily points count every row of the report's days, the ad "0" too.
    auto daily = hand(fmt::format(
        "SELECT strftime(v_date, '%Y-%m-%d'), v_ad_platform, SUM(v_spend), SUM(v_clicks) FROM raw.many_ads WHERE {} "
        "GROUP BY 1, 2 ORDER BY 1, 2",
        now));
    ASSERT_EQ(u["daily"].size(), daily.size());
    for (std::size_t i = 0; i < daily.size(); ++i) {
      EXPECT_EQ(u["daily"][i]["day"], daily[i][0]) << i;
      EXPECT_EQ(u["daily"][i]["channel"], daily[i][1]) << i;
      EXPECT_TRUE(near(u["daily"][i]["spend"].get<double>(), std::stod(daily[i][2]))) << i;
      EXPECT_EQ(u["daily"][i]["clicks"], std::stoll(daily[i][3])) << i;
    }
    EXPECT_EQ(u["platforms"].size(), 5u);
    EXPECT_EQ(u["currencies"], Json::array({"EUR"}));
  }
}

TEST_F(MarketingReports, AdInsightsListAccountsAndAds) {
  auto r = call("GET", "/v1/reports/ad-insights?from=2024-03-01&to=2024-03-07");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto a = Json::parse(r.body);
  EXPECT_EQ(a["days"], 7);
  auto accounts = hand(
      "SELECT v_ad_platform, COUNT(DISTINCT v_date) FILTER (WHERE v_date >= DATE '2024-03-01'), "
      "COALESCE(SUM(v_spend) FILTER (WHERE v_ad_id = '0'), 0) FROM raw.ad_rows GROUP BY v_ad_platform, v_account_id "
      "ORDER BY 1 NULLS LAST");
  ASSERT_EQ(a["accounts"].size(), accounts.size()) << a["accounts"].dump();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    EXPECT_EQ(a["accounts"][i]["platform"].is_null() ? "NULL" : a["accounts"][i]["platform"].get<std::string>(),
              accounts[i][0]);
    EXPECT_EQ(a["accounts"][i]["days"], std::stoll(accounts[i][1]));
  }
  EXPECT_EQ(a["ads"].size(), 6u);
  EXPECT_EQ(a["ads"][0]["title"], "Ad 0");
  EXPECT_EQ(a["ads"][0]["campaignName"], "");  // two names in the range
}

TEST_F(MarketingReports, CreditByChannelWaitsForAnAttributionModel) {
  auto r = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-01&to=2024-03-07");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto c = Json::parse(r.body);
  EXPECT_EQ(c["rows"], Json::array());
  EXPECT_EQ(c["notices"], Json::array({"Save an attribution model with one conversion to see credit by channel."}));
  EXPECT_EQ(views(), 0);
}

TEST_F(MarketingReports, OneViewPerReportAndDayAndNoneForTheMcpClient) {
  state_->usage().set_clock([] { return std::chrono::sys_days{year{2026} / 3 / 1} + std::chrono::hours(9); });
  auto mcp = [&](const std::string& target) {
    auto r = rt::http::request_unix(served->socket(), "GET", target, "", {{"x-qel-client", "mcp"}});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  };
  mcp("/v1/reports/marketing-overview?from=2024-03-01&to=2024-03-07");
  EXPECT_EQ(views(), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("GET", "/v1/reports/marketing-overview?from=2024-03-01&to=2024-03-07").status, 200u);
  }
  EXPECT_EQ(views(), 1);
  EXPECT_EQ(call("GET", "/v1/reports/ad-insights?from=2024-03-01&to=2024-03-07").status, 200u);
  unified({{"from", "2024-03-01"}, {"to", "2024-03-07"}});
  EXPECT_EQ(views(), 3);
}

TEST_F(MarketingReports, SavedReportsKeepTheirRules) {
  auto made = call("POST", "/v1/reports/saved", R"({"name":" Weekly "})");
  ASSERT_EQ(made.status, 201u) << made.body;
  auto report = Json::parse(made.body);
  EXPECT_EQ(report["name"], "Weekly");
  EXPECT_EQ(report["kind"], "marketing");
  EXPECT_EQ(report["config"], Json::object());
  const std::string at = "/v1/reports/saved/" + report["id"].get<std::string>();
  EXPECT_EQ(call("PATCH", at, R"({"name":"  "})").status, 400u);
  EXPECT_EQ(Json::parse(call("GET", at).body)["name"], "Weekly");
  EXPECT_EQ(Json::parse(call("PATCH", at, R"({"config":{"a":1}})").body)["config"], Json::parse(R"({"a":1})"));
  auto copy = rt::http::request_unix(served->socket(), "POST", at + "/duplicate", "", {});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->status, 201u);
  EXPECT_EQ(Json::parse(copy->body)["name"], "Weekly (Copy)");
  EXPECT_EQ(call("POST", at + "/duplicate", R"({"name":" Mine "})").status, 201u);
  EXPECT_EQ(call("POST", at + "/duplicate", "x", "text/plain").status, 415u);
  EXPECT_EQ(Json::parse(call("GET", "/v1/reports/saved").body)["data"].size(), 3u);
  EXPECT_EQ(call("DELETE", at).status, 204u);
  auto again = call("DELETE", at);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(Json::parse(again.body)["error"], "No saved report with this id.");
  EXPECT_EQ(call("POST", "/v1/reports/saved/none/duplicate").status, 404u);
}

// The unified report's level is optional: null is a level not given, the
// channels, as a level left out is; a level outside the four is refused.
TEST_F(MarketingReports, AUnifiedReportsLevelMayBeNull) {
  for (const Json& level : {Json(nullptr), Json("ad")}) {
    Json body{{"from", "2024-03-01"}, {"to", "2024-03-07"}, {"level", level}};
    EXPECT_EQ(unified(body)["level"], level.is_null() ? "channel" : "ad") << body;
  }
  EXPECT_EQ(unified({{"from", "2024-03-01"}, {"to", "2024-03-07"}})["level"], "channel");
  auto unknown =
      call("POST", "/v1/reports/marketing/query", R"({"from":"2024-03-01","to":"2024-03-07","level":"adset"})");
  EXPECT_EQ(unknown.status, 422u) << unknown.body;
  EXPECT_NE(unknown.body.find("unknown variant `adset`, expected one of `channel`, `campaign`, `ad_set`, `ad`"),
            std::string::npos)
      << unknown.body;
}

// A new report given as the list of its values needs only the name; the
// values left off after it take their defaults.
TEST_F(MarketingReports, ANewSavedReportMayListItsNameAlone) {
  struct Case {
    const char* body;
    const char* kind;
    const char* description;
    Json config;
  } cases[] = {
      {R"(["Daily"])", "marketing", "", Json::object()},
      {R"(["Daily", " custom ", " about "])", "custom", "about", Json::object()},
      {R"(["Daily", "", "", {"level": "ad"}])", "marketing", "", Json{{"level", "ad"}}},
  };
  for (const auto& c : cases) {
    auto made = call("POST", "/v1/reports/saved", c.body);
    ASSERT_EQ(made.status, 201u) << c.body << ": " << made.body;
    auto report = Json::parse(made.body);
    EXPECT_EQ(report["name"], "Daily") << c.body;
    EXPECT_EQ(report["kind"], c.kind) << c.body;
    EXPECT_EQ(report["description"], c.description) << c.body;
    EXPECT_EQ(report["config"], c.config) << c.body;
  }
  auto none = call("POST", "/v1/reports/saved", "[]");
  EXPECT_EQ(none.status, 422u) << none.body;
  EXPECT_NE(none.body.find("invalid length 0, expected struct SavedReportInput with 4 elements"), std::string::npos)
      << none.body;
}

std::expected<void, errs::Error> ran(std::expected<duck::Result, errs::Error> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

TEST_F(MarketingReports, TheCopyIsGoneOnEveryPath) {
  auto reader = state_->workspace().reader();
  ASSERT_TRUE(reader);
  const reports::Days days{year{2024} / 3 / 1, year{2024} / 3 / 7};
  const std::vector<std::string_view> columns{"v_date", "v_spend"};
  const std::string view = "\"models\".\"ads\"";
  std::string seen;
  auto ok = reports::query_with_temp_table(*reader, {.columns = columns, .view = view, .days = days},
                                           [&](duck::Connection& c, const std::string& table) {
                                             seen = table;
                                             return ran(c.query("SELECT count(*) FROM " + table));
                                           });
  ASSERT_TRUE(ok) << ok.error().chain();
  auto failed = reports::query_with_temp_table(
      *reader, {.columns = columns, .view = view, .days = days},
      [&](duck::Connection& c, const std::string& table) { return ran(c.query("SELECT nothing FROM " + table)); });
  ASSERT_FALSE(failed);
  auto stopped = reports::query_with_temp_table(
      *reader, {.columns = columns, .view = view, .days = days, .limit = std::chrono::milliseconds(1)},
      [&](duck::Connection& c, const std::string&) {
        return ran(c.query("SELECT count(*) FROM range(100000000000) a"));
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "The query took longer than 30 seconds and was stopped.");
  auto bad_view = reports::query_with_temp_table(
      *reader, {.columns = columns, .view = "\"models\".\"none\"", .days = days},
      [&](duck::Connection&, const std::string&) -> std::expected<void, errs::Error> { return {}; });
  ASSERT_FALSE(bad_view);
  // No table is left, and no transaction: a new one begins.
  auto left = reader->query("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'report_ads_%'");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->int64(0, 0).value(), 0);
  EXPECT_TRUE(reader->query("BEGIN TRANSACTION; ROLLBACK;"));
  EXPECT_TRUE(seen.starts_with("\"report_ads_")) << seen;
  EXPECT_EQ(seen.size(), std::string("\"report_ads_\"").size() + 32);
}

// A report read without a copy runs in one transaction under one deadline,
// and leaves none open on any path: done, failed, stopped.
TEST_F(MarketingReports, TheSnapshotIsClosedOnEveryPath) {
  auto reader = state_->workspace().reader();
  ASSERT_TRUE(reader);
  std::int64_t seen = -1;
  auto ok = reports::query_in_snapshot(*reader, std::chrono::seconds(30), [&](duck::Connection& c) {
    auto n = c.query("SELECT count(*) FROM models.ads");
    if (n) seen = n->int64(0, 0).value().value_or(-1);
    return ran(std::move(n));
  });
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(seen, 23);
  auto failed = reports::query_in_snapshot(*reader, std::chrono::seconds(30),
                                           [&](duck::Connection& c) { return ran(c.query("SELECT nothing")); });
  ASSERT_FALSE(failed);
  auto stopped = reports::query_in_snapshot(*reader, std::chrono::milliseconds(1), [&](duck::Connection& c) {
    return ran(c.query("SELECT count(*) FROM range(100000000000) a"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "The query took longer than 30 seconds and was stopped.");
  // No transaction is left: a new one begins.
  EXPECT_TRUE(reader->query("BEGIN TRANSACTION; ROLLBACK;"));
}

// The notices read the view on the report's own connection, so a report
// past its time limit stops there too instead of reading on.
TEST_F(MarketingReports, UnconvertedSpendRunsUnderTheReportsDeadline) {
  auto reader = state_->workspace().reader();
  ASSERT_TRUE(reader);
  auto ads = tarvo_engine::control::tarvo_model(state_->control(), "ads");
  ASSERT_TRUE(ads && *ads);
  const reports::Days days{year{2024} / 3 / 1, year{2024} / 3 / 7};
  auto notes = reports::unconverted_spend(*state_, *reader, **ads, days);
  ASSERT_TRUE(notes) << notes.error().chain();
  EXPECT_EQ(notes->size(), 1u);
  // Enough unconverted rows that the read outlasts the watchdog's repeat.
  ASSERT_TRUE(state_->workspace().warehouse()->query(
      "CREATE OR REPLACE VIEW models.ads AS SELECT * FROM raw.ad_rows UNION ALL BY NAME SELECT DATE '2024-03-01' AS "
      "v_date, CAST(NULL AS DOUBLE) AS v_spend, CAST(range AS DOUBLE) AS v_spend_local, 'GBP' AS v_currency_source "
      "FROM range(200000000)"));
  auto deadline = tarvo_engine::studio::Deadline::start(*reader, std::chrono::milliseconds(1));
  while (!deadline.expired()) std::this_thread::yield();
  auto stopped = reports::unconverted_spend(*state_, *reader, **ads, days);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "The query took longer than 30 seconds and was stopped.");
}

TEST(ReportNotes, CurrencyNotesAndMoney) {
  struct Case {
    std::optional<std::string> currency;
    double amount;
    std::int64_t days;
    const char* note;
  } cases[] = {
      {"EUR", 1234.5, 3, "EUR 1,234.50 of ad spend on 3 days has no USD exchange rate, so it is not in these figures."},
      {std::nullopt, 99.999, 1, "100.00 of ad spend on 1 day has no currency, so it is not in these figures."},
      {"", 0.5, 2, "0.50 of ad spend on 2 days has no currency, so it is not in these figures."},
      {"GBP", -0.004, 1, "GBP 0.00 of ad spend on 1 day has no USD exchange rate, so it is not in these figures."},
      {"GBP", -12.345, 1, "GBP -12.35 of ad spend on 1 day has no USD exchange rate, so it is not in these figures."},
      {"JPY", 1234567.891, 10,
       "JPY 1,234,567.89 of ad spend on 10 days has no USD exchange rate, so it is not in these figures."},
      // Amounts whose cents pass 64 bits keep their digits; they read 0.00 or a wrapped number before.
      {"USD", 1e20, 1,
       "USD 100,000,000,000,000,000,000.00 of ad spend on 1 day has no USD exchange rate, so it is not in these "
       "figures."},
      {"IDR", -9007199254740993.0 * 4096, 2,
       "IDR -36,893,488,147,419,103,232.00 of ad spend on 2 days has no USD exchange rate, so it is not in these "
       "figures."},
      {std::nullopt, 150000000000000000.0, 1,
       "150,000,000,000,000,000.00 of ad spend on 1 day has no currency, so it is not in these figures."},
      // Cents past 2^53 are not the amount times 100: that product rounded them to .32 and .68.
      {"VND", 1e15 + 0.25, 4,
       "VND 1,000,000,000,000,000.25 of ad spend on 4 days has no USD exchange rate, so it is not in these "
       "figures."},
      {"IDR", -123456789012345.67, 1,
       "IDR -123,456,789,012,345.67 of ad spend on 1 day has no USD exchange rate, so it is not in these figures."},
  };
  for (const auto& c : cases) {
    auto notes = reports::currency_notes({{c.currency, c.amount, c.days}}, "USD");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], c.note);
  }
  EXPECT_TRUE(reports::currency_notes({}, "USD").empty());
  EXPECT_EQ(reports::money_text(std::nan("")), "0.00");
}

// The copy holds the columns the level and the filters read, in the view's
// order, and never the account name.
TEST(ReportNotes, CopiedColumns) {
  using Q = reports::unified::UnifiedMarketingQuery;
  using L = reports::unified::MarketingLevel;
  const std::vector<std::string_view> base{"v_date",  "v_ad_platform", "v_impressions", "v_clicks",
                                           "v_spend", "v_revenue",     "v_conversions", "v_currency_reporting"};
  struct Case {
    Q query;
    std::vector<std::string_view> more;
  } cases[] = {
      {{}, {}},
      {{.level = L::Campaign}, {"v_account_id", "v_campaign_id", "v_campaign_name"}},
      {{.level = L::AdSet}, {"v_account_id", "v_campaign_id", "v_campaign_name", "v_ad_group_id", "v_ad_group_name"}},
      {{.level = L::Ad},
       {"v_account_id", "v_campaign_id", "v_campaign_name", "v_ad_group_id", "v_ad_group_name", "v_ad_id",
        "v_ad_name"}},
      {{.account_ids = std::vector<std::string>{"a"}}, {"v_account_id"}},
      {{.parent_ad_set_name = "g"}, {"v_ad_group_id", "v_ad_group_name"}},
      {{.search = "x"}, {"v_campaign_name", "v_ad_group_name", "v_ad_name"}},
  };
  for (const auto& c : cases) {
    auto got = reports::unified::copied_columns(c.query);
    std::vector<std::string_view> want;
    for (auto column : {"v_date", "v_ad_platform", "v_account_id", "v_campaign_id", "v_campaign_name", "v_ad_group_id",
                        "v_ad_group_name", "v_ad_id", "v_ad_name", "v_impressions", "v_clicks", "v_spend", "v_revenue",
                        "v_conversions", "v_currency_reporting"}) {
      const std::string_view name = column;
      if (std::ranges::find(base, name) != base.end() || std::ranges::find(c.more, name) != c.more.end()) {
        want.push_back(name);
      }
    }
    EXPECT_EQ(got, want) << got.size();
  }
}

TEST(ReportNotes, PlatformKeys) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {{" Google Ads ", "google"},   {"facebook", "meta"},        {"Meta_Ads", "meta"},
               {"linkedin_ads", "linkedin"}, {"TikTok", "tiktok"},        {"snapchat", "snap"},
               {"amazon_ads", "amazon"},     {" Pinterest ", "pinterest"}};
  for (const auto& c : cases) EXPECT_EQ(reports::unified::platform_key(c.text), c.key) << c.text;
}

// The platforms of a report's rows, or, when they name none, of the wider
// relation; a failure of either statement is the answer.
TEST_F(MarketingReports, AdPlatformsFallBackOnlyWhenTheRowsNameNone) {
  auto reader = state_->workspace().reader();
  ASSERT_TRUE(reader);
  auto rows = [](const char* values) { return fmt::format("(SELECT * FROM (VALUES {}) t(v_ad_platform))", values); };
  const std::string none = rows("(CAST(NULL AS VARCHAR)), (NULL)");
  const std::string wide = rows("('meta_ads'), ('google_ads'), (NULL)");
  const std::string missing = "\"models\".\"no_such_view\"";
  struct Case {
    std::string primary, fallback;
    std::optional<std::vector<std::string>> platforms;  // none: an error
  } cases[] = {
      {none, wide, std::vector<std::string>{"google_ads", "meta_ads"}},
      {rows("(''), (NULL)"), wide, std::vector<std::string>{""}},
      {rows("('tiktok_ads')"), wide, std::vector<std::string>{"tiktok_ads"}},
      {rows("('b'), ('a'), ('b'), ('A'), (NULL)"), wide, std::vector<std::string>{"A", "a", "b"}},
      {none, none, std::vector<std::string>{}},
      {missing, wide, std::nullopt},
      {none, missing, std::nullopt},
      {"\"models\".\"ads\"", missing, std::vector<std::string>{"Unknown", "google_ads", "meta_ads", "tiktok_ads"}},
  };
  for (const auto& c : cases) {
    auto got = reports::ad_platforms(*reader, c.primary, c.fallback);
    if (!c.platforms) {
      EXPECT_FALSE(got) << c.primary << " / " << c.fallback;
      continue;
    }
    ASSERT_TRUE(got) << c.primary << " / " << c.fallback << ": " << got.error().chain();
    EXPECT_EQ(*got, *c.platforms) << c.primary << " / " << c.fallback;
  }
  // The same list as DuckDB's own over the ads view.
  std::vector<std::string> by_hand;
  for (const auto& row :
       hand("SELECT DISTINCT v_ad_platform FROM models.ads WHERE v_ad_platform IS NOT NULL ORDER BY 1")) {
    by_hand.push_back(row[0]);
  }
  EXPECT_EQ(*reports::ad_platforms(*reader, "\"models\".\"ads\"", missing), by_hand);
}

}  // namespace
