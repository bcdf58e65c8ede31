// Attribution in the marketing reports on the tables the engine builds
// itself: ad rows and orders uploaded as CSV files and mapped, attribution
// settings and a last-touch model saved through the API. Each answer is held
// against DuckDB SQL over the uploaded rows.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/control/models.hpp"
#include "engine/identity_run/identity.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/models/builtin.hpp"
#include "engine/rates/rates.hpp"
#include "engine/workspace/workspace.hpp"
#include "sqltext/quote.hpp"
#include "support/built_identity.hpp"
#include "support/last_touch.hpp"
#include "support/process.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Two days of Meta and Google spend around the New York clock change.
constexpr const char* kAds =
    "date,platform,campaign,spend\n"
    "2024-03-09,meta_ads,Retarget,40.00\n"
    "2024-03-10,meta_ads,Retarget,60.00\n"
    "2024-03-10,google_ads,Brand,25.50\n"
    "2024-03-11,google_ads,Brand,30.00\n"
    "2024-03-10,tiktok_ads,Clips,20.00\n";

// Purchases from paid Facebook and Google clicks whose day differs between
// New York and Tokyo: u1 and u5 are March 9 in New York and March 10 in
// Tokyo, u2 March 10 in New York and March 11 in Tokyo.
constexpr const char* kOrders =
    "user_id,event,happened_at,value,utm_source,utm_medium,utm_campaign,referring_domain\n"
    "u1,purchase,2024-03-10T01:00:00Z,10.00,facebook,cpc,retarget,\n"
    "u2,purchase,2024-03-10T16:00:00Z,20.00,facebook,cpc,retarget,\n"
    "u3,purchase,2024-03-10T12:00:00Z,30.00,google,cpc,brand,\n"
    "u4,purchase,2024-03-11T14:30:00Z,40.00,google,cpc,brand,\n"
    "u5,purchase,2024-03-09T20:00:00Z,50.00,facebook,cpc,retarget,\n"
    "u6,purchase,2024-03-10T15:00:00Z,9.00,facebook,social,post,\n"
    "u7,purchase,2024-03-10T18:00:00Z,12.00,tiktok,cpc,clips,\n";

// The file with columns added to each line: `header` to the first, what
// `values` gives for each line to the others.
std::string with_columns(std::string_view csv, std::string_view header,
                         const std::function<std::string(std::string_view)>& values) {
  std::string out;
  std::size_t from = 0;
  for (auto end = csv.find('\n'); end != std::string_view::npos; from = end + 1, end = csv.find('\n', from)) {
    const auto line = csv.substr(from, end - from);
    out += fmt::format("{},{}\n", line, from == 0 ? std::string(header) : values(line));
  }
  return out;
}

// Whether the answer says `notice`.
bool says(const Json& report, std::string_view notice) {
  return std::ranges::find(report["notices"], Json(notice)) != report["notices"].end();
}

class AttributionBuilt : public test::BuiltIdentity {
 protected:
  // Uploads and maps both files, saves the settings and a last-touch model.
  // With `currency`, every ad row's spend is in that currency.
  void build(const std::string& currency = {}, const std::string& value_field = "source_value",
             const std::string& orders_csv = kOrders, const std::map<std::string, std::string>& more_fields = {}) {
    const std::string ads_csv =
        currency.empty() ? kAds : with_columns(kAds, "currency", [&](std::string_view) { return currency; });
    ads_ = add_csv_source(ads_csv, "Ads", "ads");
    Json ads{
        {"inputType", "source"},
        {"sourceId", ads_},
        {"tableName", raw_table(ads_)},
        {"name", "Ads"},
        {"dataType", "ad_data"},
        {"columnMapping",
         {{"v_date", "date"}, {"v_ad_platform", "platform"}, {"v_campaign_name", "campaign"}, {"v_spend", "spend"}}}};
    if (!currency.empty()) ads["columnMapping"]["v_currency_reporting"] = "currency";
    ASSERT_EQ(call("POST", "/v1/semantic-mappings", ads.dump()).status, 201u);
    orders_ = add_csv_source(orders_csv, "Orders", "orders");
    std::map<std::string, std::string> fields{
        {"event_name", "event"},          {"timestamp", "happened_at"},
        {"user_id", "user_id"},           {value_field, "value"},
        {"utm_source", "utm_source"},     {"utm_medium", "utm_medium"},
        {"utm_campaign", "utm_campaign"}, {"referring_domain", "referring_domain"}};
    fields.insert(more_fields.begin(), more_fields.end());
    ASSERT_FALSE(map_events(orders_, fields).empty());
    save_last_touch(orders_, "orders", Json::array());
  }

  // Builds with the spend in USD and the Google orders in `google`, the
  // others in EUR, each order's currency mapped as its source currency.
  void build_with_google_orders_in(const std::string& google) {
    const auto orders = with_columns(kOrders, "currency", [&](std::string_view line) {
      return std::string(line.find(",google,") != std::string_view::npos ? google : "EUR");
    });
    open({});
    build("USD", "source_value", orders, {{"source_currency", "currency"}});
  }

  // Saves the attribution settings with `source` taking part (its
  // `excluded` events no touches) and a last-touch model of its purchases
  // (conversion `definition_id`); keeps the model's version, definition and
  // grouping.
  void save_last_touch(const std::string& source, const std::string& definition_id, const Json& excluded) {
    const Json settings = test::attribution_settings(Json::array({source}), excluded);
    auto saved = call("POST", "/v1/attribution/settings", Json{{"definition", settings}}.dump());
    ASSERT_EQ(saved.status, 200u) << saved.body;
    auto page = call("GET", "/v1/attribution");
    ASSERT_EQ(page.status, 200u) << page.body;
    const std::string grouping = Json::parse(page.body)["groupings"][0]["id"];
    const Json definition = test::last_touch_definition(definition_id, source);
    auto model = call("POST", "/v1/attribution/models",
                      Json{{"name", "Last"}, {"channelGroupingId", grouping}, {"definition", definition}}.dump());
    ASSERT_EQ(model.status, 200u) << model.body;
    version_ = Json::parse(model.body)["id"];
    definition_ = definition;
    grouping_ = grouping;
  }

  // The purchases of the uploaded file whose day in `zone` lies in the
  // range, as "count|sum", of those that `which` keeps (an SQL condition).
  std::string hand_orders(const std::string& zone, const std::string& from, const std::string& to,
                          const std::string& which = "true") {
    const auto line = hand_one(fmt::format(
        "SELECT count(*), CAST(COALESCE(sum(CAST(value AS DECIMAL(18, 2))), 0) AS DOUBLE) FROM {} "
        "WHERE CAST(timezone({}, CAST(happened_at AS TIMESTAMPTZ)) AS DATE) BETWEEN DATE '{}' AND DATE '{}' "
        "AND ({})",
        sqltext::qualified("raw", raw_table(orders_)), sqltext::literal(zone), from, to, which));
    // Written as the answers' numbers are, so that 90.0 and 90 agree.
    const auto bar = line.find('|');
    if (bar == std::string::npos) return line;
    return fmt::format("{}|{}", std::stod(line.substr(0, bar)), std::stod(line.substr(bar + 1)));
  }

  // The zone the answers count their days in: the setting, else the
  // machine's.
  std::string zone() {
    auto r = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200u ? Json::parse(r.body)["reportingTimezone"].get<std::string>() : "UTC";
  }

  // The unified report by campaign over the files' three days.
  Json campaigns() {
    auto r = call("POST", "/v1/reports/marketing/query",
                  Json{{"from", "2024-03-09"}, {"to", "2024-03-11"}, {"level", "campaign"}}.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200u ? Json::parse(r.body) : Json::object();
  }
  static Json row_of(const Json& report, std::string_view label) {
    for (const auto& row : report["rows"])
      if (row["label"] == label) return row;
    ADD_FAILURE() << "no row " << label << " in " << report.dump();
    return Json::object();
  }

  std::string ads_;
  std::string orders_;
  std::string version_;  // the model's version
  Json definition_;      // and its definition
  std::string grouping_;
};

std::string count_and_sum(const Json& orders, const Json& revenue) {
  auto number = [](const Json& v) { return v.is_number() ? v.get<double>() : 0.0; };
  return fmt::format("{}|{}", number(orders), number(revenue));
}

// Each platform's ad rows take the credit of the channel the grouping puts
// their spend in: the meta_ads rows "Facebook Ads", the tiktok_ads rows
// "Other Paid Ads". They did not match, so the channel came again as a row
// of its own carrying that spend, which the totals counted twice; an organic
// Facebook purchase stays on a row of its own, with no spend.
class AttributionBuiltInZone : public AttributionBuilt, public ::testing::WithParamInterface<std::string> {};

TEST_P(AttributionBuiltInZone, EachPlatformTakesTheCreditOfItsChannel) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  build();
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    // A second upload of each file brings one more Meta purchase, across
    // the New York clock change, and one more day of TikTok spend.
    if (sync == 2) {
      sync_csv(orders_, std::string(kOrders) + "u8,purchase,2024-03-10T06:30:00Z,15.00,facebook,cpc,retarget,\n");
      sync_csv(ads_, std::string(kAds) + "2024-03-11,tiktok_ads,Clips,7.50\n");
    }
    auto r = call("POST", "/v1/reports/marketing/query",
                  Json{{"from", "2024-03-09"}, {"to", "2024-03-11"}, {"level", "channel"}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto report = Json::parse(r.body);
    // The zone the days are counted in: the setting, else the machine's.
    const auto channels = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11");
    ASSERT_EQ(channels.status, 200u) << channels.body;
    const std::string zone = Json::parse(channels.body)["reportingTimezone"];
    EXPECT_TRUE(GetParam().empty() || zone == GetParam()) << zone;
    const std::map<std::string, std::string> credited{
        {"meta_ads", "utm_source = 'facebook' AND utm_medium = 'cpc'"},
        {"tiktok_ads", "utm_source = 'tiktok'"},
        {"google_ads", "utm_source = 'google'"},
        {"1p::Organic Social (Facebook)", "utm_source = 'facebook' AND utm_medium = 'social'"}};
    std::set<std::string> seen;
    for (const auto& row : report["rows"]) {
      const std::string key = row["key"];
      const std::string channel = row["channel"];
      const std::string named = key.starts_with("1p::") ? key : channel;
      auto which = credited.find(named);
      ASSERT_NE(which, credited.end()) << "a row of its own for a channel with ads: " << row.dump();
      seen.insert(named);
      EXPECT_EQ(count_and_sum(row["attributedOrders"], row["attributedRevenue"]),
                hand_orders(zone, "2024-03-09", "2024-03-11", which->second))
          << row.dump();
      if (key.starts_with("1p::")) {
        EXPECT_EQ(row["spend"], 0.0) << row.dump();
      }
    }
    EXPECT_EQ(seen.size(), credited.size()) << report.dump();
    EXPECT_EQ(report["totals"]["spend"].get<double>(),
              std::stod(hand_one("SELECT CAST(sum(CAST(spend AS DECIMAL(18, 2))) AS DOUBLE) FROM " +
                                 sqltext::qualified("raw", raw_table(ads_)))));
  }
}

// Visits of several pages: p1 came from a Brand ad and saw two more pages
// before buying, p2 came from a Retarget ad, switched to Brand and saw a
// second Brand page, p3 (the second upload) came from Brand on the day after
// the New York clock change. The last touch of each purchase is the last page
// that named a campaign, in the session's own order; the pages without one,
// and the purchase itself, are the same visit going on. They were touches of
// their own, so each purchase's last touch was direct and Brand had none.
constexpr const char* kVisits =
    "user_id,event,happened_at,value,utm_source,utm_medium,utm_campaign,referring_domain\n"
    "p1,page_view,2024-03-10T06:00:00Z,,google,cpc,brand,www.google.com\n"
    "p1,page_view,2024-03-10T06:05:00Z,,,,,shop.test\n"
    "p1,page_view,2024-03-10T06:12:00Z,,,,,shop.test\n"
    "p1,purchase,2024-03-10T06:20:00Z,25.00,,,,\n"
    "p2,page_view,2024-03-10T15:00:00Z,,facebook,cpc,retarget,\n"
    "p2,page_view,2024-03-10T15:04:00Z,,google,cpc,brand,\n"
    "p2,page_view,2024-03-10T15:08:00Z,,google,cpc,brand,\n"
    "p2,purchase,2024-03-10T15:15:00Z,40.00,,,,\n";

TEST_P(AttributionBuiltInZone, ASessionsLaterPagesLeaveTheLastTouchWithItsCampaign) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  build({}, "source_value", kVisits);
  const auto table = sqltext::qualified("raw", raw_table(orders_));
  // By hand: the purchases whose last earlier page with a campaign named it.
  auto last_named = [&](const std::string& campaign) {
    return fmt::format(
        "event = 'purchase' AND (SELECT v.utm_campaign FROM {0} AS v WHERE v.user_id = {0}.user_id AND "
        "CAST(v.happened_at AS TIMESTAMPTZ) <= CAST({0}.happened_at AS TIMESTAMPTZ) AND coalesce(v.utm_campaign, '') "
        "<> '' ORDER BY CAST(v.happened_at AS TIMESTAMPTZ) DESC LIMIT 1) = {1}",
        table, sqltext::literal(campaign));
  };
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) {
      sync_csv(orders_, std::string(kVisits) +
                            "p3,page_view,2024-03-11T13:00:00Z,,google,cpc,brand,\n"
                            "p3,page_view,2024-03-11T13:10:00Z,,,,,shop.test\n"
                            "p3,purchase,2024-03-11T13:20:00Z,30.00,,,,\n");
    }
    const auto report = campaigns();
    for (const auto& [label, campaign] :
         std::vector<std::pair<std::string, std::string>>{{"Brand", "brand"}, {"Retarget", "retarget"}}) {
      const auto row = row_of(report, label);
      EXPECT_EQ(count_and_sum(row["attributedOrders"], row["attributedRevenue"]),
                hand_orders(zone(), "2024-03-09", "2024-03-11", last_named(campaign)))
          << label << ": " << report.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, AttributionBuiltInZone, ::testing::Values("", "America/New_York"),
                         [](const auto& info) {
                           return info.param.empty() ? std::string("Unset") : std::string("NewYork");
                         });

// An order's value mapped as the value in the reporting currency is the
// conversion's value, as the one the source reported is: it read as none,
// and every channel's revenue was not shown.
TEST_P(AttributionBuiltInZone, AValueMappedInTheReportingCurrencyIsCredited) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  build({}, "value");
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    // The second brings one more Meta purchase, across the New York change.
    if (sync == 2) {
      sync_csv(orders_, std::string(kOrders) + "u8,purchase,2024-03-10T06:30:00Z,15.00,facebook,cpc,retarget,\n");
    }
    auto r = call("POST", "/v1/reports/marketing/query",
                  Json{{"from", "2024-03-09"}, {"to", "2024-03-11"}, {"level", "channel"}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto report = Json::parse(r.body);
    double orders = 0, revenue = 0;
    for (const auto& row : report["rows"]) {
      if (row["attributedOrders"].is_number()) orders += row["attributedOrders"].get<double>();
      ASSERT_FALSE(row["attributedOrders"].is_number() && row["attributedOrders"].get<double>() > 0 &&
                   !row["attributedRevenue"].is_number())
          << "credited orders with no revenue: " << row.dump();
      if (row["attributedRevenue"].is_number()) revenue += row["attributedRevenue"].get<double>();
    }
    EXPECT_EQ(fmt::format("{}|{}", orders, revenue), hand_orders(zone(), "2024-03-09", "2024-03-11")) << report.dump();
  }
}

// By campaign, credited revenue in another currency than the campaign's
// spend is not shown, as by channel: the Meta campaign's euros were added
// up and shown as its dollars.
TEST_F(AttributionBuilt, ACampaignsRevenueInAnotherCurrencyIsNotShown) {
  build_with_google_orders_in("USD");
  auto r = call("POST", "/v1/reports/marketing/query",
                Json{{"from", "2024-03-09"}, {"to", "2024-03-11"}, {"level", "campaign"}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto report = Json::parse(r.body);
  bool brand = false, retarget = false;
  for (const auto& row : report["rows"]) {
    if (row["label"] == "Brand") {
      brand = true;
      EXPECT_EQ(count_and_sum(row["attributedOrders"], row["attributedRevenue"]),
                hand_orders(zone(), "2024-03-09", "2024-03-11", "utm_source = 'google'"))
          << row.dump();
    }
    if (row["label"] == "Retarget") {
      retarget = true;
      EXPECT_TRUE(row["attributedRevenue"].is_null()) << row.dump();
      EXPECT_GT(row["attributedOrders"].get<double>(), 0) << row.dump();
    }
  }
  EXPECT_TRUE(brand && retarget) << report.dump();
  EXPECT_TRUE(
      says(report, "Revenue is in EUR and ad spend in USD. Amounts are not converted, so revenue is not shown."))
      << report.dump();
}

// A campaign whose ad rows name no currency shows revenue of one currency
// alone, and says why it shows none of two.
TEST_F(AttributionBuilt, ACampaignWithoutASpendCurrencyShowsRevenueOfOneAlone) {
  open({});
  const std::string orders =
      with_columns(std::string(kOrders) + "u8,purchase,2024-03-10T19:00:00Z,8.00,tiktok,cpc,clips,\n", "currency",
                   [](std::string_view line) { return std::string(line.starts_with("u8,") ? "EUR" : "USD"); });
  build({}, "source_value", orders, {{"source_currency", "currency"}});
  const auto report = campaigns();
  EXPECT_TRUE(row_of(report, "Clips")["attributedRevenue"].is_null()) << report.dump();
  EXPECT_EQ(count_and_sum(row_of(report, "Brand")["attributedOrders"], row_of(report, "Brand")["attributedRevenue"]),
            hand_orders(zone(), "2024-03-09", "2024-03-11", "utm_source = 'google'"));
  EXPECT_TRUE(
      says(report,
           "Revenue of campaigns whose ad spend is in no one currency is in EUR, USD. Amounts are not converted, "
           "so revenue is not shown."))
      << report.dump();
}

// Spend whose currency is written in lower case is in the currency of the
// revenue's capitals: its revenue was hidden as another currency's.
TEST_F(AttributionBuilt, ACurrencysCaseIsNoOtherCurrency) {
  open({});
  build("usd", "source_value", with_columns(kOrders, "currency", [](std::string_view) { return std::string("USD"); }),
        {{"source_currency", "currency"}});
  const auto report = campaigns();
  const auto brand = row_of(report, "Brand");
  EXPECT_EQ(count_and_sum(brand["attributedOrders"], brand["attributedRevenue"]),
            hand_orders(zone(), "2024-03-09", "2024-03-11", "utm_source = 'google'"))
      << report.dump();
  EXPECT_EQ(report["notices"], Json::array()) << report.dump();
  // By channel too.
  auto channels = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11");
  ASSERT_EQ(channels.status, 200u) << channels.body;
  const auto by_channel = Json::parse(channels.body);
  EXPECT_EQ(by_channel["notices"], Json::array()) << by_channel.dump();
  for (const auto& row : by_channel["rows"]) EXPECT_TRUE(row["revenue"].is_number()) << row.dump();
}

// Ads whose currency a file writes in lower case, with the reporting currency
// set to it: the spend is in that currency already, as the hand sum of the
// uploaded file says, and nothing is left out for want of a rate.
TEST_F(AttributionBuilt, AdSpendInTheReportingCurrencyWrittenInLowerCaseIsCounted) {
  open({{"reporting_currency", "USD"}});
  build(" usd");
  const auto report = campaigns();
  EXPECT_EQ(report["notices"], Json::array()) << report.dump();
  EXPECT_EQ(report["totals"]["spend"].get<double>(),
            std::stod(hand_one("SELECT CAST(sum(CAST(spend AS DECIMAL(18, 2))) AS DOUBLE) FROM " +
                               sqltext::qualified("raw", raw_table(ads_)))))
      << report.dump();
  EXPECT_EQ(row_of(report, "Brand")["spend"].get<double>(), 55.5) << report.dump();
}

// By campaign, revenue its source gave no currency is not shown beside
// spend in one, and said, as by channel, where it was added to the dollars.
// With a reporting currency it is in that one, as its event says: the
// notice asked for the setting, which then changed nothing.
class AttributionBuiltNoCurrency : public AttributionBuilt, public ::testing::WithParamInterface<bool> {};

TEST_P(AttributionBuiltNoCurrency, RevenueOfNoCurrencyIsShownInTheReportingOneAlone) {
  const bool reporting = GetParam();
  // u4's purchase, the one of no currency, is on the range's last day in
  // UTC; east of UTC it falls on the day after.
  std::map<std::string, std::string> settings{{"time_zone", "UTC"}};
  if (reporting) settings["reporting_currency"] = "USD";
  open(settings);
  build("USD", "source_value",
        with_columns(kOrders, "currency",
                     [](std::string_view line) { return std::string(line.starts_with("u4,") ? "" : "USD"); }),
        {{"source_currency", "currency"}});
  const auto report = campaigns();
  const auto brand = row_of(report, "Brand");
  const std::string notice =
      "Some revenue has no currency and ad spend is in USD. Set the reporting currency to show it.";
  if (reporting) {
    EXPECT_EQ(count_and_sum(brand["attributedOrders"], brand["attributedRevenue"]),
              hand_orders(zone(), "2024-03-09", "2024-03-11", "utm_source = 'google'"))
        << report.dump();
    EXPECT_FALSE(says(report, notice)) << report.dump();
  } else {
    EXPECT_TRUE(brand["attributedRevenue"].is_null()) << report.dump();
    EXPECT_TRUE(says(report, notice)) << report.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, AttributionBuiltNoCurrency, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("WithAReportingCurrency") : std::string("WithoutOne");
});

// By campaign, a campaign some of whose credited purchases have no value
// shows no revenue and says why, as a channel does: the sum of the others
// was shown as its whole.
TEST_F(AttributionBuilt, ACampaignWithCreditedPurchasesOfNoValueShowsNoRevenue) {
  std::string orders = kOrders;
  const std::string valued = "u3,purchase,2024-03-10T12:00:00Z,30.00,";
  orders.replace(orders.find(valued), valued.size(), "u3,purchase,2024-03-10T12:00:00Z,,");
  open({});
  build("USD", "source_value", orders);
  auto r = call("POST", "/v1/reports/marketing/query",
                Json{{"from", "2024-03-09"}, {"to", "2024-03-11"}, {"level", "campaign"}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto report = Json::parse(r.body);
  // Brand's purchases on the range's days of the workspace's zone (the
  // machine's, as none is set).
  const auto hand = hand_orders(zone(), "2024-03-09", "2024-03-11", "utm_campaign = 'brand'");
  bool brand = false;
  for (const auto& row : report["rows"]) {
    if (row["label"] != "Brand") continue;
    brand = true;
    EXPECT_TRUE(row["attributedRevenue"].is_null()) << row.dump();
    EXPECT_EQ(row["attributedOrders"], std::stod(hand.substr(0, hand.find('|')))) << row.dump();
  }
  EXPECT_TRUE(brand) << report.dump();
  EXPECT_TRUE(says(report, "Some credited purchase conversions have no value, so one campaign's revenue is not shown."))
      << report.dump();
}

// With the value in the reporting currency and the one the source
// reported both mapped, the reporting one is credited: revenue showed as
// euros beside dollars of spend, and so was not shown.
TEST_F(AttributionBuilt, OfBothValuesTheOneInTheReportingCurrencyIsCredited) {
  const auto orders = with_columns(kOrders, "currency,local_value,local_currency",
                                   [](std::string_view) { return std::string("USD,1.00,EUR"); });
  open({});
  build("USD", "value", orders,
        {{"currency", "currency"}, {"source_value", "local_value"}, {"source_currency", "local_currency"}});
  auto r = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto report = Json::parse(r.body);
  EXPECT_EQ(report["notices"], Json::array()) << report.dump();
  double orders_credited = 0, revenue = 0;
  for (const auto& row : report["rows"]) {
    ASSERT_TRUE(row["revenue"].is_number()) << row.dump();
    orders_credited += row["orders"].get<double>();
    revenue += row["revenue"].get<double>();
  }
  EXPECT_EQ(fmt::format("{}|{}", orders_credited, revenue), hand_orders(zone(), "2024-03-09", "2024-03-11"))
      << report.dump();
}

// A conversion valued by a property of the source's row is in the source's
// currency, as the source's own value is: the event's value in the
// reporting currency named its currency too, so euros were credited, and
// shown beside the spend, as dollars.
TEST_F(AttributionBuilt, AValueReadFromAPropertyIsInTheSourcesCurrency) {
  const auto orders = with_columns(kOrders, "currency,local_value,local_currency", [](std::string_view line) {
    return std::string(line.find(",google,") != std::string_view::npos ? "USD,2.50,EUR" : "USD,4.00,eur");
  });
  open({});
  build("USD", "value", orders,
        {{"currency", "currency"},
         {"source_value", "local_value"},
         {"source_currency", "local_currency"},
         {"properties", "*"}});
  Json local = definition_;
  local["conversions"][0]["value_property"] = "properties.local_value";
  auto saved = call("POST", "/v1/attribution/models",
                    Json{{"name", "Local"}, {"channelGroupingId", grouping_}, {"definition", local}}.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  auto credited = call("POST", "/v1/query",
                       Json{{"sql",
                             "SELECT reporting_currency || '|' || CAST(CAST(sum(attributed_value_reporting) AS DOUBLE) "
                             "AS VARCHAR) FROM attribution_credits(model := 'Local', start_date := '2024-03-09', "
                             "end_date := '2024-03-11') GROUP BY reporting_currency"}}
                           .dump());
  ASSERT_EQ(credited.status, 200u) << credited.body;
  const auto by_hand = hand_one(fmt::format(
      "SELECT upper(local_currency) || '|' || CAST(CAST(sum(CAST(local_value AS DECIMAL(18, 2))) AS DOUBLE) AS "
      "VARCHAR) FROM {} WHERE CAST(timezone({}, CAST(happened_at AS TIMESTAMPTZ)) AS DATE) BETWEEN DATE '2024-03-09' "
      "AND "
      "DATE '2024-03-11' GROUP BY upper(local_currency)",
      sqltext::qualified("raw", raw_table(orders_)), sqltext::literal(zone())));
  EXPECT_EQ(Json::parse(credited.body)["rows"], Json::array({Json::array({by_hand})})) << credited.body;
  // By channel the euros are not shown beside the dollars of spend.
  auto channels = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11&model=" +
                                  Json::parse(saved.body)["id"].get<std::string>());
  ASSERT_EQ(channels.status, 200u) << channels.body;
  const auto report = Json::parse(channels.body);
  EXPECT_TRUE(
      says(report, "Revenue is in EUR and ad spend in USD. Amounts are not converted, so revenue is not shown."))
      << report.dump();
  for (const auto& row : report["rows"]) EXPECT_TRUE(row["revenue"].is_null()) << row.dump();
}

// A model whose conversions come from a removed source is refused in a
// sentence, where it answered no rows, as if nothing had converted.
TEST_F(AttributionBuilt, AModelOfARemovedSourceIsRefusedInASentence) {
  open({});
  build();
  ASSERT_EQ(call("DELETE", "/v1/sources/" + orders_).status, 204u);
  const std::string refusal =
      "purchase comes from a source that does not take part in attribution. Add it under Attribution › Settings.";
  auto journeys = call("POST", "/v1/attribution/journeys",
                       Json{{"channelGroupingId", grouping_},
                            {"definition", definition_},
                            {"conversionDefinitionId", "orders"},
                            {"startDate", "2024-03-09"},
                            {"endDate", "2024-03-11"}}
                           .dump());
  EXPECT_EQ(journeys.status, 400u) << journeys.body;
  EXPECT_EQ(Json::parse(journeys.body)["error"], refusal);
  auto channels = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11");
  ASSERT_EQ(channels.status, 200u) << channels.body;
  EXPECT_EQ(Json::parse(channels.body)["notices"], Json::array({refusal})) << channels.body;
  EXPECT_EQ(Json::parse(channels.body)["rows"], Json::array());
  auto campaigns = call("POST", "/v1/reports/marketing/query",
                        Json{{"from", "2024-03-09"}, {"to", "2024-03-11"}, {"level", "campaign"}}.dump());
  ASSERT_EQ(campaigns.status, 200u) << campaigns.body;
  EXPECT_EQ(Json::parse(campaigns.body)["notices"], Json::array({refusal})) << campaigns.body;
}

// A reporting zone chosen after the model was saved counts the credited
// days: the answer names the new zone and its orders are that zone's. The
// days stayed those of the zone the model was saved in.
TEST_F(AttributionBuilt, ALaterZoneCountsTheCreditedDays) {
  open({{"time_zone", "America/New_York"}});
  build();
  auto changed = call("PATCH", "/v1/settings", Json{{"timeZone", "Asia/Tokyo"}}.dump());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  ASSERT_NE(hand_orders("Asia/Tokyo", "2024-03-10", "2024-03-10"),
            hand_orders("America/New_York", "2024-03-10", "2024-03-10"));

  auto c = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-10&to=2024-03-10");
  ASSERT_EQ(c.status, 200u) << c.body;
  const auto channels = Json::parse(c.body);
  EXPECT_EQ(channels["reportingTimezone"], "Asia/Tokyo");
  double orders = 0, revenue = 0;
  for (const auto& row : channels["rows"]) {
    if (row["orders"].is_number()) orders += row["orders"].get<double>();
    if (row["revenue"].is_number()) revenue += row["revenue"].get<double>();
  }
  EXPECT_EQ(fmt::format("{}|{}", orders, revenue), hand_orders("Asia/Tokyo", "2024-03-10", "2024-03-10"))
      << channels.dump();

  auto u = call("POST", "/v1/reports/marketing/query",
                Json{{"from", "2024-03-10"}, {"to", "2024-03-10"}, {"level", "channel"}}.dump());
  ASSERT_EQ(u.status, 200u) << u.body;
  const auto totals = Json::parse(u.body)["totals"];
  EXPECT_EQ(count_and_sum(totals["attributedOrders"], totals["attributedRevenue"]),
            hand_orders("Asia/Tokyo", "2024-03-10", "2024-03-10"))
      << totals.dump();

  // A comparison and Studio's credits count the same days.
  auto compared = call("POST", "/v1/attribution/compare",
                       Json{{"modelVersionIds", {version_, version_}},
                            {"conversionDefinitionId", "orders"},
                            {"startDate", "2024-03-10"},
                            {"endDate", "2024-03-10"}}
                           .dump());
  ASSERT_EQ(compared.status, 200u) << compared.body;
  double value = 0;
  const auto rows = Json::parse(compared.body)["rows"];
  for (const auto& row : rows) value += row["values"][0]["attributedValue"].get<double>();
  const auto tokyo = hand_orders("Asia/Tokyo", "2024-03-10", "2024-03-10");
  EXPECT_EQ(fmt::format("{}", value), tokyo.substr(tokyo.find('|') + 1)) << compared.body.substr(0, 3000);
  auto credits = call("POST", "/v1/query",
                      Json{{"sql",
                            "SELECT CAST(sum(attribution_credit) AS VARCHAR) FROM attribution_credits(model := 'Last', "
                            "start_date := '2024-03-10', end_date := '2024-03-10')"}}
                          .dump());
  ASSERT_EQ(credits.status, 200u) << credits.body;
  const std::string credited = Json::parse(credits.body)["rows"][0][0];
  EXPECT_EQ(fmt::format("{}", std::stod(credited)), tokyo.substr(0, tokyo.find('|'))) << credits.body;
}

// A campaign's credit is that of its own platform's touches: when Google
// and Meta both run a "Retarget", each takes the orders of its own clicks,
// where both took every "retarget" order and the totals counted them twice.
TEST_P(AttributionBuiltInZone, CampaignsOfOneNameOnTwoPlatformsTakeTheirOwnCredit) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  build();
  auto zone_now = [&] {
    const auto c = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11");
    return Json::parse(c.body)["reportingTimezone"].get<std::string>();
  };
  const std::map<std::string, std::string> credited{
      {"meta_ads|Retarget", "utm_source = 'facebook' AND utm_medium = 'cpc' AND utm_campaign = 'retarget'"},
      {"google_ads|Retarget", "utm_source = 'google' AND utm_campaign = 'retarget'"},
      {"google_ads|Brand", "utm_source = 'google' AND utm_campaign = 'brand'"},
      {"tiktok_ads|Clips", "utm_source = 'tiktok' AND utm_campaign = 'clips'"}};
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    // The second upload gives Google a campaign of Meta's name, and a
    // purchase from its click.
    if (sync == 2) {
      sync_csv(ads_, std::string(kAds) + "2024-03-10,google_ads,Retarget,15.00\n");
      sync_csv(orders_, std::string(kOrders) + "u9,purchase,2024-03-10T13:00:00Z,70.00,google,cpc,retarget,\n");
    }
    auto r = call("POST", "/v1/reports/marketing/query",
                  Json{{"from", "2024-03-09"}, {"to", "2024-03-11"}, {"level", "campaign"}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto report = Json::parse(r.body);
    const std::string zone = zone_now();
    double orders = 0, revenue = 0;
    std::size_t rows = 0;
    for (const auto& row : report["rows"]) {
      const std::string named =
          fmt::format("{}|{}", row["channel"].get<std::string>(), row["label"].get<std::string>());
      auto which = credited.find(named);
      ASSERT_NE(which, credited.end()) << row.dump();
      ++rows;
      EXPECT_EQ(count_and_sum(row["attributedOrders"], row["attributedRevenue"]),
                hand_orders(zone, "2024-03-09", "2024-03-11", which->second))
          << row.dump();
      if (row["attributedOrders"].is_number()) orders += row["attributedOrders"].get<double>();
      if (row["attributedRevenue"].is_number()) revenue += row["attributedRevenue"].get<double>();
    }
    EXPECT_EQ(rows, sync == 1 ? 3u : 4u) << report.dump();
    const auto totals = report["totals"];
    EXPECT_EQ(count_and_sum(totals["attributedOrders"], totals["attributedRevenue"]),
              fmt::format("{}|{}", orders, revenue))
        << "the totals are the rows' sum";
    EXPECT_EQ(fmt::format("{}|{}", orders, revenue),
              hand_orders(zone, "2024-03-09", "2024-03-11", "utm_medium = 'cpc'"));
  }
}

// Two Meta campaigns of one name: touches that name only "promo" do not say
// whose they are, so neither takes their credit (each took all of it, and
// the totals counted it twice); a touch that names the campaign's id is its
// own. The second sync brings such a touch.
TEST_P(AttributionBuiltInZone, TwoCampaignsOfOneNameOnOnePlatformTakeNoCreditOfTheName) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  const std::string orders = with_columns(kOrders, "utm_campaign_id", [](std::string_view) { return std::string(); }) +
                             "u20,purchase,2024-03-10T09:00:00Z,11.00,facebook,cpc,promo,,\n"
                             "u21,purchase,2024-03-10T10:00:00Z,13.00,facebook,cpc,promo,,\n";
  build("", "source_value", orders, {{"utm_campaign_id", "utm_campaign_id"}});
  const auto promos = add_csv_source(
      "date,platform,campaign_id,campaign,spend\n2024-03-10,meta_ads,111,Promo,5.00\n2024-03-10,meta_ads,222,Promo,"
      "7.00\n",
      "Promos", "promos");
  Json mapping{{"inputType", "source"},
               {"sourceId", promos},
               {"tableName", raw_table(promos)},
               {"name", "Promos"},
               {"dataType", "ad_data"},
               {"columnMapping",
                {{"v_date", "date"},
                 {"v_ad_platform", "platform"},
                 {"v_campaign_id", "campaign_id"},
                 {"v_campaign_name", "campaign"},
                 {"v_spend", "spend"}}}};
  ASSERT_EQ(call("POST", "/v1/semantic-mappings", mapping.dump()).status, 201u);
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(orders_, orders + "u22,purchase,2024-03-10T11:00:00Z,17.00,facebook,cpc,promo,,222\n");
    auto r = call("POST", "/v1/reports/marketing/query",
                  Json{{"from", "2024-03-09"}, {"to", "2024-03-11"}, {"level", "campaign"}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto report = Json::parse(r.body);
    const std::string zone = this->zone();
    std::map<std::string, std::string> promo;
    double orders_total = 0;
    for (const auto& row : report["rows"]) {
      if (row["attributedOrders"].is_number()) orders_total += row["attributedOrders"].get<double>();
      if (row["label"] != "Promo") continue;
      promo[row["key"].get<std::string>().ends_with("111") ? "111" : "222"] =
          count_and_sum(row["attributedOrders"], row["attributedRevenue"]);
    }
    ASSERT_EQ(promo.size(), 2u) << report["rows"].dump();
    const auto none = count_and_sum(Json(), Json());
    EXPECT_EQ(promo["111"], none) << report["rows"].dump();
    EXPECT_EQ(
        promo["222"],
        sync == 1 ? none : hand_orders(zone, "2024-03-09", "2024-03-11", "CAST(utm_campaign_id AS VARCHAR) = '222'"))
        << report["rows"].dump();
    EXPECT_TRUE(says(report,
                     "Credit of the campaign name \"Promo\", which several campaigns of one ad platform bear, "
                     "is not given to them: the touches do not say which of them it is."))
        << report["notices"].dump();
    // Every credited order once: the cpc orders but those naming only "promo".
    const auto credited = hand_orders(
        zone, "2024-03-09", "2024-03-11",
        "utm_medium = 'cpc' AND NOT (utm_campaign = 'promo' AND COALESCE(CAST(utm_campaign_id AS VARCHAR), '') = '')");
    EXPECT_EQ(fmt::format("{}", orders_total), credited.substr(0, credited.find('|'))) << report["rows"].dump();
  }
}

// A campaign whose name has letters beyond ASCII takes the credit of the
// touches naming it in any case, as one of plain letters does: the touches
// are keyed by DuckDB's lower-casing, each letter on its own ("ÉTÉ" and
// "Été" are "été", "ΟΔΟΣ" is "οδοσ"), and the rows were looked up with only
// A to Z lowered, so "Été" and "ΟΔΟΣ" took nothing.
TEST_P(AttributionBuiltInZone, ACampaignNamedBeyondAsciiTakesItsCredit) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  const std::string orders = std::string(kOrders) +
                             "u30,purchase,2024-03-10T14:00:00Z,33.00,facebook,cpc,ÉTÉ,\n"
                             "u31,purchase,2024-03-11T10:00:00Z,4.00,facebook,cpc,été,\n"
                             "u32,purchase,2024-03-10T11:00:00Z,8.00,facebook,cpc,οδοσ,\n";
  build("", "source_value", orders);
  const std::map<std::string, std::string> credited{
      {"Été", "utm_source = 'facebook' AND utm_medium = 'cpc' AND lower(utm_campaign) = 'été'"},
      {"ΟΔΟΣ", "utm_source = 'facebook' AND utm_medium = 'cpc' AND lower(utm_campaign) = 'οδοσ'"},
      {"Retarget", "utm_source = 'facebook' AND utm_medium = 'cpc' AND utm_campaign = 'retarget'"}};
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    // The second upload brings the campaigns' spend.
    if (sync == 2) sync_csv(ads_, std::string(kAds) + "2024-03-10,meta_ads,Été,12.00\n2024-03-11,meta_ads,ΟΔΟΣ,3.00\n");
    const auto report = campaigns();
    const std::string zone = this->zone();
    std::set<std::string> seen;
    for (const auto& row : report["rows"]) {
      if (row["channel"] != "meta_ads") continue;
      const std::string label = row["label"];
      auto which = credited.find(label);
      ASSERT_NE(which, credited.end()) << row.dump();
      seen.insert(label);
      EXPECT_EQ(count_and_sum(row["attributedOrders"], row["attributedRevenue"]),
                hand_orders(zone, "2024-03-09", "2024-03-11", which->second))
          << row.dump();
    }
    EXPECT_EQ(seen.size(), sync == 1 ? 1u : 3u) << report["rows"].dump();
  }
}

// A platform named with capitals beyond A to Z ("VÉLO") takes the credit
// of the channel its ad rows are grouped in, as tiktok_ads does: the
// grouping's platforms are lowered by DuckDB ("vélo"), the row's platform
// had only A to Z lowered, so the platform took none and the channel's
// credit came again as a row of its own.
TEST_P(AttributionBuiltInZone, APlatformNamedBeyondAsciiTakesTheCreditOfItsChannel) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  build();
  const std::string ads =
      "date,platform,campaign,spend\n"
      "2024-03-09,meta_ads,Retarget,40.00\n"
      "2024-03-10,google_ads,Brand,25.50\n"
      "2024-03-10,VÉLO,Tours,9.00\n";
  sync_csv(ads_, ads);
  sync_csv(orders_, std::string(kOrders) + "u13,purchase,2024-03-10T12:00:00Z,6.00,velo,cpc,tours,\n");
  const std::string zone = this->zone();
  auto r = call("POST", "/v1/reports/marketing/query",
                Json{{"from", "2024-03-09"}, {"to", "2024-03-11"}, {"level", "channel"}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto report = Json::parse(r.body);
  bool velo = false;
  for (const auto& row : report["rows"]) {
    EXPECT_NE(row["key"], "1p::Other Paid Ads") << report["rows"].dump();
    if (row["key"] != "VÉLO") continue;
    velo = true;
    EXPECT_EQ(count_and_sum(row["attributedOrders"], row["attributedRevenue"]),
              hand_orders(zone, "2024-03-09", "2024-03-11", "utm_source IN ('tiktok', 'velo')"))
        << row.dump();
  }
  EXPECT_TRUE(velo) << report["rows"].dump();
  EXPECT_EQ(report["totals"]["spend"].get<double>(), 74.5) << report["rows"].dump();
}

// Revenue without a currency is not shown beside spend in one, and the
// answer says so, where it was left out with nothing said.
TEST_F(AttributionBuilt, RevenueWithoutACurrencyBesideSpendInOneIsExplained) {
  open();
  build("USD");
  auto c = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11");
  ASSERT_EQ(c.status, 200u) << c.body;
  const auto channels = Json::parse(c.body);
  EXPECT_EQ(channels["currency"], "USD") << channels.dump();
  for (const auto& row : channels["rows"]) EXPECT_TRUE(row["revenue"].is_null()) << row.dump();
  EXPECT_EQ(
      channels["notices"],
      Json::array({"Some revenue has no currency and ad spend is in USD. Set the reporting currency to show it."}))
      << channels.dump();
}

// Platforms of no channel's own share "Other Paid Ads", whose touches do not
// say whose clicks they were: neither platform takes that credit (each took
// all of it, counted twice in the totals). At channel level it is a row of
// its own, without spend, which is on the platforms' rows. A platform's
// name in an organic channel's ("Organic Social (LinkedIn)") does not make
// that channel the platform's.
TEST_P(AttributionBuiltInZone, ACreditedChannelOfSeveralPlatformsIsNoOnesAndOrganicStaysOrganic) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  build();
  sync_csv(ads_, std::string(kAds) + "2024-03-10,snapchat_ads,Clips,5.00\n2024-03-10,linkedin_ads,Hiring,8.00\n");
  sync_csv(orders_, std::string(kOrders) +
                        "u10,purchase,2024-03-10T12:00:00Z,6.00,snapchat,cpc,clips,\n"
                        "u11,purchase,2024-03-10T12:30:00Z,16.00,linkedin,cpc,hiring,\n"
                        "u12,purchase,2024-03-10T13:00:00Z,32.00,,,hiring,linkedin.com\n");
  const auto c = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11");
  const std::string zone = Json::parse(c.body)["reportingTimezone"];
  auto report = [&](const char* level) {
    auto r = call("POST", "/v1/reports/marketing/query",
                  Json{{"from", "2024-03-09"}, {"to", "2024-03-11"}, {"level", level}}.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    return Json::parse(r.body);
  };
  auto credit_of = [](const Json& rows, const std::string& key) {
    for (const auto& row : rows) {
      if (row["key"] == key ||
          fmt::format("{}|{}", row["channel"].get<std::string>(), row["label"].get<std::string>()) == key) {
        return count_and_sum(row["attributedOrders"], row["attributedRevenue"]);
      }
    }
    return std::string("no row");
  };

  const auto campaigns = report("campaign");
  EXPECT_EQ(credit_of(campaigns["rows"], "tiktok_ads|Clips"), "0|0") << campaigns.dump();
  EXPECT_EQ(credit_of(campaigns["rows"], "snapchat_ads|Clips"), "0|0") << campaigns.dump();
  EXPECT_EQ(credit_of(campaigns["rows"], "linkedin_ads|Hiring"),
            hand_orders(zone, "2024-03-09", "2024-03-11", "utm_source = 'linkedin' AND utm_medium = 'cpc'"));
  EXPECT_NE(campaigns["notices"].dump().find("Other Paid Ads"), std::string::npos) << campaigns["notices"].dump();

  const auto channels = report("channel");
  EXPECT_EQ(credit_of(channels["rows"], "1p::Other Paid Ads"),
            hand_orders(zone, "2024-03-09", "2024-03-11", "utm_source IN ('tiktok', 'snapchat')"))
      << channels.dump();
  EXPECT_EQ(credit_of(channels["rows"], "1p::Organic Social (LinkedIn)"),
            hand_orders(zone, "2024-03-09", "2024-03-11", "referring_domain = 'linkedin.com'"));
  double orders = 0, revenue = 0;
  for (const auto& row : channels["rows"]) {
    if (row["key"] == "1p::Other Paid Ads") {
      EXPECT_EQ(row["spend"], 0.0) << row.dump();
    }
    if (row["attributedOrders"].is_number()) orders += row["attributedOrders"].get<double>();
    if (row["attributedRevenue"].is_number()) revenue += row["attributedRevenue"].get<double>();
  }
  EXPECT_EQ(fmt::format("{}|{}", orders, revenue), hand_orders(zone, "2024-03-09", "2024-03-11")) << "every order once";
  EXPECT_EQ(channels["totals"]["spend"].get<double>(),
            std::stod(hand_one("SELECT CAST(sum(CAST(spend AS DECIMAL(18, 2))) AS DOUBLE) FROM " +
                               sqltext::qualified("raw", raw_table(ads_)))));
}

}  // namespace

// Pages seen from paid campaigns and purchases across both clock changes of
// late October 2026 (Berlin's on the 25th, New York's on November 1):
// touches days apart, two touches of one instant, a purchase without any
// page, a page exactly the 30 days of the lookback before its purchase and
// one a second earlier, a refund, and purchases whose day differs between
// the zones at both ends of the period.
constexpr const char* kJourneys =
    "user_id,event,happened_at,value,utm_source,utm_medium,utm_campaign,referring_domain\n"
    "a,page_view,2026-10-18T10:00:00Z,,google,cpc,brand,\n"
    "a,page_view,2026-10-22T12:00:00Z,,facebook,cpc,retarget,\n"
    "a,page_view,2026-10-24T12:00:00Z,,google,cpc,brand,\n"
    "a,purchase,2026-10-25T12:00:00Z,100.00,,,,\n"
    "b,page_view,2026-10-22T08:00:00Z,,google,cpc,brand,\n"
    "b,page_view,2026-10-22T08:00:00Z,,facebook,cpc,retarget,\n"
    "b,purchase,2026-10-23T08:00:00Z,50.00,,,,\n"
    "c,purchase,2026-10-26T09:00:00Z,30.00,,,,\n"
    "d,page_view,2026-09-26T09:00:00Z,,facebook,cpc,retarget,\n"
    "d,purchase,2026-10-26T09:00:00Z,40.00,,,,\n"
    "e,page_view,2026-09-26T08:59:59Z,,google,cpc,brand,\n"
    "e,purchase,2026-10-26T09:00:00Z,45.00,,,,\n"
    "f,page_view,2026-10-30T10:00:00Z,,google,cpc,brand,\n"
    "f,purchase,2026-10-30T11:00:00Z,-20.00,,,,\n"
    "g,page_view,2026-10-31T22:00:00Z,,facebook,cpc,retarget,\n"
    "g,purchase,2026-11-02T04:30:00Z,70.00,,,,\n"
    "h,page_view,2026-10-19T21:00:00Z,,google,cpc,brand,\n"
    "h,purchase,2026-10-19T22:30:00Z,15.00,,,,\n";

// The same rows and, in a second upload, a later purchase of a after a
// Facebook page, and a new person's two purchases of one touch.
constexpr const char* kJourneysLater =
    "a,page_view,2026-10-28T09:00:00Z,,facebook,cpc,retarget,\n"
    "a,purchase,2026-10-29T09:00:00Z,25.00,,,,\n"
    "i,page_view,2026-10-27T15:00:00Z,,google,cpc,brand,\n"
    "i,purchase,2026-10-27T16:00:00Z,10.00,,,,\n"
    "i,purchase,2026-10-28T16:00:00Z,12.00,,,,\n";

class AttributionModels : public AttributionBuilt, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    AttributionBuilt::SetUp();
    std::map<std::string, std::string> settings;
    if (!GetParam().empty()) settings["time_zone"] = GetParam();
    open(settings);
    build({}, "source_value", kJourneys);
    // The purchases are no touches of their own.
    const Json settings_definition = test::attribution_settings(
        Json::array({orders_}), Json::array({Json{{"source_id", orders_}, {"event_name", "purchase"}}}));
    auto current = call("GET", "/v1/attribution/settings");
    ASSERT_EQ(current.status, 200u) << current.body;
    auto saved = call(
        "POST", "/v1/attribution/settings",
        Json{{"definition", settings_definition}, {"expectedVersionId", Json::parse(current.body)["version"]["id"]}}
            .dump());
    ASSERT_EQ(saved.status, 200u) << saved.body;
  }

  // Each channel's credit and value under `method`, as "channel|credit|value".
  // `more` adds further named arguments (", name := value").
  std::vector<std::string> engine_credits(const std::string& method, const std::string& model = "Last",
                                          const std::string& more = "") {
    auto r = call("POST", "/v1/query",
                  Json{{"sql", fmt::format("SELECT channel, CAST(round(CAST(sum(attribution_credit) AS DOUBLE), 6) "
                                           "AS VARCHAR), CAST(round(CAST(sum(attributed_value_reporting) AS DOUBLE), "
                                           "4) AS VARCHAR) FROM attribution_credits(model := '{}', method := '{}', "
                                           "start_date := '2026-10-20', end_date := '2026-11-01'{}) GROUP BY ALL "
                                           "ORDER BY channel",
                                           model, method, more)}}
                      .dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> out;
    if (r.status != 200u) return out;
    const auto answer = Json::parse(r.body);
    for (const auto& row : answer["rows"]) {
      std::string line;
      for (const auto& cell : row) {
        if (!line.empty()) line += "|";
        line += cell.is_null() ? "NULL" : cell.get<std::string>();
      }
      out.push_back(line);
    }
    return out;
  }

  // The same by hand over the uploaded rows: each purchase of the period's
  // days in `zone` with the pages of its person seen up to 30 days of 24
  // hours before it (or `lookback` days); the pages of no campaign and no
  // referrer are Direct, which the model's direct `policy` treats.
  std::vector<std::string> hand_credits(const std::string& method, const std::string& zone, int lookback = 30,
                                        const std::string& policy = "include_all") {
    const std::map<std::string, std::string> weights{
        {"first_touch", "CASE WHEN tt IS NULL OR is_first THEN 1.0 ELSE 0.0 END"},
        {"last_touch", "CASE WHEN tt IS NULL OR is_last THEN 1.0 ELSE 0.0 END"},
        {"linear", "1.0"},
        {"time_decay", "CASE WHEN tt IS NULL THEN 1.0 ELSE pow(0.5, (epoch(ct) - epoch(tt)) / (7 * 86400.0)) END"},
        // A half-life of 86.4 seconds: each weight taken over the latest
        // touch's, the same shares, as those taken over the purchase's time
        // come to nothing a day back.
        {"time_decay_short",
         "CASE WHEN tt IS NULL THEN 1.0 ELSE pow(0.5, (epoch(max(tt) OVER (PARTITION BY id)) - epoch(tt)) / 86.4) "
         "END"},
        {"u_shaped",
         "CASE WHEN tt IS NULL OR n = 1 THEN 1.0 WHEN n_middle = 0 THEN (CASE WHEN is_first THEN 0.5 / n_first ELSE 0 "
         "END) + (CASE WHEN is_last THEN 0.5 / n_last ELSE 0 END) ELSE (CASE WHEN is_first THEN 0.4 / n_first ELSE 0 "
         "END) + (CASE WHEN is_last THEN 0.4 / n_last ELSE 0 END) + (CASE WHEN NOT is_first AND NOT is_last THEN 0.2 / "
         "n_middle ELSE 0 END) END"},
        {"participation", "CASE WHEN tt IS NULL OR channel_rank = 1 THEN 1.0 ELSE 0.0 END"}};
    const std::string credit = method == "participation" ? "w" : "w / sum(w) OVER (PARTITION BY id)";
    return hand(fmt::format(
        "WITH ev AS (SELECT user_id, event, timezone('UTC', CAST(happened_at AS TIMESTAMPTZ)) AS t, "
        "CAST(NULLIF(CAST(value AS VARCHAR), '') AS DECIMAL(18, 2)) AS v, CASE WHEN utm_source = 'google' AND "
        "utm_medium = 'cpc' THEN 'Google Ads' WHEN utm_source = 'facebook' AND utm_medium = 'cpc' THEN 'Facebook Ads' "
        "WHEN COALESCE(utm_source, '') = '' AND COALESCE(referring_domain, '') = '' THEN 'Direct' WHEN "
        "COALESCE(referring_domain, '') <> '' THEN 'Referral' END AS channel FROM {0}), "
        "conv AS (SELECT row_number() OVER (ORDER BY user_id, t) AS id, user_id, t, v FROM ev WHERE event = "
        "'purchase' AND CAST(timezone({1}, timezone('UTC', t)) AS DATE) BETWEEN DATE '2026-10-20' AND DATE "
        "'2026-11-01'), "
        "all_edges AS (SELECT c.id, c.v, c.t AS ct, e.t AS tt, e.channel FROM conv AS c LEFT JOIN ev AS e ON e.user_id "
        "= c.user_id AND e.event = 'page_view' AND e.t <= c.t AND e.t >= c.t - INTERVAL {4} DAY {5}), "
        "edges AS (SELECT * FROM all_edges {6}), "
        "placed AS (SELECT *, tt = min(tt) OVER (PARTITION BY id) AS is_first, tt = max(tt) OVER (PARTITION BY id) AS "
        "is_last, row_number() OVER (PARTITION BY id, channel ORDER BY tt) AS channel_rank FROM edges), "
        "counted AS (SELECT *, count(*) OVER (PARTITION BY id) AS n, sum(CASE WHEN is_first THEN 1 ELSE 0 END) OVER "
        "(PARTITION BY id) AS n_first, sum(CASE WHEN is_last THEN 1 ELSE 0 END) OVER (PARTITION BY id) AS n_last, "
        "sum(CASE WHEN NOT is_first AND NOT is_last THEN 1 ELSE 0 END) OVER (PARTITION BY id) AS n_middle FROM "
        "placed), "
        "weighted AS (SELECT *, CAST({2} AS DOUBLE) AS w FROM counted), "
        "credited AS (SELECT COALESCE(channel, 'Unattributed') AS channel, {3} AS credit, v FROM weighted) "
        "SELECT channel, CAST(round(sum(credit), 6) AS VARCHAR), CAST(round(sum(credit * CAST(v AS DOUBLE)), 4) AS "
        "VARCHAR) FROM credited GROUP BY ALL ORDER BY channel",
        sqltext::qualified("raw", raw_table(orders_)), sqltext::literal(zone), weights.at(method), credit, lookback,
        policy == "exclude_all" ? "AND e.channel <> 'Direct'" : "",
        policy == "ignore_when_non_direct" ? "QUALIFY NOT (COALESCE(channel = 'Direct', FALSE) AND count(*) "
                                             "FILTER (WHERE channel <> 'Direct') OVER (PARTITION BY id) > 0)"
                                           : ""));
  }
};

// Studio's credits of every method the engine offers are those of the same
// question asked by hand, in every zone setting and after a second sync.
TEST_P(AttributionModels, EveryMethodsCreditsAreThoseByHand) {
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(orders_, std::string(kJourneys) + kJourneysLater);
    const std::string in = zone();
    for (const char* method : {"first_touch", "last_touch", "linear", "time_decay", "u_shaped", "participation"}) {
      SCOPED_TRACE(method);
      EXPECT_EQ(engine_credits(method), hand_credits(method, in)) << in;
    }
  }
}

// A time-decay model of a half-life of 86.4 seconds shares each purchase's
// whole credit among its touches, a day and more back, as by hand: their
// weights over the purchase's time come to nothing in a double, and the
// credit of those purchases was lost.
TEST_P(AttributionModels, AShortHalfLifeSharesTheWholeCreditAsByHand) {
  Json decay = definition_;
  decay["allocation_method"] = "time_decay";
  decay["time_decay_half_life_days"] = 0.001;
  auto saved = call("POST", "/v1/attribution/models",
                    Json{{"name", "Short"}, {"channelGroupingId", grouping_}, {"definition", decay}}.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(orders_, std::string(kJourneys) + kJourneysLater);
    const std::string in = zone();
    EXPECT_EQ(engine_credits("time_decay", "Short"), hand_credits("time_decay_short", in)) << in;
  }
}

// A comparison keeps each currency's credited value apart: in every
// currency its rows add up to the purchases of that currency, by hand.
TEST_F(AttributionBuilt, AComparisonKeepsEachCurrencyApart) {
  build_with_google_orders_in("usd");
  auto compared = call("POST", "/v1/attribution/compare",
                       Json{{"modelVersionIds", {version_, version_}},
                            {"conversionDefinitionId", "orders"},
                            {"startDate", "2024-03-09"},
                            {"endDate", "2024-03-11"}}
                           .dump());
  ASSERT_EQ(compared.status, 200u) << compared.body;
  std::map<std::string, double> by_currency;
  const auto comparison = Json::parse(compared.body);
  for (const auto& row : comparison["rows"]) {
    by_currency[row["currency"].is_string() ? row["currency"].get<std::string>() : "NULL"] +=
        row["values"][1]["attributedValue"].get<double>();
  }
  std::vector<std::string> engine;
  for (const auto& [currency, value] : by_currency) engine.push_back(fmt::format("{}|{}", currency, value));
  auto by_hand = hand(fmt::format(
      "SELECT upper(currency), CAST(sum(CAST(value AS DECIMAL(18, 2))) AS DOUBLE) FROM {} WHERE "
      "CAST(timezone({}, CAST(happened_at AS TIMESTAMPTZ)) AS DATE) BETWEEN DATE '2024-03-09' AND DATE '2024-03-11' "
      "GROUP BY ALL ORDER BY 1",
      sqltext::qualified("raw", raw_table(orders_)), sqltext::literal(zone())));
  for (auto& line : by_hand) {
    const auto bar = line.find('|');
    line = fmt::format("{}|{}", line.substr(0, bar), std::stod(line.substr(bar + 1)));
  }
  EXPECT_EQ(engine, by_hand) << compared.body;
}

// The comparison of two models, the channel performance report and the
// journeys give the same credits and values as Studio's, held against the
// same question by hand.
TEST_P(AttributionModels, ComparedChannelAndJourneyAnswersAreThoseByHand) {
  Json linear = definition_;
  linear["allocation_method"] = "linear";
  // The linear model is saved a minute after the last-touch one, as it is
  // whenever the two saves fall on different ticks of the clock: it is then
  // the newest model, the report's choice when none is named.
  const auto later = std::chrono::system_clock::now() + std::chrono::minutes(1);
  state_->control().set_clock([later] { return later; });
  auto saved = call("POST", "/v1/attribution/models",
                    Json{{"name", "Linear"}, {"channelGroupingId", grouping_}, {"definition", linear}}.dump());
  state_->control().set_clock([] { return std::chrono::system_clock::now(); });
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string linear_version = Json::parse(saved.body)["id"];
  auto by_channel = [](const std::vector<std::string>& lines, int column) {
    std::map<std::string, std::string> out;
    for (const auto& line : lines) {
      std::vector<std::string> cells;
      for (std::size_t from = 0;;) {
        auto bar = line.find('|', from);
        cells.push_back(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
      out[cells[0]] = fmt::format("{:.4f}", std::stod(cells[column]));
    }
    return out;
  };
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(orders_, std::string(kJourneys) + kJourneysLater);
    const std::string in = zone();
    const auto last_hand = hand_credits("last_touch", in);
    const auto linear_hand = hand_credits("linear", in);

    auto compared = call("POST", "/v1/attribution/compare",
                         Json{{"modelVersionIds", {version_, linear_version}},
                              {"conversionDefinitionId", "orders"},
                              {"startDate", "2026-10-20"},
                              {"endDate", "2026-11-01"}}
                             .dump());
    ASSERT_EQ(compared.status, 200u) << compared.body;
    std::map<std::string, std::string> last_values, linear_values;
    const auto comparison = Json::parse(compared.body);
    for (const auto& row : comparison["rows"]) {
      last_values[row["channel"]] = fmt::format("{:.4f}", row["values"][0]["attributedValue"].get<double>());
      linear_values[row["channel"]] = fmt::format("{:.4f}", row["values"][1]["attributedValue"].get<double>());
    }
    EXPECT_EQ(last_values, by_channel(last_hand, 2)) << compared.body;
    EXPECT_EQ(linear_values, by_channel(linear_hand, 2)) << compared.body;

    // Unnamed, the report credits by the newest model; the last-touch one
    // is asked for by its id.
    auto newest = call("GET", "/v1/reports/marketing-overview/channels?from=2026-10-20&to=2026-11-01");
    ASSERT_EQ(newest.status, 200u) << newest.body;
    EXPECT_EQ(Json::parse(newest.body)["selectedModelId"], linear_version) << newest.body;
    auto c = call("GET", "/v1/reports/marketing-overview/channels?from=2026-10-20&to=2026-11-01&model=" + version_);
    ASSERT_EQ(c.status, 200u) << c.body;
    std::map<std::string, std::string> orders, revenue;
    const auto channels = Json::parse(c.body);
    for (const auto& row : channels["rows"]) {
      if (row["orders"].is_number()) orders[row["channel"]] = fmt::format("{:.4f}", row["orders"].get<double>());
      if (row["revenue"].is_number()) revenue[row["channel"]] = fmt::format("{:.4f}", row["revenue"].get<double>());
    }
    EXPECT_EQ(orders, by_channel(last_hand, 1)) << c.body;
    // Traffic: the visits that begin in the period, an event more than 30
    // minutes after its person's previous one (or the first) beginning one.
    // (Which of b's two pages of one instant opens the visit is the events'
    // order, so only the visits of no campaign are counted apart.)
    std::int64_t direct = 0, visits = 0;
    for (const auto& row : channels["rows"]) {
      if (!row["traffic"].is_number()) continue;
      visits += row["traffic"].get<std::int64_t>();
      if (row["channel"] == "Direct") direct += row["traffic"].get<std::int64_t>();
    }
    EXPECT_EQ(fmt::format("{}|{}", direct, visits),
              hand_one(fmt::format(
                  "WITH ev AS (SELECT user_id, timezone('UTC', CAST(happened_at AS TIMESTAMPTZ)) AS t, "
                  "coalesce(utm_source, '') = '' AS direct FROM {0}), ordered AS (SELECT *, lag(t) OVER (PARTITION BY "
                  "user_id ORDER BY t) AS previous FROM ev), entries AS (SELECT user_id, t, bool_and(direct) AS direct "
                  "FROM ordered WHERE CAST(timezone({1}, timezone('UTC', t)) AS DATE) BETWEEN DATE '2026-10-20' AND "
                  "DATE '2026-11-01' AND (previous IS NULL OR t - previous > INTERVAL 30 MINUTE) GROUP BY ALL) SELECT "
                  "CAST(count(*) FILTER (WHERE direct) AS VARCHAR) || '|' || CAST(count(*) AS VARCHAR) FROM entries",
                  sqltext::qualified("raw", raw_table(orders_)), sqltext::literal(in))))
        << c.body;
    EXPECT_EQ(revenue, by_channel(last_hand, 2)) << c.body;

    auto j = call("POST", "/v1/attribution/journeys",
                  Json{{"channelGroupingId", grouping_},
                       {"definition", linear},
                       {"conversionDefinitionId", "orders"},
                       {"startDate", "2026-10-20"},
                       {"endDate", "2026-11-01"}}
                      .dump());
    ASSERT_EQ(j.status, 200u) << j.body;
    std::map<std::string, double> journey_credit, journey_value;
    const auto journeys = Json::parse(j.body);
    for (const auto& journey : journeys["data"]) {
      for (const auto& credit : journey["credits"]) {
        journey_credit[credit["channel"]] += credit["credit"].get<double>();
        if (credit["value"].is_number()) journey_value[credit["channel"]] += credit["value"].get<double>();
      }
    }
    std::map<std::string, std::string> credit_text, value_text;
    for (const auto& [channel, credit] : journey_credit) credit_text[channel] = fmt::format("{:.4f}", credit);
    for (const auto& [channel, value] : journey_value) value_text[channel] = fmt::format("{:.4f}", value);
    EXPECT_EQ(credit_text, by_channel(linear_hand, 1)) << j.body;
    EXPECT_EQ(value_text, by_channel(linear_hand, 2)) << j.body;
  }
}

// A model of first or repeat purchases credits those of each person as
// the whole history orders them, whatever the period, before and after a
// second sync brings later purchases.
TEST_P(AttributionModels, FirstAndRepeatPurchasesAreThoseOfEachPersonsHistory) {
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_csv(orders_, std::string(kJourneys) + kJourneysLater);
    const std::string in = zone();
    for (const std::string scope : {"first", "repeat", "all"}) {
      SCOPED_TRACE(scope);
      Json definition = definition_;
      definition["conversions"][0]["occurrence_scope"] = scope;
      auto j = call("POST", "/v1/attribution/journeys",
                    Json{{"channelGroupingId", grouping_},
                         {"definition", definition},
                         {"conversionDefinitionId", "orders"},
                         {"startDate", "2026-10-27"},
                         {"endDate", "2026-11-01"}}
                        .dump());
      ASSERT_EQ(j.status, 200u) << j.body;
      std::vector<std::string> engine;
      const auto journeys = Json::parse(j.body);
      for (const auto& journey : journeys["data"]) {
        engine.push_back(fmt::format("{}|{}", journey["conversionAt"].get<std::string>(),
                                     journey["value"].is_number() ? journey["value"].get<double>() : 0.0));
      }
      std::ranges::sort(engine);
      const std::string which = scope == "first" ? "AND t = first_at" : scope == "repeat" ? "AND t <> first_at" : "";
      auto by_hand = hand(fmt::format(
          "WITH p AS (SELECT user_id, timezone('UTC', CAST(happened_at AS TIMESTAMPTZ)) AS t, CAST(value AS DOUBLE) "
          "AS v FROM {0} WHERE event = 'purchase'), h AS (SELECT *, min(t) OVER (PARTITION BY user_id) AS first_at "
          "FROM p) SELECT strftime(t, '%Y-%m-%dT%H:%M:%SZ') || '|' || CAST(v AS VARCHAR) FROM h WHERE "
          "CAST(timezone({1}, timezone('UTC', t)) AS DATE) BETWEEN DATE '2026-10-27' AND DATE '2026-11-01' {2} "
          "ORDER BY 1",
          sqltext::qualified("raw", raw_table(orders_)), sqltext::literal(in), which));
      for (auto& line : by_hand) {
        const auto bar = line.find('|');
        line = fmt::format("{}|{}", line.substr(0, bar), std::stod(line.substr(bar + 1)));
      }
      EXPECT_EQ(engine, by_hand) << j.body;
    }
  }
}

// A lookback written with a point is read as the number it is, not as the
// digits DuckDB keeps a decimal in: 2.5 and 30.0 are no whole number of
// days, where they were read as 25 and 300 days (crediting d's and e's
// pages from before the 30 days).
TEST_P(AttributionModels, ALookbackWithAFractionIsItsNumberOfDays) {
  auto credits = [&](const std::string& lookback) {
    auto r = call("POST", "/v1/query",
                  Json{{"sql", fmt::format("SELECT CAST(count(*) FILTER (WHERE channel = 'Unattributed') AS VARCHAR) "
                                           "FROM attribution_credits(start_date := '2026-10-20', end_date := "
                                           "'2026-11-01', lookback_days := {})",
                                           lookback)}}
                      .dump());
    if (r.status != 200u) return fmt::format("{} {}", r.status, Json::parse(r.body)["error"].get<std::string>());
    return Json::parse(r.body)["rows"][0][0].get<std::string>();
  };
  const std::string whole = "400 attribution_credits: lookback_days must be a whole number of days.";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"30", credits("30")}, {"30.0", whole}, {"30.00", whole}, {"2.0", whole},
      {"2.5", whole},        {"0.5", whole},  {"-2.5", whole},  {"30.5e0", whole}};
  for (const auto& [lookback, expected] : cases) EXPECT_EQ(credits(lookback), expected) << lookback;
  EXPECT_NE(credits("30"), credits("300"));
}

INSTANTIATE_TEST_SUITE_P(Zones, AttributionModels, ::testing::Values("", "America/New_York", "Europe/Berlin"),
                         [](const auto& info) {
                           if (info.param.empty()) return std::string("Unset");
                           return info.param == "Europe/Berlin" ? std::string("Berlin") : std::string("NewYork");
                         });

// The journeys of kJourneys uploaded again with rows changed and gone:
// a's last Google page and g's only page are gone, c's purchase is gone,
// b's purchase is worth 55 and h's page comes after h's purchase. j's page
// is exactly 30 days of 24 hours before its purchase and k's a second more,
// across the clock changes of Berlin and New York; l's purchase is at
// 10:30 UTC on November 1, the next day in Kiritimati.
constexpr const char* kJourneysResynced =
    "user_id,event,happened_at,value,utm_source,utm_medium,utm_campaign,referring_domain\n"
    "a,page_view,2026-10-18T10:00:00Z,,google,cpc,brand,\n"
    "a,page_view,2026-10-22T12:00:00Z,,facebook,cpc,retarget,\n"
    "a,purchase,2026-10-25T12:00:00Z,100.00,,,,\n"
    "b,page_view,2026-10-22T08:00:00Z,,google,cpc,brand,\n"
    "b,page_view,2026-10-22T08:00:00Z,,facebook,cpc,retarget,\n"
    "b,purchase,2026-10-23T08:00:00Z,55.00,,,,\n"
    "d,page_view,2026-09-26T09:00:00Z,,facebook,cpc,retarget,\n"
    "d,purchase,2026-10-26T09:00:00Z,40.00,,,,\n"
    "e,page_view,2026-09-26T08:59:59Z,,google,cpc,brand,\n"
    "e,purchase,2026-10-26T09:00:00Z,45.00,,,,\n"
    "f,page_view,2026-10-30T10:00:00Z,,google,cpc,brand,\n"
    "f,purchase,2026-10-30T11:00:00Z,-20.00,,,,\n"
    "g,purchase,2026-11-02T04:30:00Z,70.00,,,,\n"
    "h,page_view,2026-10-19T23:00:00Z,,google,cpc,brand,\n"
    "h,purchase,2026-10-19T22:30:00Z,15.00,,,,\n"
    "j,page_view,2026-10-01T10:00:00Z,,facebook,cpc,retarget,\n"
    "j,purchase,2026-10-31T10:00:00Z,60.00,,,,\n"
    "k,page_view,2026-10-01T09:59:59Z,,google,cpc,brand,\n"
    "k,purchase,2026-10-31T10:00:00Z,65.00,,,,\n"
    "l,page_view,2026-10-31T10:30:00Z,,google,cpc,brand,\n"
    "l,purchase,2026-11-01T10:30:00Z,35.00,,,,\n";

// The same questions in a workspace of no zone or one far from UTC, before
// and after a second upload that changes and takes away touches and
// purchases: every method's credits, the comparison and the journeys
// follow the rows the warehouse holds now, as the question by hand does.
class AttributionModelsResynced : public AttributionModels {};

TEST_P(AttributionModelsResynced, CreditsFollowTouchesAndPurchasesChangedAndRemoved) {
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) {
      sync_csv(orders_, kJourneysResynced);
      ASSERT_EQ(hand_one(fmt::format("SELECT count(*) FROM {}", sqltext::qualified("raw", raw_table(orders_)))), "21");
    }
    const std::string in = zone();
    for (const char* method : {"first_touch", "last_touch", "linear", "time_decay", "u_shaped", "participation"}) {
      SCOPED_TRACE(method);
      EXPECT_EQ(engine_credits(method), hand_credits(method, in)) << in;
      // A lookback of the call's own, of 26 days across the clock changes:
      // the pages of d and j, a month before their purchases, fall out.
      EXPECT_EQ(engine_credits(method, "Last", ", lookback_days := 26"), hand_credits(method, in, 26)) << in;
    }
    // The comparison of the saved model, and the journeys: one journey a
    // purchase of the period, each with its value.
    auto compared = call("POST", "/v1/attribution/compare",
                         Json{{"modelVersionIds", {version_, version_}},
                              {"conversionDefinitionId", "orders"},
                              {"startDate", "2026-10-20"},
                              {"endDate", "2026-11-01"}}
                             .dump());
    ASSERT_EQ(compared.status, 200u) << compared.body;
    std::vector<std::string> by_comparison;
    const auto comparison = Json::parse(compared.body);
    for (const auto& row : comparison["rows"])
      by_comparison.push_back(fmt::format("{}|{:.4f}", row["channel"].get<std::string>(),
                                          row["values"][1]["attributedValue"].get<double>()));
    std::ranges::sort(by_comparison);
    std::vector<std::string> last_by_hand;
    for (const auto& line : hand_credits("last_touch", in)) {
      const auto bar = line.rfind('|');
      last_by_hand.push_back(fmt::format("{}|{:.4f}", line.substr(0, line.find('|')), std::stod(line.substr(bar + 1))));
    }
    EXPECT_EQ(by_comparison, last_by_hand) << compared.body;
    // The channel report of the same model: each channel's credited orders
    // and revenue.
    auto c = call("GET", "/v1/reports/marketing-overview/channels?from=2026-10-20&to=2026-11-01&model=" + version_);
    ASSERT_EQ(c.status, 200u) << c.body;
    std::vector<std::string> by_report;
    const auto channels = Json::parse(c.body);
    for (const auto& row : channels["rows"])
      if (row["orders"].is_number())
        by_report.push_back(fmt::format("{}|{:.4f}|{:.4f}", row["channel"].get<std::string>(),
                                        row["orders"].get<double>(),
                                        row["revenue"].is_number() ? row["revenue"].get<double>() : 0.0));
    std::ranges::sort(by_report);
    std::vector<std::string> report_by_hand;
    for (const auto& line : hand_credits("last_touch", in)) {
      const auto first = line.find('|'), last = line.rfind('|');
      report_by_hand.push_back(fmt::format("{}|{:.4f}|{:.4f}", line.substr(0, first),
                                           std::stod(line.substr(first + 1, last - first - 1)),
                                           std::stod(line.substr(last + 1))));
    }
    EXPECT_EQ(by_report, report_by_hand) << c.body;
    auto j = call("POST", "/v1/attribution/journeys",
                  Json{{"channelGroupingId", grouping_},
                       {"definition", definition_},
                       {"conversionDefinitionId", "orders"},
                       {"startDate", "2026-10-20"},
                       {"endDate", "2026-11-01"}}
                      .dump());
    ASSERT_EQ(j.status, 200u) << j.body;
    std::vector<std::string> journeys;
    const auto answer = Json::parse(j.body);
    for (const auto& journey : answer["data"])
      journeys.push_back(fmt::format("{}|{}", journey["conversionAt"].get<std::string>(),
                                     journey["value"].is_number() ? journey["value"].get<double>() : 0.0));
    std::ranges::sort(journeys);
    auto by_hand = hand(fmt::format(
        "SELECT strftime(timezone('UTC', CAST(happened_at AS TIMESTAMPTZ)), '%Y-%m-%dT%H:%M:%SZ') || '|' || "
        "CAST(CAST(value AS DOUBLE) AS VARCHAR) FROM {} WHERE event = 'purchase' AND CAST(timezone({}, "
        "CAST(happened_at AS TIMESTAMPTZ)) AS DATE) BETWEEN DATE '2026-10-20' AND DATE '2026-11-01' ORDER BY 1",
        sqltext::qualified("raw", raw_table(orders_)), sqltext::literal(in)));
    for (auto& line : by_hand) {
      const auto bar = line.find('|');
      line = fmt::format("{}|{}", line.substr(0, bar), std::stod(line.substr(bar + 1)));
    }
    EXPECT_EQ(journeys, by_hand) << j.body;
  }
}

// An attribution input of a stored model holds the model's credits of the
// period, as by hand, and again once the model has run after a second
// upload changed and took away touches and purchases.
TEST_P(AttributionModelsResynced, AStoredModelsInputFollowsASecondSync) {
  auto made =
      call("POST", "/v1/models",
           Json{{"name", "Credited"},
                {"sql", fmt::format("SELECT count(*) AS n FROM {}", sqltext::qualified("raw", raw_table(orders_)))}}
               .dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string model = Json::parse(made.body)["id"];
  const std::string slug = Json::parse(made.body)["slug"];
  // No run of the model under way, and its table stored.
  auto idle = [&] {
    return test::eventually(
        [&] {
          auto job = tarvo_engine::control::active_model_job(state_->control(), model);
          return job && !*job &&
                 hand_one(
                     "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'models' AND "
                     "table_type = 'BASE TABLE' AND table_name = " +
                     sqltext::literal(slug)) == "1";
        },
        std::chrono::seconds(60));
  };
  ASSERT_EQ(call("POST", "/v1/models/" + model + "/table", R"({"writeMode":"replace"})").status, 200u);
  ASSERT_TRUE(idle());
  const std::string in = zone();
  auto input = call("POST", "/v1/models/" + model + "/attribution-inputs",
                    Json{{"modelVersionIds", {version_}},
                         {"conversionEvent", "purchase"},
                         {"valueProperty", "value"},
                         {"startDate", "2026-10-20"},
                         {"endDate", "2026-11-01"},
                         {"reportingTimezone", in}}
                        .dump());
  ASSERT_EQ(input.status, 201u) << input.body;
  const std::string table = Json::parse(input.body)["table"];
  auto held = [&] {
    return hand(
        fmt::format("SELECT channel, CAST(round(CAST(sum(attribution_credit) AS DOUBLE), 6) AS VARCHAR), "
                    "CAST(round(CAST(sum(attributed_value_reporting) AS DOUBLE), 4) AS VARCHAR) FROM {} "
                    "GROUP BY ALL ORDER BY channel",
                    table));
  };
  EXPECT_EQ(held(), hand_credits("last_touch", in));
  sync_csv(orders_, kJourneysResynced);
  ASSERT_TRUE(idle());
  auto run = tarvo_engine::model_tables::request_run(*state_, model, "manual");
  ASSERT_TRUE(run && *run) << (run ? "" : run.error().report());
  ASSERT_TRUE(idle());
  EXPECT_EQ(held(), hand_credits("last_touch", in));
}

// Pages of no campaign: a's Direct page after its Google one, b's alone,
// c's before a Facebook one, d's of a referring site; the second upload
// takes a's Google page away and gives b one.
constexpr const char* kDirectPages =
    "user_id,event,happened_at,value,utm_source,utm_medium,utm_campaign,referring_domain\n"
    "a,page_view,2026-10-23T10:00:00Z,,,,,\n"
    "a,purchase,2026-10-24T10:00:00Z,100.00,,,,\n"
    "b,page_view,2026-10-23T10:00:00Z,,,,,\n"
    "b,purchase,2026-10-24T10:00:00Z,50.00,,,,\n"
    "c,page_view,2026-10-23T10:00:00Z,,,,,\n"
    "c,page_view,2026-10-23T12:00:00Z,,facebook,cpc,retarget,\n"
    "c,purchase,2026-10-24T10:00:00Z,30.00,,,,\n"
    "d,page_view,2026-10-23T10:00:00Z,,,,,news.example.com\n"
    "d,purchase,2026-10-24T10:00:00Z,20.00,,,,\n";
constexpr const char* kDirectPagesFirst = "a,page_view,2026-10-22T10:00:00Z,,google,cpc,brand,\n";
constexpr const char* kDirectPagesLater = "b,page_view,2026-10-23T18:00:00Z,,google,cpc,brand,\n";

// Direct pages are credited as the model's direct policy says, by every
// method, as by hand: all of them, none (a purchase of Direct pages alone
// is unattributed), or only where the purchase has no other touch; again
// after a second upload takes a touch away and brings another.
TEST_P(AttributionModelsResynced, DirectPagesAreCreditedByTheDirectPolicy) {
  const std::vector<std::string> policies = {"include_all", "exclude_all", "ignore_when_non_direct"};
  for (const auto& policy : policies) {
    Json definition = definition_;
    definition["direct_policy"] = policy;
    auto saved = call("POST", "/v1/attribution/models",
                      Json{{"name", policy}, {"channelGroupingId", grouping_}, {"definition", definition}}.dump());
    ASSERT_EQ(saved.status, 200u) << saved.body;
  }
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    sync_csv(orders_, std::string(kDirectPages) + (sync == 1 ? kDirectPagesFirst : kDirectPagesLater));
    const std::string in = zone();
    for (const auto& policy : policies) {
      for (const char* method : {"first_touch", "last_touch", "linear", "time_decay", "u_shaped", "participation"}) {
        SCOPED_TRACE(fmt::format("{} {}", policy, method));
        EXPECT_EQ(engine_credits(method, policy), hand_credits(method, in, 30, policy)) << in;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, AttributionModelsResynced,
                         ::testing::Values("", "Pacific/Kiritimati", "Pacific/Pago_Pago", "America/St_Johns"),
                         [](const auto& info) {
                           if (info.param.empty()) return std::string("Unset");
                           std::string name = info.param.substr(info.param.find('/') + 1);
                           std::erase(name, '_');
                           return name;
                         });

namespace {

// Sign-ups tie app users to e-mail addresses; a second upload gives u2 the
// e-mail of u1, so that both are one person from then on.
constexpr const char* kSignups = "user_id,email\nu1,ann@x.com\nu2,bob@x.com\nu3,cy@x.com\n";
constexpr const char* kSignupsLater = "user_id,email\nu1,ann@x.com\nu2,ann@x.com\nu3,cy@x.com\n";
constexpr const char* kAppEvents =
    "user_id,event,happened_at,value,utm_source,utm_medium\n"
    "u1,page_view,2026-10-21T10:00:00Z,,facebook,cpc\n"
    "u2,purchase,2026-10-23T10:00:00Z,80.00,,\n"
    "u3,page_view,2026-10-22T10:00:00Z,,google,cpc\n"
    "u3,purchase,2026-10-24T10:00:00Z,30.00,,\n";

class AttributionOfPersons : public AttributionBuilt {};

// The touches of every app user of a person count for the person's
// purchases once identity has tied them together: u2's purchase goes to
// u1's Facebook page after the second upload of the sign-ups.
TEST_F(AttributionOfPersons, ATouchOfAnotherUserOfThePersonIsCreditedAfterTheyMerge) {
  open();
  ASSERT_NO_FATAL_FAILURE(add_id_system("App user", "app_user"));
  const auto signups = add_csv_source(kSignups, "Signups", "people");
  ASSERT_NO_FATAL_FAILURE(map_identity(signups, {{"email", "email"}, {"user_id", "app_user"}}));
  const auto events = add_csv_source(kAppEvents, "App events", "events");
  ASSERT_NO_FATAL_FAILURE(map_user_events(events, "App events", "app_user",
                                          Json{{"event_name", "event"},
                                               {"timestamp", "happened_at"},
                                               {"user_id", "user_id"},
                                               {"source_value", "value"},
                                               {"utm_source", "utm_source"},
                                               {"utm_medium", "utm_medium"}}));
  ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
  ASSERT_TRUE(settled(3));

  save_last_touch(events, "purchases", {{{"source_id", events}, {"event_name", "purchase"}}});
  if (HasFatalFailure()) return;

  // By hand: each purchase goes to the last page before it of any app user
  // of the same e-mail, as the sign-ups tie them now.
  auto by_hand = [&] {
    return hand(fmt::format(
        "WITH ev AS (SELECT s.email, e.event, CAST(e.happened_at AS TIMESTAMPTZ) AS t, CAST(NULLIF(CAST(e.value AS "
        "VARCHAR), '') AS DECIMAL(18, 2)) AS v, CASE WHEN e.utm_source = 'google' THEN 'Google Ads' WHEN "
        "e.utm_source = 'facebook' THEN 'Facebook Ads' END AS channel FROM {} AS e JOIN {} AS s ON s.user_id = "
        "e.user_id), credited AS (SELECT p.v, (SELECT channel FROM ev AS touch WHERE touch.email = p.email AND "
        "touch.event = 'page_view' AND touch.t <= p.t AND touch.t >= p.t - INTERVAL 30 DAY ORDER BY touch.t DESC "
        "LIMIT 1) AS channel FROM ev AS p WHERE p.event = 'purchase') SELECT COALESCE(channel, 'Unattributed'), "
        "CAST(count(*) AS DOUBLE), CAST(sum(v) AS DOUBLE) FROM credited GROUP BY ALL ORDER BY 1",
        sqltext::qualified("raw", raw_table(events)), sqltext::qualified("raw", raw_table(signups))));
  };
  auto engine = [&] {
    auto r = call("POST", "/v1/query",
                  Json{{"sql",
                        "SELECT channel, CAST(CAST(sum(attribution_credit) AS DOUBLE) AS VARCHAR), "
                        "CAST(CAST(sum(attributed_value_reporting) AS DOUBLE) AS VARCHAR) FROM "
                        "attribution_credits(model := 'Last', start_date := '2026-10-20', end_date := '2026-10-31') "
                        "GROUP BY ALL ORDER BY 1"}}
                      .dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> out;
    if (r.status != 200u) return out;
    const auto answer = Json::parse(r.body);
    for (const auto& row : answer["rows"]) {
      out.push_back(
          fmt::format("{}|{}|{}", row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>()));
    }
    return out;
  };
  EXPECT_EQ(engine(), by_hand());
  sync_csv(signups, kSignupsLater);
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(hand_one("SELECT count(DISTINCT vuid) FROM identity.customer_identifiers WHERE id_system = 'app_user' "
                     "AND identifier_value IN ('u1', 'u2')"),
            "1");
  EXPECT_EQ(engine(), by_hand());
  // A third upload takes u2 away from ann again: the purchase is u2's own,
  // with no page of its own before it.
  sync_csv(signups, kSignups);
  ASSERT_TRUE(settled(3));
  EXPECT_EQ(hand_one("SELECT count(DISTINCT vuid) FROM identity.customer_identifiers WHERE id_system = 'app_user' "
                     "AND identifier_value IN ('u1', 'u2')"),
            "2");
  EXPECT_EQ(engine(), by_hand());
  EXPECT_EQ(hand("SELECT primary_email, identifier_count FROM models.customers ORDER BY 1"),
            (std::vector<std::string>{"ann@x.com|2", "bob@x.com|2", "cy@x.com|2"}));
}

// Euro spend with the reporting currency in pounds: the days without a rate
// (every day, then the day before the first rate) are in no channel's
// spend, and the answer says how much was left out, as the overview does;
// where every channel of the euros showed a spend of 0 and a cost of a
// customer of 0, with nothing said. Each spend is the hand sum of the
// uploaded rows at the stored rate.
TEST_F(AttributionBuilt, SpendWithoutARateIsInNoChannelAndIsSaid) {
  open({{"reporting_currency", "GBP"}});
  build("EUR");
  const std::string raw = sqltext::qualified("raw", raw_table(ads_));
  auto channels = [&] {
    auto r = call("GET", "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11");
    EXPECT_EQ(r.status, 200u) << r.body;
    std::map<std::string, Json> rows;
    auto report = r.status == 200u ? Json::parse(r.body) : Json::object();
    for (const auto& row : report["rows"]) rows[row["channel"].get<std::string>()] = row;
    return std::pair{report, rows};
  };
  auto left_out = [&](const std::string& which) {
    return fmt::format(
        "EUR {} of ad spend on {} has no GBP exchange rate, so it is not in these figures.",
        hand_one(fmt::format("SELECT printf('%.2f', sum(CAST(spend AS DECIMAL(18, 2)))) FROM {} WHERE {}", raw, which)),
        hand_one(fmt::format("SELECT CASE count(DISTINCT date) WHEN 1 THEN '1 day' ELSE "
                             "count(DISTINCT date) || ' days' END FROM {} WHERE {}",
                             raw, which)));
  };

  {
    SCOPED_TRACE("no rates");
    auto [report, rows] = channels();
    for (const char* paid : {"Facebook Ads", "Google Ads", "Other Paid Ads"}) {
      ASSERT_TRUE(rows.contains(paid)) << report.dump();
      EXPECT_TRUE(rows[paid]["spend"].is_null() && rows[paid]["cac"].is_null()) << rows[paid].dump();
      EXPECT_GT(rows[paid]["orders"].get<double>(), 0) << rows[paid].dump();
    }
    ASSERT_FALSE(report["notices"].empty()) << report.dump();
    EXPECT_EQ(report["notices"][0], left_out("true")) << report.dump();
  }

  // Rates for March 10 alone: the 11th takes them, the 9th has none.
  auto env = tarvo_engine::models::rates_env(*state_);
  auto stored =
      tarvo_engine::rates::store_downloaded_rates(env,
                                                  "{\"date\":\"2024-03-10\",\"currency\":\"EUR\",\"usd_rate\":0.9}\n"
                                                  "{\"date\":\"2024-03-10\",\"currency\":\"GBP\",\"usd_rate\":0.8}\n",
                                                  std::nullopt);
  ASSERT_TRUE(stored) << stored.error().chain();
  ASSERT_TRUE(tarvo_engine::rates::refresh_currency_models(env, true));
  {
    SCOPED_TRACE("rates from March 10");
    auto [report, rows] = channels();
    auto converted = [&](const char* platform) {
      return std::stod(hand_one(fmt::format(
          "SELECT CAST(sum(CAST(a.spend AS DOUBLE) * (g.usd_rate / e.usd_rate)) AS VARCHAR) FROM {} AS a, "
          "tarvo.usd_exchange_rates AS e, tarvo.usd_exchange_rates AS g WHERE e.currency = 'EUR' AND g.currency = "
          "'GBP' AND CAST(a.date AS DATE) >= DATE '2024-03-10' AND a.platform = '{}'",
          raw, platform)));
    };
    EXPECT_DOUBLE_EQ(rows["Facebook Ads"]["spend"].get<double>(), converted("meta_ads")) << report.dump();
    EXPECT_DOUBLE_EQ(rows["Google Ads"]["spend"].get<double>(), converted("google_ads")) << report.dump();
    EXPECT_DOUBLE_EQ(rows["Other Paid Ads"]["spend"].get<double>(), converted("tiktok_ads")) << report.dump();
    ASSERT_FALSE(report["notices"].empty()) << report.dump();
    EXPECT_EQ(report["notices"][0], left_out("CAST(date AS DATE) < DATE '2024-03-10'")) << report.dump();
    EXPECT_EQ(report["notices"].size(), 1u) << report.dump();
  }
}

}  // namespace

// The spend read of the report by channel runs under the Studio time limit:
// stopped there, the report answers the time-out sentence with 408, where
// DuckDB's own interrupt text came back as a 500, and the next report, once
// the ads read is quick again, is whole.
TEST_F(AttributionBuilt, ASpendReadPastTheTimeLimitAnswersTheTimeOut) {
  test::EngineOptions options;
  options.studio_time_limit = std::chrono::seconds(3);
  start(options);
  serve();
  build();
  const auto path = "/v1/reports/marketing-overview/channels?from=2024-03-09&to=2024-03-11";
  const auto before = call("GET", path);
  ASSERT_EQ(before.status, 200u) << before.body;
  auto ads = tarvo_engine::control::tarvo_model(state_->control(), "ads");
  ASSERT_TRUE(ads && *ads);
  const auto view = sqltext::qualified("models", (*ads)->slug);
  const auto kept = sqltext::qualified("models", (*ads)->slug + "_kept");
  auto run = [&](const std::string& sql) {
    auto done = state_->workspace().warehouse()->query(sql);
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  };
  // The ads rows behind a count that takes far longer than the limit.
  run(fmt::format("ALTER VIEW {} RENAME TO {}", view, sqltext::identifier((*ads)->slug + "_kept")));
  run(
      fmt::format("CREATE VIEW {} AS SELECT * FROM {} WHERE (SELECT count(*) FROM range(1000000000000) AS t(i) "
                  "WHERE md5(CAST(i AS VARCHAR)) = 'x') = 0",
                  view, kept));
  const auto stopped = call("GET", path);
  EXPECT_EQ(stopped.status, 408u) << stopped.body;
  EXPECT_EQ(Json::parse(stopped.body).value("error", ""), "The query took longer than 30 seconds and was stopped.")
      << stopped.body;
  run(fmt::format("DROP VIEW {}; ALTER VIEW {} RENAME TO {}", view, kept, sqltext::identifier((*ads)->slug)));
  const auto after = call("GET", path);
  ASSERT_EQ(after.status, 200u) << after.body;
  EXPECT_EQ(Json::parse(after.body)["rows"], Json::parse(before.body)["rows"]) << after.body;
}
