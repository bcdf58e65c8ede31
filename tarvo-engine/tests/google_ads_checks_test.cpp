#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_edits/checks.hpp"

namespace ge = tarvo_engine::google_ads_edits;
namespace gt = tarvo_engine::google_ads_types;
using Json = nlohmann::ordered_json;
using gt::FieldAccess;
using gt::FieldKind;
using tarvo_engine::control::google_ads::ObjectState;

namespace {

Json j(const char* text) { return Json::parse(text); }

gt::FieldType field(std::string path, FieldKind kind, FieldAccess access = FieldAccess::Editable, bool repeated = false,
                    std::vector<std::string> choices = {}) {
  return {std::move(path), kind, std::move(choices), repeated, access};
}

// A type list shaped like Google's for the objects the editor touches: the
// identity fields of criteria are set only at creation.
gt::TypeList types() {
  gt::TypeList t;
  t.format = 1;
  t.api_version = "v23";
  auto criterion = [](std::string name) {
    return gt::ResourceType{
        name,
        name + "s",
        {field("resource_name", FieldKind::Text, FieldAccess::CreateOnly),
         field("status", FieldKind::Choice, FieldAccess::Editable, false, {"ENABLED", "PAUSED", "REMOVED"}),
         field("keyword.text", FieldKind::Text, FieldAccess::CreateOnly),
         field("keyword.match_type", FieldKind::Choice, FieldAccess::CreateOnly, false, {"EXACT", "PHRASE", "BROAD"}),
         field("negative", FieldKind::Boolean, FieldAccess::CreateOnly),
         field("location.geo_target_constant", FieldKind::Text, FieldAccess::CreateOnly),
         field("cpc_bid_micros", FieldKind::Integer), field("final_urls", FieldKind::Text, FieldAccess::Editable, true),
         field("bid_modifier", FieldKind::Number),
         field("effective_cpc_bid_micros", FieldKind::Integer, FieldAccess::ReadOnly)},
        {}};
  };
  t.resources["ad_group_criterion"] = criterion("ad_group_criterion");
  t.resources["campaign_criterion"] = criterion("campaign_criterion");
  t.resources["campaign"] = {"campaign",
                             "campaigns",
                             {field("name", FieldKind::Text), field("id", FieldKind::Integer, FieldAccess::ReadOnly),
                              field("network_settings", FieldKind::Object)},
                             {}};
  t.resources["ad_group"] = {"ad_group", "adGroups", {field("name", FieldKind::Text)}, {}};
  t.resources["ad_group_ad"] = {
      "ad_group_ad",
      "adGroupAds",
      {field("ad.responsive_search_ad.headlines", FieldKind::Object, FieldAccess::Editable, true),
       field("ad.responsive_search_ad.descriptions", FieldKind::Object, FieldAccess::Editable, true),
       field("ad.responsive_search_ad.path1", FieldKind::Text), field("ad.responsive_search_ad.path2", FieldKind::Text),
       field("ad.final_urls", FieldKind::Text, FieldAccess::Editable, true), field("ad.name", FieldKind::Text)},
      {{"ad", "ad"}}};
  t.resources["ad"] = {
      "ad",
      "ads",
      {field("responsive_search_ad.headlines", FieldKind::Object, FieldAccess::Editable, true),
       field("responsive_search_ad.descriptions", FieldKind::Object, FieldAccess::Editable, true),
       field("responsive_search_ad.path1", FieldKind::Text), field("responsive_search_ad.path2", FieldKind::Text),
       field("final_urls", FieldKind::Text, FieldAccess::Editable, true),
       field("name", FieldKind::Text, FieldAccess::ReadOnly)},
      {}};
  return t;
}

ge::Object object(std::string resource, const char* google = "{}", ObjectState state = ObjectState::Pulled,
                  const char* local = "{}") {
  ge::Object o;
  o.resource = std::move(resource);
  o.resource_name = "customers/1/x/1";
  o.google = j(google);
  o.local = j(local);
  o.state = state;
  return o;
}

std::string headlines(int n, const char* pin = nullptr) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    Json h = {{"text", "Headline " + std::to_string(i)}};
    if (pin && i == 0) h["pinned_field"] = pin;
    list.push_back(h);
  }
  return list.dump();
}

}  // namespace

TEST(GoogleAdsChecks, WhichFieldsMayBeWritten) {
  const auto t = types();
  auto keyword = object("ad_group_criterion", R"({"keyword.text":"shoes","negative":false})");
  auto location = object("campaign_criterion", R"({"location.geo_target_constant":"geoTargetConstants/1"})");
  auto added = object("ad_group_criterion", "{}", ObjectState::New, R"({"keyword.text":"boots"})");
  auto removed = object("ad_group_criterion", R"({"keyword.text":"shoes"})", ObjectState::Removed);
  struct Case {
    const ge::Object& o;
    const char* path;
    const char* refusal;  // nullptr: allowed
  };
  const std::vector<Case> cases = {
      {keyword, "keyword.text", nullptr},
      {keyword, "keyword.match_type", nullptr},
      {keyword, "negative", "Google Ads sets ad_group_criterion.negative only when the ad_group_criterion is created."},
      {keyword, "status", nullptr},
      {keyword, "effective_cpc_bid_micros",
       "Google Ads does not let anyone change ad_group_criterion.effective_cpc_bid_micros."},
      {keyword, "nothing", "Google Ads ad_group_criterion has no field nothing."},
      {location, "negative", nullptr},
      {location, "location.geo_target_constant",
       "Google Ads sets campaign_criterion.location.geo_target_constant only when the campaign_criterion is created."},
      {added, "keyword.text", nullptr},
      {added, "negative", nullptr},
      {added, "cpc_bid_micros", nullptr},
      {added, "bid_modifier",
       "A new ad_group_criterion takes only keyword.text, keyword.match_type, negative, status, cpc_bid_micros, "
       "final_urls, final_mobile_urls, tracking_url_template, final_url_suffix, url_custom_parameters."},
      {removed, "keyword.text",
       "Google Ads sets ad_group_criterion.keyword.text only when the ad_group_criterion is created."},
  };
  for (const auto& c : cases) {
    auto f = ge::editable_field(t, c.o, c.path);
    if (!c.refusal) {
      EXPECT_TRUE(f.has_value()) << c.path << ": " << (f ? "" : f.error());
    } else {
      ASSERT_FALSE(f.has_value()) << c.path;
      EXPECT_EQ(f.error(), c.refusal);
    }
  }
  auto unknown = object("label");
  EXPECT_EQ(ge::editable_field(t, unknown, "name").error(), "Google Ads API v23 has no type label.");
  auto new_campaign = object("campaign", "{}", ObjectState::New);
  EXPECT_EQ(ge::editable_field(t, new_campaign, "name").error(), "A new campaign takes only .");
  // An embedded path is governed by the held type's field.
  auto ad = object("ad_group_ad");
  EXPECT_EQ(ge::editable_field(t, ad, "ad.name").error(), "Google Ads does not let anyone change ad_group_ad.ad.name.");
  EXPECT_EQ(ge::editable_field(t, ad, "ad.missing").error(), "Google Ads ad_group_ad has no field ad.missing.");
}

TEST(GoogleAdsChecks, ValuesByKind) {
  struct Case {
    gt::FieldType f;
    const char* hint;  // nullptr: none
    const char* value;
    const char* stored;  // nullptr: refused with `problem`
    const char* problem;
  };
  const auto integer = field("x", FieldKind::Integer);
  const auto choice = field("x", FieldKind::Choice, FieldAccess::Editable, false, {"ENABLED", "PAUSED", "REMOVED"});
  const std::vector<Case> cases = {
      {integer, R"("1")", R"(" 007 ")", R"("7")", nullptr},
      {integer, "1", R"(" 007 ")", "7", nullptr},
      {integer, nullptr, R"("-9223372036854775808")", R"("-9223372036854775808")", nullptr},
      {integer, nullptr, R"("9223372036854775808")", nullptr, "Enter a whole number."},
      {integer, nullptr, "9223372036854775808", nullptr, "Enter a whole number."},
      {integer, nullptr, "7.0", nullptr, "Enter a whole number."},
      {integer, nullptr, R"("+")", nullptr, "Enter a whole number."},
      {integer, nullptr, R"("")", nullptr, "Enter a whole number."},
      {field("x", FieldKind::Number), nullptr, "1.5", "1.5", nullptr},
      {field("x", FieldKind::Number), nullptr, R"("1.5")", nullptr, "Enter a number."},
      {field("x", FieldKind::Boolean), nullptr, "false", "false", nullptr},
      {field("x", FieldKind::Boolean), nullptr, R"("true")", nullptr, "Choose true or false."},
      {choice, nullptr, R"("PAUSED")", R"("PAUSED")", nullptr},
      {choice, nullptr, R"("REMOVED")", nullptr,
       "Google Ads removes an object with a removal, not by setting REMOVED."},
      {choice, nullptr, R"("paused")", nullptr, "Choose one of ENABLED, PAUSED, REMOVED."},
      {choice, nullptr, "1", nullptr, "Choose one of the listed values."},
      {field("x", FieldKind::Text), nullptr, "1", nullptr, "Enter text."},
      {field("x", FieldKind::Bytes), nullptr, R"("aGk=")", R"("aGk=")", nullptr},
      {field("x", FieldKind::Object), nullptr, R"({"target_search":true})", R"({"targetSearch":true})", nullptr},
      {field("x", FieldKind::Object), nullptr, "[]", nullptr, "Enter an object with the message\u2019s fields."},
  };
  for (const auto& c : cases) {
    Json hint = c.hint ? j(c.hint) : Json();
    auto v = ge::checked_single_value(c.f, c.hint ? &hint : nullptr, j(c.value));
    if (c.stored) {
      ASSERT_TRUE(v.has_value()) << c.value << ": " << v.error();
      EXPECT_EQ(v->dump(), c.stored) << c.value;
    } else {
      ASSERT_FALSE(v.has_value()) << c.value;
      EXPECT_EQ(v.error(), c.problem) << c.value;
    }
  }
  // Lists take each element with the first of Google's elements as the hint.
  Json current = j("[1]");
  auto list = ge::checked_value(field("x", FieldKind::Integer, FieldAccess::Editable, true), &current,
                                j(R"(["2"," 3"])"), false);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->dump(), "[2,3]");
  EXPECT_EQ(
      ge::checked_value(field("x", FieldKind::Integer, FieldAccess::Editable, true), nullptr, j("2"), false).error(),
      "Enter a list.");
}

TEST(GoogleAdsChecks, FieldRulesAndEmptyValues) {
  const auto t = types();
  const std::string name128(128, 'n');
  const std::string name129(129, 'n');
  struct Case {
    const char* resource;
    const char* path;
    std::string value;
    const char* stored;  // nullptr: refused with `message`; "=": the value itself
    const char* message;
  };
  const std::vector<Case> cases = {
      {"campaign", "name", Json(name128).dump(), "=", nullptr},
      {"campaign", "name", Json(name129).dump(), nullptr, "campaign.name: Use a name of up to 128 characters."},
      {"campaign", "name", R"("  ")", nullptr, "campaign.name: Use a name of up to 128 characters."},
      {"campaign", "name", R"("a\nb")", "=", nullptr},
      {"campaign", "name", R"("")", nullptr, "campaign.name: Enter a value. Revert puts back Google\u2019s value."},
      {"ad_group", "name", R"("a\nb")", nullptr, "ad_group.name: Use a name of up to 254 characters on one line."},
      {"ad_group_criterion", "keyword.text", R"("  red shoes  ")", "=", nullptr},
      {"ad_group_criterion", "keyword.text", R"("a b c d e f g h i j k")", nullptr,
       "ad_group_criterion.keyword.text: Use keyword text of up to 80 characters and 10 words."},
      {"ad_group_criterion", "keyword.text", R"("a b c d e f g h i j")", "=", nullptr},
      {"ad_group_criterion", "keyword.text", R"("a\u0007b")", nullptr,
       "ad_group_criterion.keyword.text: Use keyword text of up to 80 characters and 10 words."},
      {"ad_group_criterion", "final_urls", "[]", "null", nullptr},
      {"ad_group_criterion", "final_urls", R"(["https://shop.test/a"])", "=", nullptr},
      {"ad_group_criterion", "final_urls", R"(["ftp://shop.test/a"])", nullptr,
       "ad_group_criterion.final_urls: Use full http or https addresses without spaces."},
      {"ad_group_criterion", "final_urls", R"(["/a"])", nullptr,
       "ad_group_criterion.final_urls: Use full http or https addresses without spaces."},
      {"ad_group_criterion", "final_urls", R"(["https://shop.test/a b"])", nullptr,
       "ad_group_criterion.final_urls: Use full http or https addresses without spaces."},
      {"ad_group_criterion", "cpc_bid_micros", "null", "null", nullptr},
      {"ad_group_criterion", "cpc_bid_micros", R"("")", nullptr,
       "ad_group_criterion.cpc_bid_micros: Enter a whole number."},
      {"ad_group_criterion", "negative", "false", nullptr,
       "Google Ads sets ad_group_criterion.negative only when the ad_group_criterion is created."},
      {"ad_group_ad", "ad.responsive_search_ad.path1", R"("")", "null", nullptr},
      {"ad_group_ad", "ad.responsive_search_ad.path1", R"("shoes")", "=", nullptr},
      {"ad_group_ad", "ad.responsive_search_ad.path1", R"("red shoes")", nullptr,
       "ad_group_ad.ad.responsive_search_ad.path1: Use a display path of up to 15 characters without spaces."},
      {"ad_group_ad", "ad.responsive_search_ad.path2", R"("sixteen-letters!")", nullptr,
       "ad_group_ad.ad.responsive_search_ad.path2: Use a display path of up to 15 characters without spaces."},
      {"ad_group_ad", "ad.responsive_search_ad.headlines", headlines(3), nullptr, nullptr},
      {"ad_group_ad", "ad.responsive_search_ad.headlines", headlines(15, "UNSPECIFIED"), nullptr, nullptr},
      {"ad_group_ad", "ad.responsive_search_ad.headlines", headlines(3, "HEADLINE_3"), nullptr, nullptr},
      {"ad_group_ad", "ad.responsive_search_ad.headlines", headlines(2), nullptr,
       "ad_group_ad.ad.responsive_search_ad.headlines: Use 3 to 15 headlines of up to 30 characters, pinned only to "
       "headline 1, 2 or 3."},
      {"ad_group_ad", "ad.responsive_search_ad.headlines", headlines(16), nullptr,
       "ad_group_ad.ad.responsive_search_ad.headlines: Use 3 to 15 headlines of up to 30 characters, pinned only to "
       "headline 1, 2 or 3."},
      {"ad_group_ad", "ad.responsive_search_ad.headlines", headlines(3, "DESCRIPTION_1"), nullptr,
       "ad_group_ad.ad.responsive_search_ad.headlines: Use 3 to 15 headlines of up to 30 characters, pinned only to "
       "headline 1, 2 or 3."},
      {"ad_group_ad", "ad.responsive_search_ad.headlines", R"([{"text":"A "},{"text":"B"},{"text":"C"}])", nullptr,
       "ad_group_ad.ad.responsive_search_ad.headlines: Use 3 to 15 headlines of up to 30 characters, pinned only to "
       "headline 1, 2 or 3."},
      {"ad_group_ad", "ad.responsive_search_ad.descriptions", R"([{"text":"A"},{"text":"B"}])", "=", nullptr},
      {"ad_group_ad", "ad.responsive_search_ad.descriptions", R"([{"text":"A"}])", nullptr,
       "ad_group_ad.ad.responsive_search_ad.descriptions: Use 2 to 4 descriptions of up to 90 characters, pinned "
       "only to description 1 or 2."},
      {"ad_group_ad", "ad.final_urls", R"(["http://shop.test"])", "=", nullptr},
  };
  for (const auto& c : cases) {
    auto o = object(c.resource, R"({"keyword.text":"shoes"})");
    auto v = ge::checked_field(t, o, c.path, j(c.value.c_str()));
    if (!c.message) {
      ASSERT_TRUE(v.has_value()) << c.path << " " << c.value << ": " << v.error();
      if (c.stored) {
        EXPECT_EQ(v->dump(), std::string(c.stored) == "=" ? j(c.value.c_str()).dump() : c.stored);
      }
    } else {
      ASSERT_FALSE(v.has_value()) << c.path << " " << c.value;
      EXPECT_EQ(v.error(), c.message);
    }
  }
}

TEST(GoogleAdsChecks, IdentityFieldsAndDisplayPaths) {
  auto keyword = object("campaign_criterion", R"({"keyword.text":"x"})");
  auto location = object("campaign_criterion", R"({"location.geo_target_constant":"g","keyword.text":"x"})");
  EXPECT_EQ(ge::replacement_fields(keyword),
            (std::vector<std::string>{"keyword.text", "keyword.match_type", "negative"}));
  EXPECT_EQ(ge::replacement_fields(location), (std::vector<std::string>{"location.geo_target_constant", "negative"}));
  EXPECT_EQ(ge::replacement_fields(object("campaign")), std::nullopt);
  EXPECT_TRUE(ge::replacement_path(location, "negative"));
  EXPECT_FALSE(ge::replacement_path(keyword, "negative"));

  const std::string problem =
      "ad_group_ad.ad.responsive_search_ad.path1: Display path 2 needs display path 1. Keep display path 1, or clear "
      "both.";
  auto empty = object("ad_group_ad");
  auto both = object("ad_group_ad", R"({"ad.responsive_search_ad.path1":"a","ad.responsive_search_ad.path2":"b"})");
  EXPECT_EQ(ge::display_path_problem(empty, {{"ad.responsive_search_ad.path2", "b"}}), problem);
  EXPECT_EQ(ge::display_path_problem(both, {{"ad.responsive_search_ad.path1", Json()}}), problem);
  EXPECT_EQ(ge::display_path_problem(
                both, {{"ad.responsive_search_ad.path1", Json()}, {"ad.responsive_search_ad.path2", Json()}}),
            std::nullopt);
  EXPECT_EQ(ge::display_path_problem(empty, {{"ad.final_urls", Json::array()}}), std::nullopt);

  // Publishing sees only the published local values over Google's.
  auto edited = object("ad_group_ad", R"({"ad.responsive_search_ad.path1":"a"})", ObjectState::Pulled,
                       R"({"ad.responsive_search_ad.path1":null,"ad.responsive_search_ad.path2":"b"})");
  EXPECT_EQ(ge::published_display_path_problem(edited, {"ad.responsive_search_ad.path2"}), std::nullopt);
  EXPECT_EQ(ge::published_display_path_problem(edited, {"ad.responsive_search_ad.path1"}), std::nullopt);
  auto cleared_first =
      object("ad_group_ad", R"({"ad.responsive_search_ad.path1":"a","ad.responsive_search_ad.path2":"b"})",
             ObjectState::Pulled, R"({"ad.responsive_search_ad.path1":null})");
  EXPECT_EQ(ge::published_display_path_problem(cleared_first, {"ad.responsive_search_ad.path1"}), problem);
  EXPECT_EQ(ge::published_display_path_problem(cleared_first, {"ad.final_urls"}), std::nullopt);
}

TEST(GoogleAdsChecks, Labels) {
  EXPECT_EQ(ge::checked_label(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(ge::checked_label("   ").value(), std::nullopt);
  EXPECT_EQ(ge::checked_label("  Spring  ").value(), "Spring");
  EXPECT_EQ(ge::checked_label(std::string(200, 'l')).value(), std::string(200, 'l'));
  EXPECT_EQ(ge::checked_label(std::string(201, 'l')).error(), "Use a label of up to 200 characters on one line.");
  EXPECT_EQ(ge::checked_label("a\tb").error(), "Use a label of up to 200 characters on one line.");
}
