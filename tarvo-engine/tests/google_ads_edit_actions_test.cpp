// The user's actions on a Google Ads mirror (edit, add, remove, revert,
// undo, redo) and the drafts view they answer with.
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/control/control_db.hpp"
#include "engine/google_ads_edits/actions.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

namespace ge = ::tarvo_engine::google_ads_edits;
namespace gt = ::tarvo_engine::google_ads_types;
using Json = nlohmann::ordered_json;
using gt::FieldAccess;
using gt::FieldKind;

constexpr const char* kCampaign = "customers/1234567890/campaigns/1";
constexpr const char* kDisplay = "customers/1234567890/campaigns/5";
constexpr const char* kGroup = "customers/1234567890/adGroups/2";
constexpr const char* kOther = "customers/1234567890/adGroups/6";
constexpr const char* kKeyword = "customers/1234567890/adGroupCriteria/2~3";
constexpr const char* kLocation = "customers/1234567890/campaignCriteria/1~4";
constexpr const char* kAd = "customers/1234567890/adGroupAds/2~7";
constexpr const char* kBudget = "customers/1234567890/campaignBudgets/8";

gt::FieldType field(std::string path, FieldKind kind, FieldAccess access = FieldAccess::Editable, bool repeated = false,
                    std::vector<std::string> choices = {}) {
  return {std::move(path), kind, std::move(choices), repeated, access};
}

gt::TypeList types() {
  gt::TypeList t;
  t.format = 1;
  t.api_version = "v23";
  auto criterion = [](std::string name) {
    return gt::ResourceType{
        name,
        name + "s",
        {field("status", FieldKind::Choice, FieldAccess::Editable, false, {"ENABLED", "PAUSED", "REMOVED"}),
         field("keyword.text", FieldKind::Text, FieldAccess::CreateOnly),
         field("keyword.match_type", FieldKind::Choice, FieldAccess::CreateOnly, false, {"EXACT", "PHRASE", "BROAD"}),
         field("negative", FieldKind::Boolean, FieldAccess::CreateOnly),
         field("location.geo_target_constant", FieldKind::Text, FieldAccess::CreateOnly),
         field("cpc_bid_micros", FieldKind::Integer), field("bid_modifier", FieldKind::Number)},
        {}};
  };
  t.resources["ad_group_criterion"] = criterion("ad_group_criterion");
  t.resources["campaign_criterion"] = criterion("campaign_criterion");
  t.resources["campaign"] = {"campaign", "campaigns", {field("name", FieldKind::Text)}, {}};
  t.resources["campaign_budget"] = {
      "campaign_budget", "campaignBudgets", {field("amount_micros", FieldKind::Integer)}, {}};
  t.resources["ad_group"] = {"ad_group", "adGroups", {field("name", FieldKind::Text)}, {}};
  t.resources["ad_group_ad"] = {"ad_group_ad",
                                "adGroupAds",
                                {field("ad.responsive_search_ad.path1", FieldKind::Text),
                                 field("ad.responsive_search_ad.path2", FieldKind::Text)},
                                {}};
  return t;
}

class GoogleAdsEditActions : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(test::utc(2026, 12, 29, 10, 0, 0));
    exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('g', 'G', 'google_ads', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    put("campaign_budget", kBudget, nullptr, R"({"amount_micros":"5000000"})");
    put("campaign", kCampaign, nullptr,
        fmt::format(
            R"({{"name":"Spring","status":"ENABLED","advertising_channel_type":"SEARCH","campaign_budget":"{}"}})",
            kBudget));
    put("campaign", kDisplay, nullptr, R"({"name":"Banners","status":"ENABLED","advertising_channel_type":"DISPLAY"})");
    put("ad_group", kGroup, kCampaign, R"({"name":"Shoes","status":"ENABLED"})");
    put("ad_group", kOther, kDisplay, R"({"name":"Boots","status":"ENABLED"})");
    put("ad_group_criterion", kKeyword, kGroup,
        R"({"keyword.text":"red shoes","keyword.match_type":"EXACT","status":"ENABLED","negative":false})");
    put("campaign_criterion", kLocation, kCampaign, R"({"location.geo_target_constant":"geoTargetConstants/1"})");
    put("ad_group_ad", kAd, kGroup, R"({"ad.responsive_search_ad.path2":"deals"})");
  }
  void put(const char* resource, const char* name, const char* parent, const std::string& google) {
    exec(
        fmt::format("INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, pulled_at) "
                    "VALUES ('g', '{}', '{}', {}, '{}', '2026-12-28T00:00:00Z')",
                    resource, name, parent ? fmt::format("'{}'", parent) : "NULL", google));
  }
  std::expected<ge::DraftsView, ge::EditError> edit(const std::string& body) {
    auto request = decode::from_json<ge::EditRequest>(body);
    EXPECT_TRUE(request) << request.error().detail();
    return ge::edit(db(), lock_, "g", types_, *request);
  }
  std::expected<ge::DraftsView, ge::EditError> revert(const std::string& body) {
    auto request = decode::from_json<ge::RevertRequest>(body);
    EXPECT_TRUE(request) << request.error().detail();
    return ge::revert(db(), lock_, "g", *request);
  }
  Json view() {
    auto v = ge::drafts(db(), "g");
    EXPECT_TRUE(v) << v.error().chain();
    return v ? ge::to_json(*v) : Json();
  }
  // "resourceName path replacement unpublishable" per draft.
  static std::vector<std::string> lines(const Json& v) {
    std::vector<std::string> out;
    for (const auto& d : v["drafts"])
      out.push_back(fmt::format("{} {} {} {}", d["resourceName"].get<std::string>(), d["path"].get<std::string>(),
                                d["replacement"].dump(), d["unpublishable"].dump()));
    return out;
  }
  std::int64_t sets() { return count("SELECT count(*) FROM google_ads_change_sets"); }

  std::mutex lock_;
  gt::TypeList types_ = types();
};

TEST_F(GoogleAdsEditActions, AKeywordsTextAndStatusThenUndoAndRedo) {
  auto v = edit(fmt::format(R"({{"label":" Tidy ","objects":[{{"resourceName":"{}","fields":{{
      "keyword.text":"blue shoes","status":"PAUSED","cpc_bid_micros":"2000000"}}}}]}})",
                            kKeyword));
  ASSERT_TRUE(v) << v.error().text;
  Json j = ge::to_json(*v);
  EXPECT_EQ(lines(j), (std::vector<std::string>{
                          std::string(kKeyword) + " cpc_bid_micros false null",
                          std::string(kKeyword) + " keyword.text true null",
                          std::string(kKeyword) + " status false null",
                      }));
  EXPECT_EQ(j["drafts"][1].dump(),
            fmt::format(R"({{"resource":"ad_group_criterion","resourceName":"{}","parent":"{}","path":"keyword.text",)"
                        R"("value":"blue shoes","google":"red shoes","removedInGoogle":false,"replacement":true,)"
                        R"("unpublishable":null}})",
                        kKeyword, kGroup));
  EXPECT_EQ(j["undo"]["label"], "Tidy");
  EXPECT_EQ(j["undo"]["fields"], 3);
  EXPECT_TRUE(j["redo"].is_null());

  auto back = ge::undo(db(), lock_, "g");
  ASSERT_TRUE(back);
  Json after_undo = ge::to_json(*back);
  EXPECT_TRUE(after_undo["drafts"].empty());
  EXPECT_TRUE(after_undo["undo"].is_null());
  EXPECT_EQ(after_undo["redo"]["label"], "Tidy");
  auto again = ge::redo(db(), lock_, "g");
  ASSERT_TRUE(again);
  EXPECT_EQ(ge::to_json(*again)["drafts"], j["drafts"]);
  auto nothing = ge::redo(db(), lock_, "g");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), ge::EditError::conflict("There is nothing to redo."));
}

TEST_F(GoogleAdsEditActions, RefusalsWriteNothing) {
  struct Case {
    std::string body;
    ge::EditError error;
  };
  const std::vector<Case> cases = {
      {"{}", ge::EditError::invalid("Choose at least one field to change.")},
      {R"({"label":"x"})", ge::EditError::invalid("Choose at least one field to change.")},
      {fmt::format(R"({{"objects":[{{"resourceName":"{}","fields":{{}}}}]}})", kKeyword),
       ge::EditError::invalid("Choose at least one field to change.")},
      {fmt::format(R"({{"objects":[{{"resourceName":"{}","fields":{{"name":"{}"}}}}]}})", kCampaign,
                   std::string(129, 'n')),
       ge::EditError::invalid("campaign.name: Use a name of up to 128 characters.")},
      {fmt::format(R"({{"objects":[{{"resourceName":"{}","fields":{{"name":"ok"}}}},)"
                   R"({{"resourceName":"{}","fields":{{"status":"GONE"}}}}]}})",
                   kCampaign, kKeyword),
       ge::EditError::invalid("")},  // the checks' own sentence
      {R"({"objects":[{"resourceName":"customers/1234567890/campaigns/404","fields":{"name":"x"}}]})",
       ge::EditError::not_found(
           "customers/1234567890/campaigns/404 is not in the last pull. Pull campaigns from Google again.")},
      {fmt::format(R"({{"objects":[{{"resourceName":"{}","fields":{{"ad.responsive_search_ad.path1":""}}}}]}})", kAd),
       ge::EditError::invalid("")},
      {fmt::format(R"({{"add":[{{"resource":"ad_group","parent":"{}","fields":{{"name":"x"}}}}]}})", kCampaign),
       ge::EditError::invalid("Only campaign and ad group criteria can be added here, not ad_group.")},
      {fmt::format(R"({{"add":[{{"resource":"ad_group_criterion","parent":"{}","fields":{{"keyword.text":"x",)"
                   R"("keyword.match_type":"EXACT"}}}}]}})",
                   kCampaign),
       ge::EditError::invalid("A new ad_group_criterion goes under a ad_group Google already has.")},
      {fmt::format(R"({{"add":[{{"resource":"ad_group_criterion","parent":"{}","fields":{{"keyword.text":"x"}}}}]}})",
                   kGroup),
       ge::EditError::invalid("A new criterion is a keyword (text and match type) or a location.")},
      {fmt::format(R"({{"add":[{{"resource":"campaign_criterion","parent":"{}","fields":{{"keyword.text":"x",)"
                   R"("keyword.match_type":"EXACT","location.geo_target_constant":"geoTargetConstants/2"}}}}]}})",
                   kCampaign),
       ge::EditError::invalid("A new criterion is a keyword (text and match type) or a location.")},
      {fmt::format(R"({{"remove":["{}"]}})", kCampaign),
       ge::EditError::invalid(
           fmt::format("Only keywords, negative keywords and locations can be removed here, not {}.", kCampaign))},
  };
  for (const auto& c : cases) {
    auto r = edit(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.error.kind) << c.body;
    if (!c.error.text.empty()) {
      EXPECT_EQ(r.error().text, c.error.text) << c.body;
    }
  }
  EXPECT_EQ(sets(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_objects WHERE local != '{}' OR state != 'pulled'"), 0);
}

TEST_F(GoogleAdsEditActions, AnAddedKeywordAndItsRemoval) {
  auto v = edit(fmt::format(R"({{"add":[{{"resource":"ad_group_criterion","parent":"{}","fields":{{)"
                            R"("keyword.text":"green shoes","keyword.match_type":"PHRASE"}}}}]}})",
                            kGroup));
  ASSERT_TRUE(v) << v.error().text;
  ASSERT_EQ(v->objects.size(), 1u);
  const std::string name = v->objects[0].resource_name;
  EXPECT_TRUE(name.starts_with("local:"));
  EXPECT_EQ(name.size(), 42u);
  EXPECT_EQ(v->drafts.size(), 2u);
  EXPECT_FALSE(v->drafts[0].replacement);
  EXPECT_EQ(text("SELECT group_concat(path, ' ') FROM (SELECT path FROM google_ads_operations ORDER BY position)"),
            "@state keyword.text keyword.match_type");

  // Its identity cannot be reverted alone; the whole keyword can go.
  auto refused = revert(fmt::format(R"({{"objects":[{{"resourceName":"{}","paths":["keyword.text"]}}]}})", name));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            ge::EditError::invalid("keyword.text is what the keyword added here is. Remove it or undo instead."));
  auto removed = edit(fmt::format(R"({{"remove":["{}"]}})", name));
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_TRUE(removed->drafts.empty());
  EXPECT_TRUE(removed->objects.empty());
  auto back = ge::undo(db(), lock_, "g");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->drafts.size(), 2u);
}

TEST_F(GoogleAdsEditActions, AKeywordChangedAndRemovedInOneRequestGoesWithAllItsValues) {
  auto added = edit(fmt::format(R"({{"add":[{{"resource":"ad_group_criterion","parent":"{}","fields":{{)"
                                R"("keyword.text":"green shoes","keyword.match_type":"PHRASE"}}}}]}})",
                                kGroup));
  ASSERT_TRUE(added) << added.error().text;
  const std::string name = added->objects[0].resource_name;
  for (const std::string& keyword : {name, std::string(kKeyword)}) {
    auto both = edit(fmt::format(R"({{"objects":[{{"resourceName":"{}","fields":{{"status":"PAUSED",)"
                                 R"("cpc_bid_micros":"7000"}}}}],"remove":["{}"]}})",
                                 keyword, keyword));
    ASSERT_TRUE(both) << keyword << ": " << both.error().text;
  }
  // The keyword added here is gone with every value; the pulled one is
  // removed here and keeps its new values for an undo of the removal.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM google_ads_objects WHERE resource_name = '{}'", name)), 0);
  EXPECT_EQ(
      text(fmt::format("SELECT state || ' ' || local FROM google_ads_objects WHERE resource_name = '{}'", kKeyword)),
      R"(removed {"status":"PAUSED","cpc_bid_micros":"7000"})");
  ASSERT_TRUE(ge::undo(db(), lock_, "g"));
  auto back = ge::undo(db(), lock_, "g");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(lines(ge::to_json(*back)), (std::vector<std::string>{fmt::format("{} keyword.match_type false null", name),
                                                                 fmt::format("{} keyword.text false null", name)}));
}

TEST_F(GoogleAdsEditActions, RemovingAPulledKeywordTwiceRecordsOnce) {
  ASSERT_TRUE(edit(fmt::format(R"({{"remove":["{}"]}})", kKeyword)));
  auto again = edit(fmt::format(R"({{"remove":["{}"]}})", kKeyword));
  ASSERT_TRUE(again);
  EXPECT_EQ(sets(), 1);
  ASSERT_EQ(again->objects.size(), 1u);
  EXPECT_EQ(again->objects[0].state, google_ads::ObjectState::Removed);
  auto changed =
      edit(fmt::format(R"({{"objects":[{{"resourceName":"{}","fields":{{"status":"PAUSED"}}}}]}})", kKeyword));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            ge::EditError::conflict(fmt::format("{} is removed here. Undo the removal before changing it.", kKeyword)));
}

// A request may meet one object twice: a target named twice, or below two
// targets taken with their children. The second meeting has nothing left to
// do, and the request is one change set that an undo takes back whole.
TEST_F(GoogleAdsEditActions, AnObjectMetTwiceInOneRevertOrRemovalIsTakenOnce) {
  struct Case {
    const char* name;
    bool revert;
    std::string body;  // {0}: the keyword added here
  };
  const Case cases[] = {
      {"a campaign and its ad group with children", true,
       fmt::format(R"({{{{"objects":[{{{{"resourceName":"{}"}}}},{{{{"resourceName":"{}"}}}}],"children":true}}}})",
                   kCampaign, kGroup)},
      {"the added keyword twice", true, R"({{"objects":[{{"resourceName":"{0}"}},{{"resourceName":"{0}"}}]}})"},
      {"the added keyword twice and a path of it", true,
       R"({{"objects":[{{"resourceName":"{0}"}},{{"resourceName":"{0}","paths":["status"]}},{{"resourceName":"{0}"}}]}})"},
      {"the added keyword removed twice", false, R"({{"remove":["{0}","{0}"]}})"},
      {"the added and the pulled keyword removed twice", false,
       fmt::format(R"({{{{"remove":["{{0}}","{}","{{0}}","{}"]}}}})", kKeyword, kKeyword)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added =
        edit(fmt::format(R"({{"add":[{{"resource":"ad_group_criterion","parent":"{}","fields":{{)"
                         R"("keyword.text":"green shoes","keyword.match_type":"PHRASE","status":"PAUSED"}}}}]}})",
                         kGroup));
    ASSERT_TRUE(added) << added.error().text;
    const std::string name = added->objects[0].resource_name;
    const std::string body = fmt::format(fmt::runtime(c.body), name);
    auto r = c.revert ? revert(body) : edit(body);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM google_ads_objects WHERE resource_name = '{}'", name)), 0);
    EXPECT_EQ(sets(), 2);
    // One operation per value and one for the state, each met once.
    EXPECT_EQ(count("SELECT count(*) FROM google_ads_operations WHERE change_set_id = (SELECT max(id) FROM "
                    "google_ads_change_sets) GROUP BY resource_name, path ORDER BY count(*) DESC LIMIT 1"),
              1);
    auto back = ge::undo(db(), lock_, "g");
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(text(fmt::format("SELECT state || ' ' || (SELECT group_concat(key || '=' || value, ' ') FROM (SELECT "
                               "key, value FROM json_each(local) ORDER BY key)) FROM google_ads_objects WHERE "
                               "resource_name = '{}'",
                               name)),
              "new keyword.match_type=PHRASE keyword.text=green shoes status=PAUSED");
    EXPECT_EQ(count("SELECT count(*) FROM google_ads_objects WHERE state != 'new' AND (state != 'pulled' OR local != "
                    "'{}')"),
              0);
    ASSERT_TRUE(ge::undo(db(), lock_, "g"));
    ASSERT_EQ(count("SELECT count(*) FROM google_ads_objects WHERE state != 'pulled'"), 0);
    exec("DELETE FROM google_ads_change_sets");
  }
}

TEST_F(GoogleAdsEditActions, RevertWithChildrenAndItsRefusals) {
  ASSERT_TRUE(edit(fmt::format(R"({{"objects":[{{"resourceName":"{}","fields":{{"name":"Summer"}}}},)"
                               R"({{"resourceName":"{}","fields":{{"status":"PAUSED"}}}}],"remove":["{}"]}})",
                               kCampaign, kKeyword, kLocation)));
  auto empty = revert(R"({"objects":[],"children":true})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ge::EditError::invalid("Choose what to revert."));
  // Display path 1 would be gone while Google keeps path 2.
  ASSERT_TRUE(edit(fmt::format(
      R"({{"objects":[{{"resourceName":"{}","fields":{{"ad.responsive_search_ad.path1":"shoes"}}}}]}})", kAd)));
  auto path =
      revert(fmt::format(R"({{"objects":[{{"resourceName":"{}","paths":["ad.responsive_search_ad.path1"]}}]}})", kAd));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, ge::EditError::Kind::Invalid);
  // A path without a local value changes nothing.
  auto nothing = revert(fmt::format(R"({{"objects":[{{"resourceName":"{}","paths":["status"]}}]}})", kGroup));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(sets(), 2);

  auto all =
      revert(fmt::format(R"({{"label":"Back","objects":[{{"resourceName":"{}"}}],"children":true}})", kCampaign));
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_TRUE(all->drafts.empty());
  EXPECT_TRUE(all->objects.empty());
  EXPECT_EQ(all->undo->label, "Back");
  auto back = ge::undo(db(), lock_, "g");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->drafts.size(), 3u);
  EXPECT_EQ(back->objects.size(), 1u);
}

TEST_F(GoogleAdsEditActions, RevertingTheStatePathGoesBackToGooglesStateOrIsRefused) {
  auto added = edit(fmt::format(R"({{"add":[{{"resource":"ad_group_criterion","parent":"{}","fields":{{)"
                                R"("keyword.text":"green shoes","keyword.match_type":"PHRASE"}}}},)"
                                R"({{"resource":"campaign_criterion","parent":"{}","fields":{{)"
                                R"("location.geo_target_constant":"geoTargetConstants/2"}}}}],"remove":["{}"]}})",
                                kGroup, kCampaign, kKeyword));
  ASSERT_TRUE(added) << added.error().text;
  ASSERT_EQ(added->objects.size(), 3u);
  std::string keyword, location;
  for (const auto& o : added->objects) {
    if (o.resource_name.starts_with("local:"))
      (o.resource == "ad_group_criterion" ? keyword : location) = o.resource_name;
  }
  struct Case {
    std::string name;
    const char* paths;
    std::optional<ge::EditError> error;  // none: the revert passes
  };
  const Case cases[] = {
      // An object created here can only go with its values.
      {keyword, R"(["@state"])",
       ge::EditError::invalid(
           "The keyword added here goes only as a whole. Revert it without paths, remove it or undo instead.")},
      {keyword, R"(["status","@state"])",
       ge::EditError::invalid(
           "The keyword added here goes only as a whole. Revert it without paths, remove it or undo instead.")},
      {location, R"(["@state"])",
       ge::EditError::invalid(
           "The location added here goes only as a whole. Revert it without paths, remove it or undo instead.")},
      // A pulled object has no state of its own to revert.
      {kCampaign, R"(["@state"])", std::nullopt},
      // A removed one is pulled again.
      {kKeyword, R"(["@state"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = revert(fmt::format(R"({{"objects":[{{"resourceName":"{}","paths":{}}}]}})", c.name, c.paths));
    if (c.error) {
      ASSERT_FALSE(r) << c.name << " " << c.paths;
      EXPECT_EQ(r.error(), *c.error) << c.paths;
    } else {
      EXPECT_TRUE(r) << c.name << " " << c.paths << ": " << r.error().text;
    }
  }
  EXPECT_EQ(sets(), 2);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM google_ads_objects WHERE resource_name = '{}' AND state = 'pulled'",
                              kKeyword)),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_objects WHERE state = 'new'"), 2);
}

TEST_F(GoogleAdsEditActions, DraftsScopeAndReplacement) {
  exec(fmt::format(R"(UPDATE google_ads_objects SET local = '{{"bid_modifier":1.5}}' WHERE resource_name = '{}')",
                   kLocation));
  exec(fmt::format(
      R"(UPDATE google_ads_objects SET local = '{{"negative":true,"status":"PAUSED"}}' WHERE resource_name = '{}')",
      kLocation));
  exec(fmt::format(R"(UPDATE google_ads_objects SET local = '{{"name":"Boots 2"}}' WHERE resource_name = '{}')",
                   kOther));
  exec(fmt::format(
      R"(UPDATE google_ads_objects SET local = '{{"amount_micros":"6000000"}}' WHERE resource_name = '{}')", kBudget));
  exec(fmt::format(
      R"(UPDATE google_ads_objects SET local = '{{"keyword.match_type":"BROAD","bid_modifier":2,"status":"PAUSED"}}' WHERE resource_name = '{}')",
      kKeyword));
  put("ad_group_criterion", "customers/1234567890/adGroupCriteria/99~1", "customers/1234567890/adGroups/99", "{}");
  exec("UPDATE google_ads_objects SET local = '{\"status\":\"PAUSED\"}' WHERE resource_name LIKE '%99~1'");
  EXPECT_EQ(lines(view()), (std::vector<std::string>{
                               std::string(kOther) + " name false \"outOfScope\"",
                               std::string(kKeyword) + " bid_modifier false \"notInReplacement\"",
                               std::string(kKeyword) + " keyword.match_type true null",
                               std::string(kKeyword) + " status false null",
                               "customers/1234567890/adGroupCriteria/99~1 status false \"outOfScope\"",
                               std::string(kBudget) + " amount_micros false null",
                               std::string(kLocation) + " negative true null",
                               std::string(kLocation) + " status false \"notInReplacement\"",
                           }));
  // A budget a display campaign also uses is out of scope.
  exec(fmt::format(
      R"(UPDATE google_ads_objects SET google = json_set(google, '$.campaign_budget', '{}') WHERE resource_name = '{}')",
      kBudget, kDisplay));
  EXPECT_EQ(lines(view())[5], std::string(kBudget) + " amount_micros false \"outOfScope\"");
}

// The scope reads only a few values of the objects above an edit: each
// case changes one stored value of the keyword's ad group or campaign.
TEST_F(GoogleAdsEditActions, DraftsScopeReadsTheAncestorsStoredValues) {
  exec(fmt::format(R"(UPDATE google_ads_objects SET local = '{{"status":"PAUSED"}}' WHERE resource_name = '{}')",
                   kKeyword));
  struct Case {
    const char* name;
    const char* google;  // the ancestor's stored values
    const char* unpublishable;
  };
  const std::vector<Case> cases = {
      {kGroup, R"({"name":"Shoes","status":"REMOVED"})", "\"outOfScope\""},
      {kGroup, R"({"name":"Shoes","status":"PAUSED"})", "null"},
      {kGroup, R"({"name":"Shoes","status":7})", "null"},
      {kCampaign, R"({"status":"REMOVED","advertising_channel_type":"SEARCH"})", "\"outOfScope\""},
      {kCampaign, R"({"status":"ENABLED","advertising_channel_type":"DISPLAY"})", "\"outOfScope\""},
      {kCampaign, R"({"status":"ENABLED","advertising_channel_type":["SEARCH"]})", "\"outOfScope\""},
      {kCampaign, R"({"status":"PAUSED","advertising_channel_type":"SEARCH","name":{"a":1}})", "null"},
  };
  for (const auto& c : cases) {
    auto stored =
        text(fmt::format("SELECT google FROM google_ads_objects WHERE resource_name = '{}'", c.name)).value_or("");
    exec(fmt::format("UPDATE google_ads_objects SET google = '{}' WHERE resource_name = '{}'", c.google, c.name));
    EXPECT_EQ(lines(view()), std::vector<std::string>{std::string(kKeyword) + " status false " + c.unpublishable})
        << c.name << " " << c.google;
    exec(fmt::format("UPDATE google_ads_objects SET google = '{}' WHERE resource_name = '{}'", stored, c.name));
  }
  // A damaged ancestor fails the view as a damaged edited object does.
  exec(fmt::format("UPDATE google_ads_objects SET google = '[1]' WHERE resource_name = '{}'", kGroup));
  auto damaged = ge::drafts(db(), "g");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().chain(),
            fmt::format("the stored `google` of Google Ads object {} is not a JSON object", kGroup));
}

TEST_F(GoogleAdsEditActions, RequestBodiesReadStrictly) {
  struct Case {
    const char* body;
    const char* error;  // empty: reads
    bool revert;
  };
  const std::vector<Case> cases = {
      {"{}", "", false},
      {R"({"objects":[],"lable":"x"})", "unknown field `lable`", false},
      {R"({"objects":[{"fields":{}}]})", "missing field `resourceName`", false},
      {R"({"objects":[{"resourceName":"a","fields":[]}]})", "invalid type", false},
      {R"({"label":null})", "", false},
      {R"({"children":true})", "missing field `objects`", true},
      {R"({"objects":[{"resourceName":"a","paths":null}]})", "", true},
  };
  for (const auto& c : cases) {
    std::string error;
    if (c.revert) {
      auto r = decode::from_json<ge::RevertRequest>(c.body);
      if (!r) error = r.error().detail();
    } else {
      auto r = decode::from_json<ge::EditRequest>(c.body);
      if (!r) error = r.error().detail();
    }
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(error, "") << c.body;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.body << " -> " << error;
    }
  }
}

// An edit as the list of its values: the label, the changed objects, the new
// objects and the removals, any of them left off from the end.
TEST_F(GoogleAdsEditActions, AnEditMayBeTheListOfItsValues) {
  for (const char* body :
       {"[]", R"(["Batch"])", R"([null,[{"resourceName":"a","fields":{}}]])", R"(["Batch",[],[],["a"]])"}) {
    auto r = decode::from_json<ge::EditRequest>(body);
    EXPECT_TRUE(r) << body << " -> " << (r ? "" : r.error().detail());
  }
  auto some = decode::from_json<ge::EditRequest>(R"(["Batch",[],[],["a"]])");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->label, "Batch");
  EXPECT_EQ(some->remove, std::vector<std::string>{"a"});
  EXPECT_FALSE(decode::from_json<ge::EditRequest>(R"(["Batch",[],[],[],5])"));
}

// A field path given twice in one object keeps its first place and takes the
// later value, in changed objects and new ones alike.
TEST_F(GoogleAdsEditActions, AFieldPathGivenTwiceKeepsItsPlaceAndTakesTheLaterValue) {
  auto r = decode::from_json<ge::EditRequest>(
      R"({"objects":[{"resourceName":"a","fields":{"status":"PAUSED","name":"x","status":"ENABLED"}}],)"
      R"("add":[{"resource":"ad_group_criterion","parent":"p","fields":{"keyword.text":"a","keyword.text":null}}]})");
  ASSERT_TRUE(r) << r.error().detail();
  ASSERT_EQ(r->objects.size(), 1u);
  EXPECT_EQ(r->objects[0].fields,
            (decode::OrderedMap<ge::Value>{{"status", ge::Value("ENABLED")}, {"name", ge::Value("x")}}));
  ASSERT_EQ(r->add.size(), 1u);
  EXPECT_EQ(r->add[0].fields, (decode::OrderedMap<ge::Value>{{"keyword.text", ge::Value()}}));
}

// A revert as the list of its values: the label, the objects, then whether
// their children go back too (which may be left off).
TEST_F(GoogleAdsEditActions, ARevertMayBeTheListOfItsValues) {
  auto full = decode::from_json<ge::RevertRequest>(R"(["Back",[{"resourceName":"a"}],true])");
  ASSERT_TRUE(full) << full.error().detail();
  EXPECT_EQ(full->label, "Back");
  ASSERT_EQ(full->objects.size(), 1u);
  EXPECT_EQ(full->objects[0].resource_name, "a");
  EXPECT_TRUE(full->children);
  auto two = decode::from_json<ge::RevertRequest>(R"([null,[]])");
  ASSERT_TRUE(two) << two.error().detail();
  EXPECT_FALSE(two->label);
  EXPECT_FALSE(two->children);
  // A target as a list may stop after its resource name: every edited field.
  auto bare = decode::from_json<ge::RevertRequest>(R"([null,[["a"],["b",["status"]]]])");
  ASSERT_TRUE(bare) << bare.error().detail();
  ASSERT_EQ(bare->objects.size(), 2u);
  EXPECT_EQ(bare->objects[0].resource_name, "a");
  EXPECT_FALSE(bare->objects[0].paths);
  EXPECT_EQ(bare->objects[1].paths, std::vector<std::string>{"status"});
  auto no_name = decode::from_json<ge::RevertRequest>(R"([null,[[]]])");
  ASSERT_FALSE(no_name);
  EXPECT_NE(no_name.error().detail().find("[1][0]: invalid length 0, expected struct RevertTarget with 2 elements"),
            std::string::npos)
      << no_name.error().detail();
  auto unknown = decode::from_json<ge::RevertRequest>(R"({"objects":[],"child":true})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().detail().find("expected one of `label`, `objects`, `children`"), std::string::npos)
      << unknown.error().detail();
}

}  // namespace
}  // namespace tarvo_engine::control
