#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/reports/marketing.hpp"

namespace tarvo_engine::reports::unified {
namespace {

TEST(MarketingRecords, LevelsReadAndWriteTheirFourNames) {
  struct Case {
    const char* text;
    std::optional<MarketingLevel> level;
  } cases[] = {{"channel", MarketingLevel::Channel},
               {"campaign", MarketingLevel::Campaign},
               {"ad_set", MarketingLevel::AdSet},
               {"ad", MarketingLevel::Ad},
               {"adset", std::nullopt},
               {"Ad", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_level(c.text), c.level) << c.text;
    if (c.level) {
      EXPECT_EQ(to_json(*c.level).dump(), std::string("\"") + c.text + "\"");
    }
  }
}

TEST(MarketingRecords, EveryKeyInOrderAndNonFiniteNumbersAsNull) {
  MarketingTotals t{.spend = 12.5,
                    .impressions = 100,
                    .clicks = 4,
                    .ctr = 0.04,
                    .platform_revenue = std::numeric_limits<double>::infinity(),
                    .leads = 2};
  EXPECT_EQ(to_json(t).dump(),
            R"({"spend":12.5,"impressions":100,"clicks":4,"ctr":0.04,"cpc":null,"platformConversions":0.0,)"
            R"("platformRevenue":null,"platformRoas":null,"platformCpa":null,"attributedOrders":null,)"
            R"("attributedRevenue":null,"attributedRoas":null,"attributedCpa":null,"cac":null,"leads":2})");
  MarketingDay d{.day = "2025-03-01", .channel = "paid_search", .spend = std::nan(""), .clicks = 3};
  EXPECT_EQ(
      to_json(d).dump(),
      R"({"day":"2025-03-01","channel":"paid_search","spend":null,"platformRevenue":0.0,"clicks":3,"impressions":0})");
  MarketingRow r{.key = "k", .label = "Brand", .channel = "paid_search", .figures = t, .traffic = 9};
  auto row = to_json(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key",
                                            "label",
                                            "id",
                                            "channel",
                                            "platform",
                                            "accountId",
                                            "campaignName",
                                            "campaignId",
                                            "adSetName",
                                            "adSetId",
                                            "adId",
                                            "currency",
                                            "spend",
                                            "impressions",
                                            "clicks",
                                            "ctr",
                                            "cpc",
                                            "platformConversions",
                                            "platformRevenue",
                                            "platformRoas",
                                            "platformCpa",
                                            "traffic",
                                            "attributedOrders",
                                            "attributedRevenue",
                                            "attributedRoas",
                                            "attributedCpa",
                                            "cac",
                                            "leads",
                                            "previousSpend",
                                            "spendDeltaPct",
                                            "previousRevenue",
                                            "revenueDeltaPct",
                                            "image"}));
  EXPECT_TRUE(row["image"].is_null());
  EXPECT_TRUE(row["previousSpend"].is_null());
  r.image = MarketingImage{"s1", "ads", "a.png"};
  EXPECT_EQ(to_json(r)["image"].dump(), R"({"source":"s1","stream":"ads","name":"a.png"})");
}

// The rows written straight as text are, byte for byte, the dump of their
// objects as an answer is dumped: quotes, back-slashes, control characters,
// non-ASCII and broken UTF-8 (replaced), absent texts, non-finite and
// integral numbers, images.
TEST(MarketingRecords, RowsWrittenAsTextAreTheirObjectsDumped) {
  using Json = nlohmann::ordered_json;
  const auto dumped = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  MarketingTotals odd{.spend = 1e21,
                      .impressions = -3,
                      .clicks = std::numeric_limits<std::int64_t>::max(),
                      .ctr = std::numeric_limits<double>::quiet_NaN(),
                      .cpc = 0.1 + 0.2,
                      .platform_conversions = -0.0,
                      .platform_revenue = 100.0,
                      .attributed_orders = 3.0,
                      .attributed_revenue = -std::numeric_limits<double>::infinity(),
                      .leads = 0};
  std::vector<MarketingRow> rows{
      {.key = "google::\"quoted\"\\slash", .label = "tab\there\nline\x01\x1f", .channel = "paid"},
      {.key = "k",
       .label = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       .id = "id",
       .channel = "ch",
       .platform = "broken \xff\xfe end",
       .account_id = "",
       .campaign_name = "\xc3",
       .campaign_id = "c",
       .ad_set_name = "s",
       .ad_set_id = "sid",
       .ad_id = "0",
       .currency = "EUR",
       .figures = odd,
       .traffic = 12,
       .previous_spend = 5e-324,
       .spend_delta_pct = -12.345678901234567,
       .previous_revenue = 1.0,
       .revenue_delta_pct = std::numeric_limits<double>::infinity(),
       .image = MarketingImage{"src \"1\"", "ads", "a\xc3\xa9.png"}},
  };
  for (std::size_t n = 0; n <= rows.size(); ++n) {
    const std::vector<MarketingRow> some(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
    Json array = Json::array();
    for (const auto& r : some) array.push_back(to_json(r));
    std::string text = "before";
    write_rows(text, some);
    EXPECT_EQ(text, "before" + dumped(array)) << n;
  }
}

}  // namespace
}  // namespace tarvo_engine::reports::unified
