// OpenAI Ads is read through the Advertiser API at api.ads.openai.com: the
// key's own ad account, the campaigns, the ads its insights name, and the
// daily insights over a time range, the last days read again.
// Its second sync is a row of builtin_ads_accounts_test.cpp.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"

namespace {

nlohmann::ordered_json settings() { return {{"start_date", builtin::days_ago(10)}}; }

TEST(BuiltinOpenAiAds, EachStreamReadsTheAdvertiserApisOwnPaths) {
  auto result = support::run_test(builtin::test("openai_ads", settings()));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("openai_ads", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  std::set<std::string> paths;
  for (const auto& call : result->runs[0].calls) paths.insert(call.method + " " + call.path);
  EXPECT_EQ(paths, (std::set<std::string>{"GET /v1/ad_account", "GET /v1/campaigns", "GET /v1/ad_account/insights",
                                          "GET /v1/ads/ad_1", "GET /v1/ads/ad_2"}));
  // What the reference's answers do not hold stays empty: the account's
  // status and creation time, the account id beside each object, the
  // currency beside each figure, and any conversion metric.
  using Columns = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(result->runs[0].empty_columns,
            (Columns{{"ad_account", {"status", "created_at"}},
                     {"ad_insights", {"ad_account_id", "currency"}},
                     {"ads", {"ad_account_id"}},
                     {"campaigns", {"ad_account_id"}},
                     {"conversions_insights", {"ad_account_id", "conversions", "conversion_value", "currency"}}}));
  for (const auto& page : builtin::sent(result->runs[0].calls, "campaigns")) {
    EXPECT_EQ(builtin::param(page, "limit"), "500");
  }
}

}  // namespace
