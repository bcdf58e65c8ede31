#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_edits/values.hpp"

namespace ge = tarvo_engine::google_ads_edits;
namespace gt = tarvo_engine::google_ads_types;
using Json = nlohmann::ordered_json;

namespace {
Json j(const char* text) { return Json::parse(text); }
}  // namespace

TEST(GoogleAdsValues, Normalised) {
  struct Case {
    const char* value;
    const char* normalised;  // nullptr: nothing
  };
  const std::vector<Case> cases = {
      {"null", nullptr},
      {"false", nullptr},
      {"true", "true"},
      {"0", "0"},
      {"-1.5", "-1.5"},
      {R"("")", nullptr},
      {R"(" ")", R"(" ")"},
      {"[]", nullptr},
      {"[null]", "[null]"},
      {R"([1,"",2])", "[1,null,2]"},
      {R"({"a":"","b":false})", nullptr},
      {R"({"a":{"x":[]},"b":0})", R"({"b":0})"},
      {R"({"b":1,"a":{"c":"x","d":null}})", R"({"b":1,"a":{"c":"x"}})"},
  };
  for (const auto& c : cases) {
    auto n = ge::normalized_value(j(c.value));
    if (!c.normalised) {
      EXPECT_FALSE(n.has_value()) << c.value;
    } else {
      ASSERT_TRUE(n.has_value()) << c.value;
      EXPECT_EQ(n->dump(), c.normalised) << c.value;
    }
  }
}

TEST(GoogleAdsValues, SameValue) {
  struct Case {
    const char* first;  // nullptr: missing
    const char* second;
    bool same;
  };
  const std::vector<Case> cases = {
      {nullptr, R"("")", true},
      {nullptr, "[]", true},
      {nullptr, "false", true},
      {nullptr, R"({"a":"","b":[]})", true},
      {nullptr, "0", false},
      {nullptr, "null", false},
      {"false", R"("")", true},
      {"null", "null", true},
      {R"("5")", "5", true},
      {"5", R"("5")", true},
      {R"("5.0")", "5", true},
      {R"(" 12 ")", "12", true},
      {R"("+7")", "7", true},
      {R"("18446744073709551615")", "18446744073709551615", true},
      {"-3", R"("-3")", true},
      {"1.5", R"("1.50")", true},
      {R"("abc")", R"("ABC")", false},
      {"true", R"("true")", false},
      {R"("NaN")", R"("NaN")", true},
      {R"("NaN")", "1", false},
      {R"("INF")", R"("infinity")", false},  // two texts meet only as JSON
      {R"("inf")", "1", false},
      {R"("7")", R"("7.0")", false},
      {"7", R"("7.0")", true},
      {R"([1,"2"])", "[1,2]", true},
      {"[1,2]", "[1,2,3]", false},
      {"[1]", R"("1")", false},
      {R"({"a":1})", R"({"a":"1"})", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"1", "1.0", true},
      {R"("x")", R"("y")", false},
      {R"("1e2")", "100", true},
  };
  for (const auto& c : cases) {
    Json first = c.first ? j(c.first) : Json();
    EXPECT_EQ(ge::same_value(c.first ? &first : nullptr, j(c.second)), c.same)
        << (c.first ? c.first : "missing") << " against " << c.second;
  }
}

// JSON equality: whole numbers by value however they are held, a float
// only against a float, objects with their members in any order.
TEST(GoogleAdsValues, JsonEqual) {
  struct Case {
    const char* name;
    Json a;
    Json b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"signed and unsigned of one value", Json(std::int64_t{2000000}), Json(std::uint64_t{2000000}), true},
      {"signed and unsigned inside an object", Json{{"a", std::int64_t{0}}}, Json{{"a", std::uint64_t{0}}}, true},
      {"signed and unsigned inside a list", Json::array({std::int64_t{7}}), j("[7]"), true},
      {"the largest unsigned and minus one", j("18446744073709551615"), j("-1"), false},
      {"the smallest signed and its unsigned bits", Json(std::numeric_limits<std::int64_t>::min()),
       Json(std::uint64_t{1} << 63), false},
      {"a whole number and a float", j("2"), j("2.0"), false},
      {"two floats", j("2.5"), j("2.50"), true},
      {"a number and its text", j("5"), j(R"("5")"), false},
      {"members in another order", j(R"({"a":1,"b":[true,{"c":"x","d":null}]})"),
       j(R"({"b":[true,{"d":null,"c":"x"}],"a":1})"), true},
      {"a member more", j(R"({"a":1})"), j(R"({"a":1,"b":1})"), false},
      {"a list in another order", j("[1,2]"), j("[2,1]"), false},
      {"null and null", j("null"), j("null"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ge::json_equal(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(ge::json_equal(c.b, c.a), c.equal) << c.name << ", the other way";
  }
}

TEST(GoogleAdsValues, CamelCase) {
  EXPECT_EQ(ge::camel_case("final_urls"), "finalUrls");
  EXPECT_EQ(ge::camel_case("url_custom_parameters"), "urlCustomParameters");
  EXPECT_EQ(ge::camel_case("path_1"), "path1");
  EXPECT_EQ(ge::camel_case("a__b"), "a_B");
  EXPECT_EQ(ge::camel_case("x_"), "x_");
  EXPECT_EQ(ge::camel_case("_A"), "_A");
  EXPECT_EQ(ge::camel_keys(j(R"([{"pinned_field":1,"pinnedField":2,"a":{"b_c":[{"d_e":1}]}}])")).dump(),
            R"([{"pinnedField":2,"a":{"bC":[{"dE":1}]}}])");
}

TEST(GoogleAdsValues, SameFieldValueFollowsEmbeddedTypesAndTextAssets) {
  gt::TypeList types;
  types.api_version = "v23";
  types.resources["ad_group_ad"] = {"ad_group_ad", "adGroupAds", {}, {{"ad", "ad"}}};
  types.resources["ad"] = {"ad", "ads", {}, {}};
  EXPECT_EQ(ge::field_location(&types, "ad_group_ad", "ad.responsive_search_ad.headlines"),
            (std::pair<std::string, std::string>{"ad", "responsive_search_ad.headlines"}));
  EXPECT_EQ(ge::field_location(&types, "ad_group_ad", "ad."),
            (std::pair<std::string, std::string>{"ad_group_ad", "ad."}));
  EXPECT_EQ(ge::field_location(nullptr, "ad_group_ad", "ad.x"),
            (std::pair<std::string, std::string>{"ad_group_ad", "ad.x"}));

  const char* path = "ad.responsive_search_ad.headlines";
  Json google = j(R"([{"text":"A","pinnedField":"UNSPECIFIED","assetPerformanceLabel":"GOOD"},{"text":"B"}])");
  struct Case {
    const char* local;
    bool same;
  };
  const std::vector<Case> cases = {
      {R"([{"text":"A"},{"text":"B"}])", true},
      {R"([{"pinned_field":"UNSPECIFIED","text":"A"},{"text":"B","policy_summary":{}}])", true},
      {R"([{"text":"B"},{"text":"A"}])", false},
      {R"([{"text":"A","pinnedField":"HEADLINE_1"},{"text":"B"}])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ge::same_field_value(&types, "ad_group_ad", path, &google, j(c.local)), c.same) << c.local;
  // A cleared field meets only what is empty at Google.
  Json empty_text = "";
  Json empty_list = Json::array();
  Json some = "x";
  EXPECT_TRUE(ge::same_field_value(&types, "campaign", "name", nullptr, Json()));
  EXPECT_TRUE(ge::same_field_value(&types, "campaign", "name", &empty_text, Json()));
  EXPECT_TRUE(ge::same_field_value(&types, "campaign", "name", &empty_list, Json()));
  EXPECT_FALSE(ge::same_field_value(&types, "campaign", "name", &some, Json()));
}
