// The marketing reports on ad rows the engine builds itself: a CSV file of
// ad rows uploaded, synced and mapped as ad data, then synced again with
// more rows. Each answer is held against DuckDB SQL over models.ads, or,
// where the spend is converted into a reporting currency, over the raw
// tables and the stored exchange rates.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/models/builtin.hpp"
#include "engine/platform/time_zone.hpp"
#include "engine/rates/rates.hpp"
#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Meta spend in euros and Google spend in dollars; a day of Google spend
// in February; each row's currency is its own.
constexpr const char* kAds =
    "date,platform,account,campaign_id,campaign,ad_id,ad,impressions,clicks,spend,revenue,conversions,currency\n"
    "2024-03-09T23:30:00Z,meta_ads,a1,c1,Retarget,ad1,Ad one,100,10,40.00,80.00,2,EUR\n"
    "2024-03-10T03:30:00Z,meta_ads,a1,c1,Retarget,ad1,Ad one,200,0,0.00,5.00,0,EUR\n"
    "2024-03-10T12:00:00Z,google_ads,g1,c2,Brand,ad2,Ad two,0,0,25.50,0,0,USD\n"
    "2024-03-11,google_ads,g1,c2,Brand,ad2,Ad two,50,5,30.00,60.00,1,USD\n"
    "2024-02-01,google_ads,g1,c2,Brand,ad2,Ad two,50,5,30.00,60.00,1,USD\n";

// The second sync's file: the same rows and, on March 12, the Meta
// campaign renamed with spend in yen, and a Meta row of no spend in dollars.
const std::string kAdsLater = std::string(kAds) +
                              "2024-03-12,meta_ads,a1,c1,Retarget Spring,ad1,Ad one,10,1,400,8.00,1,JPY\n"
                              "2024-03-13,meta_ads,a1,c1,Retarget Spring,ad1,Ad one,10,1,0,0,0,USD\n";

class MarketingBuilt : public test::BuiltWorkspace {
 protected:
  // Uploads and maps the ad rows, each with its own currency; no reporting
  // currency is set, so no amount is converted.
  void build() {
    open({});
    ads_ = add_csv_source(kAds, "Ads", "ads");
    ASSERT_FALSE(map_ads(ads_, "Ads").empty());
  }

  Json get(const std::string& target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
    return r.status == 200u ? Json::parse(r.body) : Json::object();
  }
  Json unified(Json body) {
    auto r = call("POST", "/v1/reports/marketing/query", body.dump());
    EXPECT_EQ(r.status, 200u) << body.dump() << ": " << r.body;
    return r.status == 200u ? Json::parse(r.body) : Json::object();
  }

  // DuckDB's own sum of the spend of the days, of the rows `which` keeps.
  double spend(const std::string& from, const std::string& to, const std::string& which = "TRUE") {
    return std::stod(hand_one(
        fmt::format("SELECT CAST(COALESCE(SUM(v_spend), 0) AS DOUBLE) FROM models.ads WHERE CAST(v_date AS DATE) "
                    "BETWEEN DATE '{}' AND DATE '{}' AND ({})",
                    from, to, which)));
  }

  std::string ads_;
};

// Without a reporting currency every report adds each row's spend up as it
// is written, so each says when the spend it adds up is in more than one
// currency. The unified report added euros and dollars up without a word
// at every level, though the overview and the ad insights said so; after
// the second sync the yen are named too, and spend of no amount names no
// currency. A report of one currency's rows says nothing, and a filtered
// one names only the currencies of the spend it keeps: Meta's euros and
// yen, not Google's dollars.
TEST_F(MarketingBuilt, EveryReportSaysWhenItsSpendIsInSeveralCurrencies) {
  build();
  struct Case {
    bool later;  // after the second sync
    const char* from;
    const char* to;
    Json platforms;      // the unified report's filter, null for none
    const char* notice;  // nullptr: none
  } cases[] = {
      {false, "2024-03-09", "2024-03-12", nullptr, "Ad spend is in EUR, USD; amounts are not converted."},
      {false, "2024-03-09", "2024-03-09", nullptr, nullptr},
      {false, "2024-02-01", "2024-03-09", nullptr, "Ad spend is in EUR, USD; amounts are not converted."},
      {false, "2024-02-01", "2024-02-01", nullptr, nullptr},
      {false, "2024-03-09", "2024-03-12", {"meta_ads"}, nullptr},
      {true, "2024-03-09", "2024-03-13", nullptr, "Ad spend is in EUR, JPY, USD; amounts are not converted."},
      {true, "2024-03-12", "2024-03-13", nullptr, nullptr},
      {true, "2024-03-09", "2024-03-13", {"meta_ads"}, "Ad spend is in EUR, JPY; amounts are not converted."},
      {true, "2024-03-09", "2024-03-13", {"google_ads"}, nullptr},
  };
  bool synced_again = false;
  for (const auto& c : cases) {
    if (c.later && !synced_again) {
      sync_csv(ads_, kAdsLater);
      synced_again = true;
    }
    SCOPED_TRACE(fmt::format("{} to {}, {}", c.from, c.to, c.platforms.dump()));
    const Json says = c.notice ? Json::array({c.notice}) : Json::array();
    const std::string range = fmt::format("from={}&to={}", c.from, c.to);
    if (c.platforms.is_null()) {
      auto overview = get("/v1/reports/marketing-overview?" + range);
      EXPECT_EQ(overview.value("notices", Json::array()), says);
      EXPECT_EQ(overview["spend"].get<double>(), spend(c.from, c.to));
      EXPECT_EQ(get("/v1/reports/ad-insights?" + range).value("notices", Json::array()), says);
    }
    for (const char* level : {"channel", "campaign", "ad_set", "ad"}) {
      SCOPED_TRACE(level);
      Json body{{"from", c.from}, {"to", c.to}, {"level", level}};
      if (!c.platforms.is_null()) body["platforms"] = c.platforms;
      auto u = unified(body);
      Json currency_notices = Json::array();
      for (const auto& n : u["notices"]) {
        if (n.get<std::string>().starts_with("Ad spend is in")) currency_notices.push_back(n);
      }
      EXPECT_EQ(currency_notices, says);
      const std::string which =
          c.platforms.is_null() ? "TRUE" : fmt::format("v_ad_platform = '{}'", c.platforms[0].get<std::string>());
      EXPECT_EQ(u["totals"]["spend"].get<double>(), spend(c.from, c.to, which));
    }
  }
}

}  // namespace

namespace {

using std::chrono::sys_days;

// Two ad sources as a user uploads them, each in its account's own currency
// (Meta in euros, Google in dollars), converted into pounds, a currency
// neither uses. Each source's daily rows run from late February into April,
// over New York's spring change (March 10) and Europe's (March 31); on
// March 10 nothing was clicked, and on March 31 nothing on Google.
struct AdLine {
  const char* platform;
  const char* account;
  const char* campaign_id;
  const char* campaign;
  const char* ad_set_id;
  const char* ad_set;
  const char* ad_id;
  const char* ad;
};
constexpr AdLine kMetaLines[] = {
    {"meta_ads", "m1", "c1", "Retarget", "s1", "Warm", "ad1", "Ad one"},
    {"meta_ads", "m1", "c1", "Retarget", "s1", "Warm", "ad2", "Ad two"},
    {"meta_ads", "m1", "c2", "Prospect", "s2", "Cold", "ad3", "Ad three"},
};
constexpr AdLine kGoogleLines[] = {
    {"google_ads", "g1", "c7", "Brand", "s7", "Exact", "ad7", "Brand ad"},
    {"google_ads", "g1", "c8", "Generic", "s8", "Broad", "ad8", "Generic ad"},
};

sys_days day_of(int y, unsigned m, unsigned d) {
  return sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
}
std::string text_of(sys_days day) { return date::format("%F", day); }

// The rows of one source's file. The later file, as a second sync sends
// it, has Ad two's rows of March 5 to 8 removed, Brand's spend of March 29
// to April 2 changed, the days to April 14 added, a new ad of Prospect from
// April 3 whose currency is written " eur", and a new ad of Generic from
// April 10 whose currency is not written at all.
std::string ad_file(const AdLine* lines, std::size_t count, const char* currency, bool later) {
  std::string csv =
      "date,platform,account,campaign_id,campaign,ad_set_id,ad_set,ad_id,ad,impressions,clicks,spend,revenue,"
      "conversions,currency\n";
  const auto first = day_of(2024, 2, 26);
  const auto last = later ? day_of(2024, 4, 14) : day_of(2024, 4, 9);
  for (auto day = first; day <= last; day += std::chrono::days(1)) {
    const int n = static_cast<int>((day - first).count());
    for (std::size_t i = 0; i < count + (later ? 1 : 0); ++i) {
      const bool extra = i == count;
      const bool euros = std::string(currency) == "EUR";
      const AdLine line = !extra  ? lines[i]
                          : euros ? AdLine{"meta_ads", "m1", "c2", "Prospect", "s2", "Cold", "ad4", "Ad four"}
                                  : AdLine{"google_ads", "g1", "c8", "Generic", "s8", "Broad", "ad9", "Generic two"};
      if (extra && day < (euros ? day_of(2024, 4, 3) : day_of(2024, 4, 10))) continue;
      if (later && std::string(line.ad_id) == "ad2" && day >= day_of(2024, 3, 5) && day <= day_of(2024, 3, 8)) continue;
      const int k = static_cast<int>(i) + 1;
      int cents = ((n * 37 + k * 53) % 4900) + 100;
      if (later && std::string(line.ad_id) == "ad7" && day >= day_of(2024, 3, 29) && day <= day_of(2024, 4, 2))
        cents += 1234;
      int clicks = (n * 3 + k * 5) % 17 + 1;
      if (day == day_of(2024, 3, 10) || (day == day_of(2024, 3, 31) && line.platform == std::string("google_ads")))
        clicks = 0;
      csv +=
          fmt::format("{},{},{},{},{},{},{},{},{},{},{},{}.{:02},{}.{:02},{},{}\n", text_of(day), line.platform,
                      line.account, line.campaign_id, line.campaign, line.ad_set_id, line.ad_set, line.ad_id, line.ad,
                      clicks * 40 + 100, clicks, cents / 100, cents % 100, cents * 3 / 100, cents * 3 % 100, clicks / 4,
                      !extra  ? currency
                      : euros ? " eur"
                              : "");
    }
  }
  return csv;
}

// The exchange-rate file: each day's dollar rates of the euro, the pound
// and the Swiss franc from `from` to April 14, the pound's but for March 30
// to April 1 (whose amounts take March 29's rates); `gap` leaves the euro
// out from March 12 to 25, so that March 19 to 25 have no euro rate within
// a week before them.
std::string rates_file(sys_days from, bool gap) {
  std::string out;
  for (auto day = from; day <= day_of(2024, 4, 14); day += std::chrono::days(1)) {
    const int n = static_cast<int>(day.time_since_epoch().count());
    const std::string d = text_of(day);
    out += fmt::format(R"({{"date":"{}","currency":"USD","usd_rate":1}})"
                       "\n",
                       d);
    if (day < day_of(2024, 3, 30) || day > day_of(2024, 4, 1))
      out += fmt::format(R"({{"date":"{}","currency":"GBP","usd_rate":{}}})"
                         "\n",
                         d, 0.78 + (n % 7) * 0.0021);
    out += fmt::format(R"({{"date":"{}","currency":"CHF","usd_rate":{}}})"
                       "\n",
                       d, 0.87 + (n % 5) * 0.0043);
    if (!(gap && day >= day_of(2024, 3, 12) && day <= day_of(2024, 3, 25)))
      out += fmt::format(R"({{"date":"{}","currency":"EUR","usd_rate":{}}})"
                         "\n",
                         d, 0.9 + (n % 10) * 0.0033);
  }
  return out;
}

// The two sources' rows as their raw tables hold them, with each row's
// amounts in `currency` (as they are when already in it) at the rate of its
// day or of the latest day of the week before it that has one (none: no
// amount), as `ads`.
std::string over_ads(const std::string& meta, const std::string& google, const std::string& currency,
                     const std::string& body) {
  return fmt::format(
      "WITH r AS (SELECT date, currency, usd_rate FROM tarvo.usd_exchange_rates),\n"
      "rows AS (\n"
      "  SELECT CAST(date AS DATE) AS day, CAST(platform AS VARCHAR) AS platform, CAST(account AS VARCHAR) AS "
      "account,\n"
      "         CAST(campaign_id AS VARCHAR) AS campaign_id, CAST(campaign AS VARCHAR) AS campaign,\n"
      "         CAST(ad_set_id AS VARCHAR) AS ad_set_id, CAST(ad_set AS VARCHAR) AS ad_set,\n"
      "         CAST(ad_id AS VARCHAR) AS ad_id, CAST(ad AS VARCHAR) AS ad, CAST(impressions AS BIGINT) AS "
      "impressions,\n"
      "         CAST(clicks AS BIGINT) AS clicks, CAST(spend AS DOUBLE) AS spend_local, CAST(revenue AS DOUBLE) AS "
      "revenue_local,\n"
      "         CAST(conversions AS DOUBLE) AS conversions, NULLIF(upper(trim(CAST(currency AS VARCHAR))), '') AS "
      "currency\n"
      "  FROM {0} UNION ALL\n"
      "  SELECT CAST(date AS DATE), CAST(platform AS VARCHAR), CAST(account AS VARCHAR), CAST(campaign_id AS "
      "VARCHAR),\n"
      "         CAST(campaign AS VARCHAR), CAST(ad_set_id AS VARCHAR), CAST(ad_set AS VARCHAR), CAST(ad_id AS "
      "VARCHAR),\n"
      "         CAST(ad AS VARCHAR), CAST(impressions AS BIGINT), CAST(clicks AS BIGINT), CAST(spend AS DOUBLE),\n"
      "         CAST(revenue AS DOUBLE), CAST(conversions AS DOUBLE), NULLIF(upper(trim(CAST(currency AS "
      "VARCHAR))), '') FROM {1}\n"
      "),\n"
      "rated AS (\n"
      "  SELECT rows.*, CASE WHEN rows.currency = {2} THEN 1.0 ELSE\n"
      "    (SELECT t.usd_rate / b.usd_rate FROM r AS b JOIN r AS t ON t.date = b.date AND t.currency = {2}\n"
      "     WHERE b.currency = rows.currency AND b.date BETWEEN rows.day - 7 AND rows.day\n"
      "     ORDER BY b.date DESC LIMIT 1) END AS rate\n"
      "  FROM rows\n"
      "),\n"
      "ads AS (SELECT *, spend_local * rate AS spend, revenue_local * rate AS revenue FROM rated)\n"
      "{3}",
      meta, google, sqltext::literal(currency), body);
}

// A number of an answer as text, to ten significant digits (a sum in
// another order may differ in its last bits); null as NULL.
std::string num(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_number()) return fmt::format("{:.10g}", v.get<double>());
  if (v.is_string()) {
    // Hand SQL writes numbers as text.
    char* end = nullptr;
    const auto text = v.get<std::string>();
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && *end == '\0') return fmt::format("{:.10g}", d);
    return text;
  }
  return v.dump();
}

// The same as num, for a value of hand SQL.
std::string num(const std::string& text) { return text == "NULL" ? text : num(Json(text)); }

std::vector<std::string> nums(std::vector<std::string> lines) {
  for (auto& line : lines) {
    std::string out, part;
    std::stringstream in(line);
    while (std::getline(in, part, '|')) out += (out.empty() ? "" : "|") + num(part);
    line = out;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class CurrencyBuilt : public test::BuiltWorkspace, public ::testing::WithParamInterface<std::string> {
 protected:
  // Uploads and maps both sources, in a workspace whose zone is the
  // parameter (none when empty) and whose reporting currency is the pound.
  void build() {
    std::map<std::string, std::string> settings{{"reporting_currency", "GBP"}};
    if (!GetParam().empty()) settings["time_zone"] = GetParam();
    open(settings);
    meta_ = add_csv_source(ad_file(kMetaLines, std::size(kMetaLines), "EUR", false), "Meta", "meta");
    google_ = add_csv_source(ad_file(kGoogleLines, std::size(kGoogleLines), "USD", false), "Google", "google");
    for (const auto& source : {meta_, google_}) {
      ASSERT_FALSE(map_ads(source, source == meta_ ? "Meta" : "Google",
                           {{"v_ad_group_id", "ad_set_id"}, {"v_ad_group_name", "ad_set"}})
                       .empty());
    }
    meta_raw_ = sqltext::qualified("raw", raw_table(meta_));
    google_raw_ = sqltext::qualified("raw", raw_table(google_));
  }

  // Stores the exchange-rate file as a download does and brings the ad
  // model in step with it.
  void store_rates(const std::string& file) {
    auto env = tarvo_engine::models::rates_env(*state_);
    auto stored = tarvo_engine::rates::store_downloaded_rates(env, file, std::nullopt);
    ASSERT_TRUE(stored) << stored.error().chain();
    auto refreshed = tarvo_engine::rates::refresh_currency_models(env, false);
    ASSERT_TRUE(refreshed) << refreshed.error().chain();
  }

  std::vector<std::string> by_hand(const std::string& body) {
    return nums(hand(over_ads(meta_raw_, google_raw_, currency_, body)));
  }
  std::string one_by_hand(const std::string& body) {
    return num(hand_one(over_ads(meta_raw_, google_raw_, currency_, body)));
  }

  Json post(const std::string& target, const Json& body) {
    auto r = call("POST", target, body.dump());
    EXPECT_EQ(r.status, 200u) << target << " " << body.dump() << ": " << r.body;
    return r.status == 200u ? Json::parse(r.body) : Json::object();
  }

  std::string meta_, google_, meta_raw_, google_raw_;
  std::string currency_ = "GBP";  // the reporting currency
};

// The saved spend metrics (all of it, and Meta's alone through the metric's
// own filter) and cost per click, evaluated by day, week and month with the
// period before, and the same asked of the governed query with the
// platform as a dimension and as a filter: each series, total and compared
// total against the same sums by hand of the pounds of the rows the two
// sources' syncs left.
TEST_P(CurrencyBuilt, MetricsOfTwoCurrenciesAreTheSumsByHand) {
  build();
  const char* metrics[] = {
      R"({"id":"spend","name":"Spend","status":"active","definition":{"version":2,"reportType":"segmentation",
        "measures":[{"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum","property":"spend"}],
        "metricOutput":{"kind":"measure","measureId":"m1"}}})",
      R"({"id":"meta_spend","name":"Meta spend","status":"active","definition":{"version":2,
        "reportType":"segmentation","measures":[{"kind":"entity","id":"m1","dataType":"ads","entityId":"a",
        "aggregation":"sum","property":"spend","filters":[{"id":"f1","field":{"kind":"property","entityId":"a",
        "property":"v_ad_platform"},"operator":"eq","value":"meta_ads"}]}],
        "metricOutput":{"kind":"measure","measureId":"m1"}}})",
      R"({"id":"clicks","name":"Clicks","status":"active","definition":{"version":2,"reportType":"segmentation",
        "measures":[{"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum","property":"clicks"}],
        "metricOutput":{"kind":"measure","measureId":"m1"}}})",
      R"({"id":"cpc","name":"Cost per click","status":"active","definition":{"version":2,
        "reportType":"segmentation","measures":[{"kind":"entity","id":"m1","dataType":"ads","entityId":"a",
        "aggregation":"cpc"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})",
  };
  for (const char* metric : metrics) {
    auto saved = call("POST", "/v1/metrics", metric);
    ASSERT_EQ(saved.status, 201u) << saved.body;
  }
  struct Metric {
    const char* id;
    const char* value;  // by hand over a period's rows
    const char* which;  // the rows it reads
  } asked[] = {{"spend", "COALESCE(sum(spend), 0)", "TRUE"},
               {"meta_spend", "COALESCE(sum(spend), 0)", "platform = 'meta_ads'"},
               {"cpc", "CASE WHEN COALESCE(sum(clicks), 0) = 0 THEN NULL ELSE sum(spend) / sum(clicks) END", "TRUE"}};
  // Whole weeks over both spring changes, weeks begun and ended mid-week,
  // and the day nothing was clicked, each with the period before it.
  struct Range {
    const char* from;
    const char* to;
    const char* compare;
    const char* before_from;
    const char* before_to;
  } ranges[] = {{"2024-03-04", "2024-04-07", "previous_period", "2024-01-29", "2024-03-03"},
                {"2024-03-06", "2024-04-02", "previous_period", "2024-02-07", "2024-03-05"},
                {"2024-03-10", "2024-03-10", "previous_period", "2024-03-09", "2024-03-09"},
                {"2024-03-11", "2024-03-17", "wow", "2024-03-04", "2024-03-10"},
                {"2024-03-25", "2024-04-07", "mom", "2024-02-25", "2024-03-07"},
                {"2024-03-18", "2024-03-24", "custom", "2024-02-26", "2024-03-03"}};
  constexpr const char* kFrom = "2024-03-04";
  constexpr const char* kTo = "2024-04-07";
  constexpr const char* kBeforeFrom = "2024-01-29";
  constexpr const char* kBeforeTo = "2024-03-03";
  auto ask_all = [&] {
    for (const auto& r : ranges) {
      for (const auto& m : asked) {
        for (const char* grain : {"day", "week", "month"}) {
          SCOPED_TRACE(fmt::format("{} by {} from {} to {}, {}", m.id, grain, r.from, r.to, r.compare));
          const auto answer = post(fmt::format("/v1/metrics/{}/evaluate", m.id), Json{{"from", r.from},
                                                                                      {"to", r.to},
                                                                                      {"grain", grain},
                                                                                      {"compare", r.compare},
                                                                                      {"compareFrom", r.before_from},
                                                                                      {"compareTo", r.before_to}});
          auto points = [](const Json& series) {
            std::vector<std::string> out;
            for (const auto& p : series)
              out.push_back(p.value("date", std::string()) + "|" + num(p.value("value", Json())));
            std::sort(out.begin(), out.end());
            return out;
          };
          // A period whose value is none (no clicks to divide by) has no
          // point.
          auto hand_series = [&](const char* from, const char* to) {
            return by_hand(fmt::format(
                "SELECT CAST(CAST(date_trunc('{0}', day) AS DATE) AS VARCHAR), {1} FROM ads WHERE day BETWEEN DATE "
                "'{2}' AND DATE '{3}' AND ({4}) GROUP BY 1 HAVING {1} IS NOT NULL",
                grain, m.value, from, to, m.which));
          };
          auto hand_total = [&](const char* from, const char* to) {
            return one_by_hand(fmt::format("SELECT {} FROM ads WHERE day BETWEEN DATE '{}' AND DATE '{}' AND ({})",
                                           m.value, from, to, m.which));
          };
          EXPECT_EQ(points(answer.value("series", Json::array())), hand_series(r.from, r.to))
              << answer.dump().substr(0, 3000);
          EXPECT_EQ(num(answer.value("total", Json())), hand_total(r.from, r.to));
          const auto then = answer.value("comparison", Json::object());
          EXPECT_EQ(then.value("from", std::string()) + " " + then.value("to", std::string()),
                    fmt::format("{} {}", r.before_from, r.before_to));
          EXPECT_EQ(points(then.value("series", Json::array())), hand_series(r.before_from, r.before_to))
              << then.dump().substr(0, 3000);
          EXPECT_EQ(num(then.value("total", Json())), hand_total(r.before_from, r.before_to));
        }
      }
    }
    // The governed query: the saved metrics, the cost per click as a
    // formula of two of them (none where nothing was clicked) and the spend
    // per day of the range, by platform per day, week and month, and as
    // totals with the period before, of both platforms or one through a
    // request filter.
    const Json measures = Json::array({Json{{"metric", "spend"}}, Json{{"metric", "clicks"}}, Json{{"metric", "cpc"}},
                                       Json{{"formula", "A / B"}, {"label", "Per click"}},
                                       Json{{"formula", "A / DAYS"}, {"label", "Per day"}}});
    // The measures by hand over a period of `days` days.
    auto values_of = [](const std::string& days) {
      return fmt::format(
          "COALESCE(sum(spend), 0), COALESCE(sum(clicks), 0), CASE WHEN COALESCE(sum(clicks), 0) = 0 THEN NULL ELSE "
          "sum(spend) / sum(clicks) END, CASE WHEN COALESCE(sum(clicks), 0) = 0 THEN NULL ELSE COALESCE(sum(spend), "
          "0) / sum(clicks) END, COALESCE(sum(spend), 0) / {}",
          days);
    };
    const std::string values = values_of("35.0");  // March 4 to April 7
    for (const char* platform : {"", "meta_ads"}) {
      const std::string which = *platform ? fmt::format("platform = '{}'", platform) : "TRUE";
      const Json filters = *platform
                               ? Json::array({Json{{"field", "v_ad_platform"}, {"op", "eq"}, {"value", platform}}})
                               : Json::array();
      for (const auto& [grain, by_platform] :
           {std::pair{"day", true}, std::pair{"week", true}, std::pair{"month", true}, std::pair{"week", false}}) {
        SCOPED_TRACE(fmt::format("governed {}per {}, {}", by_platform ? "by platform " : "", grain, platform));
        Json body{{"measures", measures},
                  {"filters", filters},
                  {"granularity", grain},
                  {"limit", 1000},
                  {"time_range", Json{{"from", kFrom}, {"to", kTo}}}};
        if (by_platform) body["breakdowns"] = Json::array({"platform"});
        const auto answer = post("/v1/metrics/query-data", body);
        std::vector<std::string> mine;
        for (const auto& row : answer.value("rows", Json::array())) {
          std::string line;
          for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + num(row[i]);
          mine.push_back(line);
        }
        std::sort(mine.begin(), mine.end());
        EXPECT_EQ(mine, by_hand(fmt::format("SELECT CAST(CAST(date_trunc('{}', day) AS DATE) AS VARCHAR), {} {} FROM "
                                            "ads WHERE day BETWEEN DATE '{}' AND DATE '{}' AND ({}) GROUP BY ALL",
                                            grain, by_platform ? "platform," : "", values, kFrom, kTo, which)))
            << answer.dump().substr(0, 3000);
      }
      // The totals of a period and of the one it is compared with, its
      // spend per day over its own days.
      struct Compared {
        Json range;
        const char* as_of;
        const char* compare;
        const char* from;
        const char* to;
        const char* then_from;
        const char* then_to;
      } compared[] = {
          {Json{{"from", kFrom}, {"to", kTo}}, nullptr, "previous_period", kFrom, kTo, kBeforeFrom, kBeforeTo},
          {"last_month", "2024-04-05", "previous_month", "2024-03-01", "2024-03-31", "2024-02-01", "2024-02-29"},
          {"last_week", "2024-03-13", "wow", "2024-03-04", "2024-03-10", "2024-02-26", "2024-03-03"},
          {"last_7_days", "2024-04-01", "previous_period", "2024-03-26", "2024-04-01", "2024-03-19", "2024-03-25"},
          {"this_month", "2024-03-31", "yoy", "2024-03-01", "2024-03-31", "2023-03-01", "2023-03-31"},
      };
      for (const auto& c : compared) {
        SCOPED_TRACE(fmt::format("governed totals of {} against {}, {}", c.range.dump(), c.compare, platform));
        Json body{{"measures", measures}, {"filters", filters}, {"compare", c.compare}, {"time_range", c.range}};
        if (c.as_of) body["as_of"] = c.as_of;
        const auto answer = post("/v1/metrics/query-data", body);
        const auto range = answer.value("time_range", Json::object());
        const auto then = answer.value("comparison", Json::object());
        EXPECT_EQ(range.value("from", "") + " " + range.value("to", "") + " " + then.value("from", "") + " " +
                      then.value("to", ""),
                  fmt::format("{} {} {} {}", c.from, c.to, c.then_from, c.then_to));
        // Every measure's total of the period compared with, and the
        // change of each whose two totals are numbers.
        std::vector<std::string> totals_then, changes;
        const auto totals_of = then.value("totals", Json::object()), deltas = then.value("deltas", Json::object());
        for (const auto& [label, total] : totals_of.items()) totals_then.push_back(num(total));
        for (const auto& [label, d] : deltas.items())
          changes.push_back(num(d.value("current", Json())) + "|" + num(d.value("previous", Json())));
        auto totals = [&](const char* from, const char* to) {
          return by_hand(fmt::format(
              "SELECT {} FROM ads WHERE day BETWEEN DATE '{}' AND DATE '{}' AND ({})",
              values_of(hand_one(fmt::format("SELECT CAST(DATE '{}' - DATE '{}' + 1 AS DOUBLE)", to, from))), from, to,
              which));
        };
        const auto now = totals(c.from, c.to), before = totals(c.then_from, c.then_to);
        ASSERT_EQ(now.size(), 1u);
        ASSERT_EQ(before.size(), 1u);
        std::vector<std::string> hand_then, hand_changes;
        std::stringstream a(now[0]), b(before[0]);
        for (std::string x, y; std::getline(a, x, '|') && std::getline(b, y, '|');) {
          hand_then.push_back(y);
          if (x != "NULL" && y != "NULL") hand_changes.push_back(x + "|" + y);
        }
        EXPECT_EQ(totals_then, hand_then) << answer.dump().substr(0, 3000);
        EXPECT_EQ(changes, hand_changes) << answer.dump().substr(0, 3000);
      }
    }
  };
  {
    SCOPED_TRACE("first sync, the euro's rates missing for a fortnight");
    store_rates(rates_file(day_of(2024, 3, 1), true));
    ask_all();
  }
  sync_csv(meta_, ad_file(kMetaLines, std::size(kMetaLines), "EUR", true));
  sync_csv(google_, ad_file(kGoogleLines, std::size(kGoogleLines), "USD", true));
  {
    SCOPED_TRACE("second sync, the same rates");
    ask_all();
  }
  {
    SCOPED_TRACE("second sync, every rate");
    store_rates(rates_file(day_of(2024, 2, 1), false));
    ask_all();
  }
  // A preset without a reference day counts back from today in the
  // workspace's zone, else in the machine's.
  const std::string zone =
      GetParam().empty() ? tarvo_engine::platform::machine_time_zone().value_or("UTC") : GetParam();
  auto today = [&] {
    return date::format("%F",
                        date::floor<date::days>(date::locate_zone(zone)->to_local(std::chrono::system_clock::now())));
  };
  const auto before = today();
  const auto answer = post("/v1/metrics/query-data",
                           Json{{"measures", Json::array({Json{{"metric", "spend"}}})}, {"time_range", "last_7_days"}});
  const auto after = today();
  const auto to = answer.value("time_range", Json::object()).value("to", "");
  EXPECT_TRUE(to == before || to == after) << zone << " " << before << ": " << answer.dump().substr(0, 2000);
}

// The unified report in pounds at each level, with a period to compare,
// filtered and drilled down or not: each row's spend, clicks and previous
// spend and its change, the totals of both periods, and the sentence per
// currency naming the spend of the days without a rate, against the same
// sums by hand over the two sources' rows; after a second sync that
// removes, changes and adds rows, and after the missing rates arrive.
TEST_P(CurrencyBuilt, TheUnifiedReportInAnotherCurrencyIsTheSumsByHand) {
  build();
  // Each level's key, by hand.
  const std::map<std::string, std::string> keys{{"channel", "platform"},
                                                {"campaign", "platform || '::' || campaign_id"},
                                                {"ad_set", "platform || '::' || campaign_id || '::' || ad_set_id"},
                                                {"ad", "platform || '::' || ad_id"}};
  struct Range {
    const char* from;
    const char* to;
    const char* compare_from;
    const char* compare_to;
  } ranges[] = {{"2024-03-18", "2024-03-31", "2024-02-24", "2024-03-08"},
                {"2024-04-01", "2024-04-14", "2024-03-18", "2024-03-31"},
                {"2024-03-04", "2024-03-10", "2024-04-01", "2024-04-07"},
                {"2024-03-18", "2024-03-31", "2024-03-25", "2024-04-07"}};
  // The report's filters and drill-downs, and the rows each keeps by hand.
  struct Filter {
    Json asked;
    const char* which;
  } filters[] = {
      {Json::object(), "TRUE"},
      {Json{{"platforms", {"meta_ads"}}}, "platform = 'meta_ads'"},
      {Json{{"parentChannel", "google_ads"}, {"accountIds", {"g1", "m9"}}}, "platform = 'google_ads'"},
      {Json{{"parentCampaignId", "c1"}, {"parentCampaignName", "Brand"}}, "campaign_id = 'c1'"},
      {Json{{"parentCampaignName", " Generic "}}, "campaign = 'Generic'"},
      {Json{{"parentAdSetId", "s2"}}, "ad_set_id = 's2'"},
      {Json{{"parentAdSetName", "Exact"}}, "ad_set = 'Exact'"},
      {Json{{"search", "AD T"}},
       "lower(platform) LIKE '%ad t%' OR lower(campaign) LIKE '%ad t%' OR lower(ad_set) LIKE '%ad t%' OR lower(ad) "
       "LIKE '%ad t%'"},
  };
  auto ask_all = [&] {
    for (const auto& r : ranges) {
      for (const auto& f : filters) {
        const std::string which = f.which;
        for (const auto& [level, key] : keys) {
          SCOPED_TRACE(fmt::format("{} to {} against {} to {}, {} by {}", r.from, r.to, r.compare_from, r.compare_to,
                                   f.asked.dump(), level));
          Json body{{"from", r.from},
                    {"to", r.to},
                    {"compareFrom", r.compare_from},
                    {"compareTo", r.compare_to},
                    {"level", level}};
          body.update(f.asked);
          const auto u = post("/v1/reports/marketing/query", body);
          std::vector<std::string> mine;
          for (const auto& row : u.value("rows", Json::array()))
            mine.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", row.value("key", ""), num(row["spend"]),
                                       num(row["clicks"]), num(row["cpc"]), num(row["platformRevenue"]),
                                       num(row["previousSpend"]), num(row["spendDeltaPct"]),
                                       num(row["previousRevenue"]), num(row["currency"])));
          std::sort(mine.begin(), mine.end());
          auto period = [&](const char* from, const char* to) {
            return fmt::format(
                "SELECT {0} AS k, COALESCE(sum(spend), 0) AS spend, sum(clicks) AS clicks, COALESCE(sum(revenue), "
                "0) AS revenue, "
                "max(CASE WHEN rate IS NOT NULL THEN {5} END) AS currency FROM ads WHERE day BETWEEN DATE '{1}' "
                "AND DATE '{2}' AND ({3}){4} GROUP BY 1",
                key, from, to, which,
                std::string(level) == "ad" ? " AND ad_id IS NOT NULL AND ad_id NOT IN ('', '0')" : "",
                sqltext::literal(currency_));
          };
          EXPECT_EQ(mine, by_hand(fmt::format(
                              ", now AS ({}), before AS ({})\n"
                              "SELECT now.k, now.spend, now.clicks, CASE WHEN now.clicks >= 1 THEN now.spend / "
                              "now.clicks END, now.revenue, before.spend, CASE WHEN abs(before.spend) >= "
                              "2.220446049250313e-16 THEN (now.spend - before.spend) / before.spend * 100 END, "
                              "before.revenue, COALESCE(now.currency, 'NULL') FROM now LEFT JOIN before USING (k)",
                              period(r.from, r.to), period(r.compare_from, r.compare_to))))
              << u.dump().substr(0, 3000);
          auto totals = [&](const Json& t) {
            return num(t.value("spend", Json())) + "|" + num(t.value("clicks", Json())) + "|" +
                   num(t.value("cpc", Json()));
          };
          auto hand_totals = [&](const char* from, const char* to) {
            return fmt::format("{}|{}|{}",
                               one_by_hand(fmt::format("SELECT COALESCE(sum(spend), 0) FROM ads WHERE day BETWEEN "
                                                       "DATE '{}' AND DATE '{}' AND ({})",
                                                       from, to, which)),
                               one_by_hand(fmt::format("SELECT COALESCE(sum(clicks), 0) FROM ads WHERE day BETWEEN "
                                                       "DATE '{}' AND DATE '{}' AND ({})",
                                                       from, to, which)),
                               one_by_hand(fmt::format("SELECT CASE WHEN sum(clicks) >= 1 THEN COALESCE(sum(spend), "
                                                       "0) / sum(clicks) END FROM ads WHERE day BETWEEN DATE '{}' "
                                                       "AND DATE '{}' AND ({})",
                                                       from, to, which)));
          };
          if (std::string(level) != "ad") {
            EXPECT_EQ(totals(u.value("totals", Json::object())), hand_totals(r.from, r.to));
            EXPECT_EQ(totals(u.value("compareTotals", Json::object())), hand_totals(r.compare_from, r.compare_to));
          }
          // The days' spend by channel follows the filter, not the level;
          // the currencies are those the converted spend is in.
          std::vector<std::string> days;
          for (const auto& d : u.value("daily", Json::array()))
            days.push_back(fmt::format("{}|{}|{}|{}|{}", d.value("day", ""), d.value("channel", ""), num(d["spend"]),
                                       num(d["platformRevenue"]), num(d["clicks"])));
          std::sort(days.begin(), days.end());
          EXPECT_EQ(days, by_hand(fmt::format("SELECT CAST(day AS VARCHAR), platform, COALESCE(sum(spend), 0), "
                                              "COALESCE(sum(revenue), 0), sum(clicks) FROM ads WHERE day BETWEEN "
                                              "DATE '{}' AND DATE '{}' AND ({}) GROUP BY 1, 2",
                                              r.from, r.to, which)));
          std::vector<std::string> currencies;
          for (const auto& c : u.value("currencies", Json::array())) currencies.push_back(c);
          EXPECT_EQ(currencies, by_hand(fmt::format("SELECT DISTINCT {} FROM ads WHERE rate IS NOT NULL AND day "
                                                    "BETWEEN DATE '{}' AND DATE '{}'",
                                                    sqltext::literal(currency_), r.from, r.to)));
          // The spend of the report's days without a rate or a currency is
          // said, per currency, whatever the filter keeps.
          std::vector<std::string> said;
          for (const auto& n : u.value("notices", Json::array()))
            if (n.get<std::string>().ends_with("so it is not in these figures.")) said.push_back(n);
          const auto left_out = hand(over_ads(
              meta_raw_, google_raw_, currency_,
              fmt::format(
                  "SELECT COALESCE(currency || ' ', '') || format('{{:,.2f}}', sum(spend_local)) || ' of ad "
                  "spend on ' || CASE count(DISTINCT day) WHEN 1 THEN '1 day' ELSE count(DISTINCT day) || "
                  "' days' END || CASE WHEN currency IS NULL THEN ' has no currency' ELSE ' has no {} "
                  "exchange rate' END || ', so it is not in these figures.' FROM ads WHERE rate IS NULL AND "
                  "spend_local <> 0 AND day BETWEEN DATE '{}' AND DATE '{}' GROUP BY currency ORDER BY currency "
                  "NULLS LAST",
                  currency_, r.from, r.to)));
          EXPECT_EQ(said, left_out) << u.value("notices", Json::array()).dump();
        }
      }
    }
  };
  {
    SCOPED_TRACE("first sync, the euro's rates missing for a fortnight");
    store_rates(rates_file(day_of(2024, 3, 1), true));
    ask_all();
  }
  sync_csv(meta_, ad_file(kMetaLines, std::size(kMetaLines), "EUR", true));
  sync_csv(google_, ad_file(kGoogleLines, std::size(kGoogleLines), "USD", true));
  {
    SCOPED_TRACE("second sync, the same rates");
    ask_all();
  }
  {
    SCOPED_TRACE("second sync, every rate");
    store_rates(rates_file(day_of(2024, 2, 1), false));
    ask_all();
  }
  {
    // The file of every rate again, and then the report's currency changed
    // in the settings, with the euro's rates of the fortnight gone.
    SCOPED_TRACE("Swiss francs chosen in the settings");
    store_rates(rates_file(day_of(2024, 2, 1), true));
    auto changed = call("PATCH", "/v1/settings", R"({"reportingCurrency":"chf"})");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    currency_ = "CHF";
    ask_all();
  }
  {
    // Then the euro, Meta's own currency, whose amounts need no rate.
    SCOPED_TRACE("euros chosen in the settings");
    auto changed = call("PATCH", "/v1/settings", R"({"reportingCurrency":"EUR"})");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    currency_ = "EUR";
    ask_all();
  }
}

// The marketing overview and the ad insights in pounds: the overview's
// totals, spend mix, daily grid and campaigns, and each ad and account of
// the insights, against the same sums by hand over the two sources' rows,
// before and after a second sync that removes, changes and adds rows (a new
// ad among them whose currency is written " eur").
TEST_P(CurrencyBuilt, TheOverviewAndAdInsightsInAnotherCurrencyAreTheSumsByHand) {
  build();
  struct Range {
    const char* from;
    const char* to;
    std::size_t days;
  } ranges[] = {{"2024-03-18", "2024-03-31", 14}, {"2024-02-24", "2024-04-14", 51}, {"2024-03-10", "2024-03-10", 1}};
  // Each element of an answer's list, its members joined by "|", sorted.
  auto lines = [](const Json& list, std::initializer_list<const char*> members) {
    std::vector<std::string> out;
    for (const auto& item : list) {
      std::string line;
      for (const char* m : members) line += (line.empty() ? "" : "|") + num(item.value(m, Json()));
      out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto get = [&](const std::string& target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
    return r.status == 200u ? Json::parse(r.body) : Json::object();
  };
  auto ask_all = [&] {
    for (const auto& r : ranges) {
      SCOPED_TRACE(fmt::format("{} to {}", r.from, r.to));
      const std::string range = fmt::format("from={}&to={}", r.from, r.to);
      const std::string in = fmt::format("day BETWEEN DATE '{}' AND DATE '{}'", r.from, r.to);
      const auto o = get("/v1/reports/marketing-overview?" + range);
      EXPECT_EQ(num(o["spend"]) + "|" + num(o["revenue"]) + "|" + num(o["conversions"]) + "|" + num(o["roas"]),
                by_hand(fmt::format("SELECT COALESCE(sum(spend), 0), COALESCE(sum(revenue), 0), "
                                    "COALESCE(sum(conversions), 0), CASE WHEN COALESCE(sum(spend), 0) <> 0 THEN "
                                    "COALESCE(sum(revenue), 0) / sum(spend) END FROM ads WHERE {}",
                                    in))
                    .at(0));
      EXPECT_EQ(lines(o["mix"], {"platform", "spend"}),
                by_hand(fmt::format("SELECT platform, COALESCE(sum(spend), 0) FROM ads WHERE {} GROUP BY 1", in)));
      EXPECT_EQ(lines(o["campaigns"], {"campaign", "channel", "spend", "roas"}),
                by_hand(fmt::format("SELECT COALESCE(campaign, campaign_id), platform, COALESCE(sum(spend), 0), CASE "
                                    "WHEN COALESCE(sum(spend), 0) <> 0 THEN COALESCE(sum(revenue), 0) / sum(spend) "
                                    "END FROM ads WHERE {} GROUP BY 1, 2",
                                    in)));
      // Every day of the range for each platform, 0 where it spent nothing.
      EXPECT_EQ(o["daily"].size(), r.days * o["mix"].size());
      std::vector<std::string> spent;
      for (const auto& line : lines(o["daily"], {"day", "platform", "spend"})) {
        if (!line.ends_with("|0")) spent.push_back(line);
      }
      EXPECT_EQ(spent, by_hand(fmt::format("SELECT CAST(day AS VARCHAR), platform, COALESCE(sum(spend), 0) FROM ads "
                                           "WHERE {} GROUP BY 1, 2 HAVING COALESCE(sum(spend), 0) <> 0",
                                           in)));
      const auto a = get("/v1/reports/ad-insights?" + range);
      EXPECT_EQ(a["days"], r.days);
      EXPECT_EQ(
          lines(a["ads"], {"platform", "accountId", "adId", "title", "campaignName", "adSetName", "impressions",
                           "clicks", "spend", "revenue"}),
          by_hand(fmt::format(
              "SELECT platform, account, ad_id, CASE WHEN count(DISTINCT ad) = 1 THEN min(ad) ELSE ad_id END, CASE "
              "WHEN count(DISTINCT campaign) = 1 THEN min(campaign) ELSE '' END, CASE WHEN count(DISTINCT ad_set) = "
              "1 THEN min(ad_set) ELSE '' END, sum(impressions), sum(clicks), COALESCE(sum(spend), 0), CASE WHEN "
              "count(revenue) = count(*) THEN sum(revenue) END FROM ads WHERE {} GROUP BY 1, 2, 3",
              in)));
      // An account's currency is the reporting one where some of its
      // spend of the days has a rate.
      EXPECT_EQ(lines(a["accounts"], {"platform", "accountId", "days", "firstDay", "lastDay", "noAdSpend", "currency"}),
                by_hand(fmt::format("SELECT platform, account, count(DISTINCT day), CAST(min(day) AS VARCHAR), "
                                    "CAST(max(day) AS VARCHAR), 0, CASE WHEN bool_or(rate IS NOT NULL) THEN {} END "
                                    "FROM ads WHERE {} GROUP BY 1, 2",
                                    sqltext::literal(currency_), in)));
    }
  };
  {
    SCOPED_TRACE("first sync, the euro's rates missing for a fortnight");
    store_rates(rates_file(day_of(2024, 3, 1), true));
    ask_all();
  }
  sync_csv(meta_, ad_file(kMetaLines, std::size(kMetaLines), "EUR", true));
  sync_csv(google_, ad_file(kGoogleLines, std::size(kGoogleLines), "USD", true));
  {
    SCOPED_TRACE("second sync, the same rates");
    ask_all();
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, CurrencyBuilt, ::testing::Values("", "Pacific/Kiritimati", "Pacific/Pago_Pago"),
                         [](const auto& info) {
                           return info.param.empty()                   ? std::string("NoSetting")
                                  : info.param == "Pacific/Kiritimati" ? std::string("Kiritimati")
                                                                       : std::string("PagoPago");
                         });

}  // namespace
