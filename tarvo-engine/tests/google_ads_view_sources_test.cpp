#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_views/source.hpp"

namespace tarvo_engine::google_ads_views {
namespace {

using Json = nlohmann::ordered_json;

TEST(GoogleAdsViewSources, ReadsObjectsAndPositions) {
  struct Case {
    const char* text;
    const char* resource;
    std::vector<std::string> keys;  // in held order
  } cases[] = {
      {R"({"resource": "campaign"})", "campaign", {}},
      {R"({"resource": "ad_group_criterion", "where": {"type": ["KEYWORD"], "negative": [false]}})",
       "ad_group_criterion",
       {"negative", "type"}},
      {R"({"where": {}, "resource": "ad_group"})", "ad_group", {}},
      {R"(["campaign"])", "campaign", {}},
      {R"(["ad_group_ad", {"ad.type": ["RESPONSIVE_SEARCH_AD"]}])", "ad_group_ad", {"ad.type"}},
  };
  for (const auto& c : cases) {
    auto s = Source::deserialize(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().detail();
    EXPECT_EQ(s->resource, c.resource);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s->where) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.text;
  }
  auto repeated = Source::deserialize(
      R"({"resource": "campaign_budget", "where": {"explicitly_shared": [true], "explicitly_shared": [false]}})");
  ASSERT_TRUE(repeated) << repeated.error().detail();
  EXPECT_EQ(Json(repeated->where.at("explicitly_shared")).dump(), "[false]") << "the later list replaces the earlier";
}

TEST(GoogleAdsViewSources, RefusalsNameTheFault) {
  struct Case {
    const char* text;
    const char* error;  // within the reader's text, which names the path and the position
  } cases[] = {
      {R"({"resource": "campaign", "label": "x"})", "unknown field `label`, expected `resource` or `where`"},
      {R"({"where": {"type": ["KEYWORD"]}})", "missing field `resource`"},
      {R"({"resource": "campaign", "resource": "ad_group"})", "duplicate field `resource`"},
      {R"({"resource": "campaign", "where": null})", "invalid type: null, expected a map"},
      {R"({"resource": "campaign", "where": {"type": "KEYWORD"}})",
       "invalid type: string \"KEYWORD\", expected a sequence"},
      {R"({"Resource": "campaign"})", "unknown field `Resource`"},
      {R"([])", "invalid length 0, expected struct Source with 2 elements"},
      {R"(["a", {}, 3])", ""},
      {R"("campaign")", "invalid type: string \"campaign\", expected struct Source"},
  };
  for (const auto& c : cases) {
    auto s = Source::deserialize(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().detail().find(c.error), std::string::npos) << c.text << " gave " << s.error().detail();
  }
}

}  // namespace
}  // namespace tarvo_engine::google_ads_views
