// OpenAI Ads is read through the Advertiser API at api.ads.openai.com: the
// key's own ad account, the campaigns, the ads its insights name, the daily
// insights over a time range, the last days read again, and each ad's
// conversions from the conversion insights.
// Its second sync is a row of builtin_ads_accounts_test.cpp.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"
#include "builtin_provider.hpp"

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
                                          "GET /v1/ads/ad_1", "GET /v1/ads/ad_2", "POST /v1/conversions/insights"}));
  // What the reference's answers do not hold stays empty: the account's
  // status and creation time and the account id beside each object.
  using Columns = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(result->runs[0].empty_columns, (Columns{{"ad_account", {"status", "created_at"}},
                                                    {"ads", {"ad_account_id"}},
                                                    {"campaigns", {"ad_account_id"}},
                                                    {"conversions_insights", {"ad_account_id"}}}));
  for (const auto& page : builtin::sent(result->runs[0].calls, "campaigns")) {
    EXPECT_EQ(builtin::param(page, "limit"), "500");
  }
  // The insights take a page of 1 to 2000 rows and refuse a larger one: the
  // daily figures and the ads they name are asked the most a page holds.
  const auto insights = builtin::sent(result->runs[0].calls, "insights");
  ASSERT_FALSE(insights.empty());
  for (const auto& page : insights) EXPECT_EQ(builtin::param(page, "limit"), "2000");
}

// Conversions come from the conversion insights, a POST whose JSON body asks
// one ad's goal conversions and attributed sales by day over whole days of
// the account's time zone; the ads are those the delivery insights name in
// the window. A date range's until is its last day, so a window's end, the
// midnight after its last day, is asked as that day: the past days up to
// yesterday, then today, when no ad has served yet.
// An insights row names neither the ad account nor the currency its spend
// is in; each day's spend lands with the id and currency of the key's ad
// account, as GET /ad_account gives them.
TEST(BuiltinOpenAiAds, DailySpendLandsWithTheAccountAndItsCurrency) {
  auto test = builtin::test("openai_ads", settings());
  test.streams = std::vector<std::string>{"ad_insights"};
  test.kept_tables = {"ad_insights"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("openai_ads", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  const auto& rows = result->runs[0].kept_rows["ad_insights"];
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at("ad_account_id"), "act_kit") << row.dump();
    EXPECT_EQ(row.at("currency"), "USD") << row.dump();
  }
}

// The insights' time range bounds must lie within the past five years, and a
// range starting before them is refused at every sync: a start date before
// them is read from within them, by the ads the insights name and by the
// daily windows, here those the conversions' ads are asked over (the daily
// figures take the same windows).
TEST(BuiltinOpenAiAds, AStartDateBeforeTheFiveYearsOfInsightsIsReadFromWithinThem) {
  auto test = builtin::test("openai_ads", {{"start_date", builtin::days_ago(2200)}});
  test.streams = std::vector<std::string>{"ads", "conversions_insights"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("openai_ads", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  std::set<std::string> ranges;
  std::string first = "9999";
  for (const auto& params : builtin::sent(result->runs[0].calls, "insights")) {
    auto range = nlohmann::json::parse(builtin::param(params, "time_ranges[]").value_or("{}"), nullptr, false);
    if (!range.is_object() || !range.contains("since")) continue;
    ranges.insert(range.dump());
    first = std::min(first, range["since"].get<std::string>());
  }
  // The ads' range up to today and the windows of the 1,820 days.
  EXPECT_GT(ranges.size(), 50u);
  // A few days inside the 1,826 days that five years span at the fewest.
  EXPECT_GE(first, builtin::days_ago(1821));
  EXPECT_LE(first, builtin::days_ago(1819));
}

// A list names its first and its last object on every page, the last one
// included, as the reference's example answer of GET /campaigns does
// ("first_id" and "last_id" cmpn_101, "has_more" false); an empty page names
// neither.
TEST(BuiltinOpenAiAds, EveryListPageNamesItsFirstAndLastObject) {
  builtin::Provider kit("openai_ads");
  struct Case {
    const char* query;
    nlohmann::ordered_json first_id, last_id;
    bool has_more;
  } cases[] = {
      {"limit=2", "cmpn_1", "cmpn_2", true},
      {"limit=2&after=cmpn_2", "cmpn_3", "cmpn_3", false},
      {"limit=2&after=cmpn_3", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    auto got = kit.get(std::string("/v1/campaigns?") + c.query, {"Authorization: Bearer " + kit.key()});
    ASSERT_EQ(got.status, 200) << c.query << ": " << got.body;
    auto page = got.json();
    EXPECT_EQ(page["first_id"], c.first_id) << c.query;
    EXPECT_EQ(page["last_id"], c.last_id) << c.query;
    EXPECT_EQ(page["has_more"], c.has_more) << c.query;
  }
}

TEST(BuiltinOpenAiAds, ConversionsAreAskedOfTheConversionInsightsPerAdOverWholeDays) {
  auto test = builtin::test("openai_ads", settings());
  test.streams = std::vector<std::string>{"conversions_insights"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("openai_ads", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  const auto& run = result->runs[0];
  EXPECT_EQ(run.rows_by_stream, (builtin::Rows{{"conversions_insights", 4}}));
  // Only the account id stays empty: a row of one ad does not name it.
  using Columns = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(run.empty_columns, (Columns{{"conversions_insights", {"ad_account_id"}}}));

  using Ranges = std::set<std::pair<std::string, std::string>>;
  auto range_of = [](const std::optional<std::string>& text) {
    auto range = nlohmann::json::parse(text.value_or("null"), nullptr, false);
    if (!range.is_object()) return std::pair<std::string, std::string>();
    EXPECT_EQ(range.value("type", ""), "date_range") << *text;
    return std::pair(range.value("since", ""), range.value("until", ""));
  };
  Ranges served;
  for (const auto& call : run.calls) {
    if (call.endpoint == std::optional<std::string>("insights"))
      served.insert(range_of(builtin::param(call.params, "time_ranges[]")));
  }
  EXPECT_EQ(served,
            (Ranges{{builtin::days_ago(10), builtin::days_ago(1)}, {builtin::days_ago(0), builtin::days_ago(0)}}));

  std::set<std::string> ads;
  Ranges ranges;
  std::size_t asked = 0;
  for (const auto& call : run.calls) {
    if (call.endpoint != std::optional<std::string>("conversions")) continue;
    ++asked;
    EXPECT_EQ(call.method + " " + call.path, "POST /v1/conversions/insights");
    EXPECT_EQ(builtin::param(call.params, "aggregation_level"), "ad");
    EXPECT_EQ(builtin::param(call.params, "time_granularity"), "daily");
    for (const auto& [name, value] : call.params) {
      if (name == "entity_ids") ads.insert(value);
    }
    ranges.insert(range_of(builtin::param(call.params, "time_ranges")));
  }
  EXPECT_GT(asked, 0u);
  EXPECT_EQ(ads, (std::set<std::string>{"ad_1", "ad_2"}));
  EXPECT_EQ(ranges, (Ranges{{builtin::days_ago(10), builtin::days_ago(1)}}));
}

}  // namespace
