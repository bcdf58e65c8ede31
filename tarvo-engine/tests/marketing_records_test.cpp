#include <cmath>
#include <limits>
#include <string>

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

}  // namespace
}  // namespace tarvo_engine::reports::unified
