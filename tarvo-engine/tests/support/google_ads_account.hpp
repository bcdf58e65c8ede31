// support/google_ads_account.hpp: a small Google Ads type list and mirrored
// account (a Search campaign with a budget, an ad group, a keyword, an ad and
// a location target; a Display campaign beside it) for the publishing tests.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/control/google_ads.hpp"
#include "engine/google_ads_types/type_list.hpp"

namespace tarvo_engine::test::google_ads {

using Json = nlohmann::ordered_json;
using control::google_ads::MirroredObject;
using control::google_ads::ObjectState;
using google_ads_types::FieldAccess;
using google_ads_types::FieldKind;

inline constexpr const char* kBudget = "customers/1234567890/campaignBudgets/7";
inline constexpr const char* kCampaign = "customers/1234567890/campaigns/1";
inline constexpr const char* kDisplay = "customers/1234567890/campaigns/2";
inline constexpr const char* kGroup = "customers/1234567890/adGroups/456";
inline constexpr const char* kDisplayGroup = "customers/1234567890/adGroups/9";
inline constexpr const char* kKeyword = "customers/1234567890/adGroupCriteria/456~11";
inline constexpr const char* kGroupAd = "customers/1234567890/adGroupAds/456~21";
inline constexpr const char* kAd = "customers/1234567890/ads/21";
inline constexpr const char* kLocation = "customers/1234567890/campaignCriteria/1~2276";

inline google_ads_types::FieldType field(std::string path, FieldAccess access = FieldAccess::Editable,
                                         FieldKind kind = FieldKind::Text) {
  return {std::move(path), kind, {}, false, access};
}

inline google_ads_types::TypeList types() {
  using google_ads_types::ResourceType;
  google_ads_types::TypeList list;
  list.format = 1;
  list.api_version = "v23";
  auto add = [&](std::string name, std::string mutate, std::vector<google_ads_types::FieldType> fields,
                 std::vector<google_ads_types::Embedded> embedded = {}) {
    list.resources[name] = ResourceType{name, std::move(mutate), std::move(fields), std::move(embedded)};
  };
  add("campaign_budget", "campaignBudgets", {field("amount_micros", FieldAccess::Editable, FieldKind::Integer)});
  add("campaign", "campaigns",
      {field("name"), field("status"), field("advertising_channel_type", FieldAccess::CreateOnly),
       field("campaign_budget")});
  add("ad_group", "adGroups",
      {field("name"), field("status"), field("cpc_bid_micros", FieldAccess::Editable, FieldKind::Integer)});
  add("ad_group_criterion", "adGroupCriteria",
      {field("keyword.text", FieldAccess::CreateOnly), field("keyword.match_type", FieldAccess::CreateOnly),
       field("negative", FieldAccess::CreateOnly, FieldKind::Boolean), field("status"),
       field("cpc_bid_micros", FieldAccess::Editable, FieldKind::Integer), field("final_urls"),
       field("final_mobile_urls"), field("ad_group", FieldAccess::CreateOnly)});
  add("campaign_criterion", "campaignCriteria",
      {field("keyword.text", FieldAccess::CreateOnly), field("keyword.match_type", FieldAccess::CreateOnly),
       field("negative", FieldAccess::CreateOnly, FieldKind::Boolean),
       field("location.geo_target_constant", FieldAccess::CreateOnly), field("status")});
  add("ad_group_ad", "adGroupAds",
      {field("status"), field("ad.responsive_search_ad.path1"), field("ad.responsive_search_ad.path2"),
       field("ad.responsive_search_ad.headlines"), field("ad.final_urls")},
      {{"ad", "ad"}});
  add("ad", "ads",
      {field("responsive_search_ad.path1"), field("responsive_search_ad.path2"),
       field("responsive_search_ad.headlines"), field("final_urls")});
  return list;
}

inline MirroredObject object(std::string resource, std::string name, std::optional<std::string> parent, Json google,
                             Json local = Json::object(), ObjectState state = ObjectState::Pulled) {
  MirroredObject o;
  o.resource = std::move(resource);
  o.resource_name = std::move(name);
  o.parent = std::move(parent);
  o.google = std::move(google);
  o.local = std::move(local);
  o.state = state;
  return o;
}

// The pulled account, no local edits.
inline std::vector<MirroredObject> account() {
  return {
      object("campaign_budget", kBudget, std::nullopt, Json{{"amount_micros", 5000000}}),
      object("campaign", kCampaign, std::nullopt,
             Json{{"name", "Shoes"},
                  {"status", "ENABLED"},
                  {"advertising_channel_type", "SEARCH"},
                  {"campaign_budget", kBudget}}),
      object("campaign", kDisplay, std::nullopt,
             Json{{"name", "Banners"}, {"status", "ENABLED"}, {"advertising_channel_type", "DISPLAY"}}),
      object("ad_group", kGroup, kCampaign, Json{{"name", "Running"}, {"status", "ENABLED"}}),
      object("ad_group", kDisplayGroup, kDisplay, Json{{"name", "Banner group"}, {"status", "ENABLED"}}),
      object("ad_group_criterion", kKeyword, kGroup,
             Json{{"keyword.text", "running shoes"},
                  {"keyword.match_type", "PHRASE"},
                  {"negative", false},
                  {"status", "ENABLED"},
                  {"cpc_bid_micros", 1000000}}),
      object("ad_group_ad", kGroupAd, kGroup,
             Json{{"status", "ENABLED"},
                  {"ad.resource_name", kAd},
                  {"ad.responsive_search_ad.path1", "shoes"},
                  {"ad.responsive_search_ad.headlines", Json::parse(R"([{"text":"A"}])")},
                  {"ad.final_urls", Json::array({"https://shop.example/"})}}),
      object("campaign_criterion", kLocation, kCampaign,
             Json{{"location.geo_target_constant", "geoTargetConstants/2276"}, {"negative", false}}),
  };
}

inline MirroredObject* find(std::vector<MirroredObject>& objects, std::string_view name) {
  for (auto& o : objects)
    if (o.resource_name == name) return &o;
  return nullptr;
}

}  // namespace tarvo_engine::test::google_ads
