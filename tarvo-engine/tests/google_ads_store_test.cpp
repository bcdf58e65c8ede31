#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_pull/store.hpp"

namespace gp = tarvo_engine::google_ads_pull;
namespace gt = tarvo_engine::google_ads_types;
using Json = nlohmann::ordered_json;

namespace {

const gp::PullPlanEntry& entry(std::string_view resource) {
  for (const auto& e : gp::pull_plan())
    if (e.resource == resource) return e;
  throw std::logic_error("no such plan entry");
}

gt::ResourceType type(std::string name, std::vector<std::string> paths) {
  gt::ResourceType t{std::move(name), std::nullopt, {}, {}};
  for (auto& p : paths) t.fields.push_back({std::move(p), gt::FieldKind::Text, {}, false, gt::FieldAccess::Editable});
  return t;
}

}  // namespace

TEST(GoogleAdsStore, PlanRunsParentsFirst) {
  std::vector<std::string> kinds;
  for (const auto& e : gp::pull_plan()) kinds.emplace_back(e.resource);
  EXPECT_EQ(kinds, (std::vector<std::string>{"campaign_budget", "campaign", "campaign_criterion", "ad_group",
                                             "ad_group_criterion", "ad_group_ad"}));
  EXPECT_EQ(entry("ad_group_ad").parent, "ad_group");
  EXPECT_EQ(entry("campaign").parent, std::nullopt);
}

TEST(GoogleAdsStore, QuerySelectsWhatGoogleAllows) {
  gt::TypeList types;
  types.api_version = "v23";
  types.resources["campaign"] = type("campaign", {"resource_name", "name", "status"});
  struct Case {
    std::optional<std::set<std::string>> selectable;
    const char* kind;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {std::set<std::string>{"campaign.resource_name", "campaign.name", "ad_group.status"}, "campaign",
       "SELECT campaign.resource_name, campaign.name FROM campaign WHERE campaign.status != 'REMOVED'"},
      {std::set<std::string>{"campaign.name", "campaign.status"}, "campaign",
       "Google Ads lets no query select campaign.resource_name."},
      {std::nullopt, "campaign", "Google has not said which Google Ads fields can be pulled."},
      {std::set<std::string>{}, "ad_group", "Google Ads has no type ad_group."},
  };
  for (const auto& c : cases) {
    types.selectable = c.selectable;
    auto q = gp::query(types, entry(c.kind));
    EXPECT_EQ(q ? *q : q.error().message(), c.answer);
  }
}

TEST(GoogleAdsStore, RowsBecomeObjectsOfKnownFieldsOnly) {
  auto campaign = type("campaign", {"resource_name", "network_settings.target_search_network"});
  auto o = gp::object_from(campaign, entry("campaign"), Json::parse(R"({"campaign":{
      "resourceName":"customers/1/campaigns/2","networkSettings":{"targetSearchNetwork":true,"other":1},
      "status":"ENABLED"},"metrics":{"clicks":"3"}})"));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->resource, "campaign");
  EXPECT_EQ(o->resource_name, "customers/1/campaigns/2");
  EXPECT_EQ(o->parent, std::nullopt);
  EXPECT_EQ(o->google.get().dump(),
            R"({"resource_name":"customers/1/campaigns/2","network_settings.target_search_network":true})");
  EXPECT_EQ(o->local.get().dump(), "{}");
  EXPECT_EQ(o->state, tarvo_engine::control::google_ads::ObjectState::Pulled);

  auto ad_group = type("ad_group", {"resource_name", "campaign", "name"});
  auto child =
      gp::object_from(ad_group, entry("ad_group"), Json::parse(R"({"adGroup":{"resourceName":"customers/1/adGroups/3",
                                   "campaign":"customers/1/campaigns/2","name":"A"}})"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parent, "customers/1/campaigns/2");

  for (const char* bad :
       {R"({"adGroup":{"resourceName":"customers/1/adGroups/3"}})",
        R"({"adGroup":{"resourceName":"customers/1/adGroups/3","campaign":""}})",
        R"({"adGroup":{"campaign":"customers/1/campaigns/2"}})", R"({"adGroup":[]})", R"({"campaign":{}})", "[]"}) {
    auto r = gp::object_from(ad_group, entry("ad_group"), Json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Google returned an unexpected ad_group row.");
  }
}

TEST(GoogleAdsStore, Currency) {
  tarvo_engine::control::google_ads::MirroredObject o;
  o.google = Json::parse(R"({"currency_code":"EUR"})");
  EXPECT_EQ(gp::currency(o), "EUR");
  o.google = Json::parse(R"({"currency_code":""})");
  EXPECT_EQ(gp::currency(o), "");
  o.google = Json::parse(R"({"currency_code":978})");
  EXPECT_EQ(gp::currency(o), std::nullopt);
}
