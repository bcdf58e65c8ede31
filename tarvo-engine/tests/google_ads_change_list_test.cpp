// The change list of a Google Ads publish: selections checked in order, the
// scope, creations, removals and replacements of criteria, field updates
// split by owner, and the publishing order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_publish/change_list.hpp"
#include "support/google_ads_account.hpp"

namespace tarvo_engine::google_ads_publish {
namespace {

namespace ga = test::google_ads;
using ga::ObjectState;

// The expected pair is what the user saw when selecting: Google's value first, then the local one.
// build_changes holds both against the stored object and refuses when either differs.
Selection pick(std::string name, std::string path, Json google, Json local) {
  return Selection{std::move(name), std::move(path), Expected{std::move(google), std::move(local)}};
}

// Changes the local side alone, so the object then differs from Google's values at this path. The
// object must be in the list, as the result of find is used without a check.
void edit(std::vector<Object>& objects, std::string_view name, const std::string& path, Json value) {
  ga::find(objects, name)->local.get()[path] = std::move(value);
}

// A new object has no Google values, and its name is a local one because Google has not named it
// yet.
Object new_keyword(std::string name, std::string parent, Json local) {
  return ga::object("ad_group_criterion", std::move(name), std::move(parent), Json::object(), std::move(local),
                    ObjectState::New);
}

// Each case owns its objects, so a variant made for one refusal does not leak into another.
struct RefusalCase {
  const char* name;
  std::vector<Object> objects;
  std::vector<Selection> selections;
  Refusal refusal;
};

TEST(GoogleAdsChangeList, RefusalTable) {
  auto base = ga::account();
  // The variants below are copies of this one or of the untouched account. Each adds one more
  // condition, so the refusal can be traced to that condition.
  auto edited = base;
  edit(edited, ga::kCampaign, "status", "PAUSED");
  edit(edited, ga::kKeyword, "cpc_bid_micros", 5.0);
  edit(edited, ga::kDisplay, "status", "PAUSED");
  edit(edited, ga::kDisplayGroup, "name", "x");
  // The ad group is gone from Google, but the case selects the keyword under it: an object is
  // refused when its parent no longer exists there.
  auto gone = edited;
  ga::find(gone, ga::kGroup)->removed_in_google = true;
  // Here it is Google's own status that says the keyword is removed, which counts as out of scope
  // and not as gone.
  auto removed_status = edited;
  ga::find(removed_status, ga::kKeyword)->google.get()["status"] = "REMOVED";
  // A budget is reached through the campaign that refers to it. With the reference erased, nothing
  // places the budget in a search campaign.
  auto unused_budget = edited;
  edit(unused_budget, ga::kBudget, "amount_micros", 6000000);
  ga::find(unused_budget, ga::kCampaign)->google.get().erase("campaign_budget");
  // The local name equals Google's. The expected values match the stored ones, yet there is
  // nothing to publish, and the answer is the same as for a changed value.
  auto same = base;
  edit(same, ga::kCampaign, "name", "Shoes");
  // The group is marked as removed and also has an edited name. Selecting just the name asks to
  // update something that is to be deleted.
  auto removed_group = edited;
  ga::find(removed_group, ga::kGroup)->state = ObjectState::Removed;
  edit(removed_group, ga::kGroup, "name", "Other");
  // A selection that is valid by itself. In the cases that combine it with another, the refusal
  // comes from the combination or from the other one, which shows that one bad selection refuses
  // the whole list.
  const Selection status = pick(ga::kCampaign, "status", "ENABLED", "PAUSED");

  // Some cases fix the order of the checks: with a mismatch followed by a repeated selection, the
  // mismatch is reported. The number case is stricter than the JSON library, whose equality takes
  // 5 and 5.0 as equal; here they count as different values.
  const RefusalCase cases[] = {
      {"nothing selected, nothing stored", {}, {}, Refusal::NothingSelected},
      {"object not stored",
       edited,
       {pick("customers/1234567890/campaigns/99", "status", nullptr, "x")},
       Refusal::ChangedSince},
      {"5 against 5.0", edited, {pick(ga::kKeyword, "cpc_bid_micros", 1000000, 5)}, Refusal::ChangedSince},
      {"google value expected where none",
       edited,
       {pick(ga::kCampaign, "status", "PAUSED", "PAUSED")},
       Refusal::ChangedSince},
      {"@state of a pulled object", edited, {pick(ga::kCampaign, "@state", nullptr, "new")}, Refusal::ChangedSince},
      {"twice", edited, {status, status}, Refusal::SelectedTwice},
      {"mismatch before twice", edited, {pick(ga::kCampaign, "name", "x", "y"), status, status}, Refusal::ChangedSince},
      {"display campaign", edited, {pick(ga::kDisplay, "status", "ENABLED", "PAUSED")}, Refusal::OutsideSearch},
      {"display ad group", edited, {pick(ga::kDisplayGroup, "name", "Banner group", "x")}, Refusal::OutsideSearch},
      {"ad group gone from google",
       gone,
       {pick(ga::kKeyword, "cpc_bid_micros", 1000000, 5.0)},
       Refusal::GoneFromGoogle},
      {"keyword removed in google",
       removed_status,
       {pick(ga::kKeyword, "cpc_bid_micros", 1000000, 5.0)},
       Refusal::OutsideSearch},
      {"budget no campaign uses",
       unused_budget,
       {pick(ga::kBudget, "amount_micros", 5000000, 6000000)},
       Refusal::OutsideSearch},
      {"same as google", same, {pick(ga::kCampaign, "name", "Shoes", "Shoes")}, Refusal::ChangedSince},
      {"removed object without @state",
       removed_group,
       {status, pick(ga::kGroup, "name", "Running", "Other")},
       Refusal::NotPublishable},
  };
  auto types = ga::types();
  for (const auto& c : cases) {
    auto r = build_changes(types, c.objects, c.selections);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.refusal) << c.name << ": " << refusal_message(r.error());
  }
  // The two conflicts with the stored or Google's state answer 409, as pulling again can resolve
  // them. A selection outside the scope answers 400.
  EXPECT_EQ(refusal_status(Refusal::ChangedSince), 409u);
  EXPECT_EQ(refusal_status(Refusal::GoneFromGoogle), 409u);
  EXPECT_EQ(refusal_status(Refusal::OutsideSearch), 400u);
}

// This Json type keeps members in the order they were written, so a plain comparison would take
// {"a":1,"b":2} and {"b":2,"a":1} as different. The expected value comes back from a client that
// may reorder members, and that must not look like a change.
TEST(GoogleAdsChangeList, ObjectExpectedValuesMatchInAnyMemberOrder) {
  auto objects = ga::account();
  edit(objects, ga::kCampaign, "name", Json::parse(R"({"a":1,"b":2})"));
  auto r =
      build_changes(ga::types(), objects, {{pick(ga::kCampaign, "name", "Shoes", Json::parse(R"({"b":2,"a":1})"))}});
  ASSERT_TRUE(r) << refusal_message(r.error());
}

// The added campaign is a search campaign, so its removed status alone puts it out of scope. The
// budget is still used by the campaign in scope, but one user outside it is enough to refuse,
// since a budget change reaches all campaigns that share it.
TEST(GoogleAdsChangeList, BudgetSharedWithARemovedCampaignIsOutOfScope) {
  auto objects = ga::account();
  objects.push_back(ga::object(
      "campaign", "customers/1234567890/campaigns/3", std::nullopt,
      Json{{"status", "REMOVED"}, {"advertising_channel_type", "SEARCH"}, {"campaign_budget", ga::kBudget}}));
  edit(objects, ga::kBudget, "amount_micros", 6000000);
  auto r = build_changes(ga::types(), objects, {{pick(ga::kBudget, "amount_micros", 5000000, 6000000)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Refusal::OutsideSearch);
}

struct CreationCase {
  const char* name;
  Json local;
  std::string parent;
  std::optional<Refusal> refusal;
  const char* fields;    // when created: the paths of its fields, joined
  const char* identity;  // and its identity, dumped
};

TEST(GoogleAdsChangeList, CreationTable) {
  // Fields come out sorted by path, while the identity keeps a fixed order of text, match type,
  // negative. A keyword without "negative" gets false in its identity but no such field; a written
  // false appears in both. A missing match type and a missing text are refused differently.
  const CreationCase cases[] = {
      {"keyword", Json{{"keyword.text", "trail"}, {"keyword.match_type", "EXACT"}, {"cpc_bid_micros", 200000}},
       ga::kGroup, std::nullopt, "cpc_bid_micros keyword.match_type keyword.text",
       R"([{"path":"keyword.text","value":"trail"},{"path":"keyword.match_type","value":"EXACT"},{"path":"negative","value":false}])"},
      {"negative true", Json{{"keyword.text", "x"}, {"keyword.match_type", "EXACT"}, {"negative", true}}, ga::kGroup,
       std::nullopt, "keyword.match_type keyword.text negative",
       R"([{"path":"keyword.text","value":"x"},{"path":"keyword.match_type","value":"EXACT"},{"path":"negative","value":true}])"},
      {"negative false is present", Json{{"keyword.text", "x"}, {"keyword.match_type", "EXACT"}, {"negative", false}},
       ga::kGroup, std::nullopt, "keyword.match_type keyword.text negative",
       R"([{"path":"keyword.text","value":"x"},{"path":"keyword.match_type","value":"EXACT"},{"path":"negative","value":false}])"},
      {"empty status", Json{{"keyword.text", "x"}, {"keyword.match_type", "EXACT"}, {"status", ""}}, ga::kGroup,
       Refusal::NotPublishable, "", ""},
      {"ad_group path", Json{{"keyword.text", "x"}, {"keyword.match_type", "EXACT"}, {"ad_group", ga::kGroup}},
       ga::kGroup, Refusal::NotPublishable, "", ""},
      {"no match type", Json{{"keyword.text", "x"}}, ga::kGroup, Refusal::ChangedSince, "", ""},
      {"no text", Json{{"keyword.match_type", "EXACT"}}, ga::kGroup, Refusal::NotPublishable, "", ""},
      {"local parent", Json{{"keyword.text", "x"}, {"keyword.match_type", "EXACT"}}, "local:g", Refusal::ChangedSince,
       "", ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh account, so the new keyword of one case is not there in the
    // next.
    auto objects = ga::account();
    // The local ad group has to be in the list, so that the refusal comes from a parent that
    // Google does not have yet and not from an unknown one.
    if (c.parent == "local:g")
      objects.push_back(
          ga::object("ad_group", "local:g", ga::kCampaign, Json::object(), Json::object(), ObjectState::New));
    objects.push_back(new_keyword("local:k", c.parent, c.local));
    // The path "@state" selects the object as a whole. Google's side is null because the object
    // does not exist there, and the local side names its state.
    auto r = build_changes(ga::types(), objects, {{pick("local:k", "@state", nullptr, "new")}});
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << refusal_message(r.error());
    ASSERT_EQ(r->size(), 1u);
    const Change& made = r->front();
    EXPECT_EQ(made.op, Op::Create);
    // Until Google gives the object a name, its local name serves as the key, and the resource
    // name stays empty.
    EXPECT_EQ(made.key, "local:k");
    EXPECT_EQ(made.parent, c.parent);
    EXPECT_FALSE(made.resource_name);
    std::string paths;
    for (const auto& f : made.fields) {
      paths += (paths.empty() ? "" : " ") + f.path;
      // A creation has no earlier value, so each field has a null before it.
      EXPECT_TRUE(f.before.is_null());
    }
    EXPECT_EQ(paths, c.fields) << c.name;
    Json identity = Json::array();
    for (const auto& v : *made.identity) identity.push_back(to_json(v));
    EXPECT_EQ(identity.dump(), c.identity) << c.name;
  }
}

TEST(GoogleAdsChangeList, LocationAndOtherKindsOfCreationAndRemoval) {
  auto types = ga::types();
  auto objects = ga::account();
  // A location is identified by its geo target and "negative". The local values leave "negative"
  // out, yet the identity still has it as the second entry.
  objects.push_back(ga::object("campaign_criterion", "local:l", ga::kCampaign, Json::object(),
                               Json{{"location.geo_target_constant", "geoTargetConstants/1023191"}}, ObjectState::New));
  // An ad group can be stored as new but not published as new, so selecting it is refused even
  // though its parent is a campaign Google has.
  objects.push_back(ga::object("ad_group", "local:g", ga::kCampaign, Json::object(), Json::object(), ObjectState::New));
  auto location = build_changes(types, objects, {{pick("local:l", "@state", nullptr, "new")}});
  ASSERT_TRUE(location) << refusal_message(location.error());
  EXPECT_EQ((*location->front().identity)[0].path, "location.geo_target_constant");
  EXPECT_EQ((*location->front().identity)[1].path, "negative");
  auto group = build_changes(types, objects, {{pick("local:g", "@state", nullptr, "new")}});
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error(), Refusal::NotPublishable);
  // The object is new, and the selection expects it to be removed. The state mismatch is reported
  // before the question whether an ad group can be published at all.
  auto wrong_state = build_changes(types, objects, {{pick("local:g", "@state", nullptr, "removed")}});
  ASSERT_FALSE(wrong_state);
  EXPECT_EQ(wrong_state.error(), Refusal::ChangedSince);

  // A fresh account is used so that the new objects above play no part in the removals.
  auto removing = ga::account();
  ga::find(removing, ga::kGroup)->state = ObjectState::Removed;
  auto removed_group = build_changes(types, removing, {{pick(ga::kGroup, "@state", nullptr, "removed")}});
  ASSERT_FALSE(removed_group);
  EXPECT_EQ(removed_group.error(), Refusal::NotPublishable);

  // The ad group goes back to its pulled state, because the next part is about removing the
  // keyword alone under a parent that stays.
  ga::find(removing, ga::kGroup)->state = ObjectState::Pulled;
  // The pointer leads into the vector and is used again further down. Nothing may be added to the
  // list in between, as growing the vector could move its objects.
  auto* keyword = ga::find(removing, ga::kKeyword);
  keyword->state = ObjectState::Removed;
  // Without a stored "negative", the removal's identity has to say false, as it does for a
  // creation.
  keyword->google.get().erase("negative");
  auto removal = build_changes(types, removing, {{pick(ga::kKeyword, "@state", nullptr, "removed")}});
  ASSERT_TRUE(removal) << refusal_message(removal.error());
  // A removal carries the identity but no fields: the keyword's text and match type tell which
  // criterion goes, and there is nothing to set.
  EXPECT_EQ(
      to_json(removal->front()).dump(),
      R"({"key":"customers/1234567890/adGroupCriteria/456~11","op":"remove","resource":"ad_group_criterion",)"
      R"("resourceName":"customers/1234567890/adGroupCriteria/456~11","identity":[{"path":"keyword.text","value":"running shoes"},)"
      R"({"path":"keyword.match_type","value":"PHRASE"},{"path":"negative","value":false}],"fields":[]})");
  // With the match type gone as well, the identity cannot be completed. Unlike "negative" it has
  // no default, so the removal is refused.
  keyword->google.get().erase("keyword.match_type");
  auto no_match = build_changes(types, removing, {{pick(ga::kKeyword, "@state", nullptr, "removed")}});
  ASSERT_FALSE(no_match);
  EXPECT_EQ(no_match.error(), Refusal::ChangedSince);
}

// Covers edits to a value that Google does not let change on an existing criterion. Such an edit
// turns an update of that criterion into a removal and a creation, and the creation must be valid
// in its own right.
TEST(GoogleAdsChangeList, AHeldReplacementPathReplacesTheCriterionWhateverIsSelected) {
  auto types = ga::types();
  auto objects = ga::account();
  edit(objects, ga::kKeyword, "keyword.text", "trail shoes");
  edit(objects, ga::kKeyword, "cpc_bid_micros", 2000000);
  // Publishing only the bid of a keyword whose text is edited replaces the
  // keyword too: Google takes the new text only as a new criterion, which
  // carries the local text, the local bid and Google's other values.
  const char* replaced =
      R"({"cpc_bid_micros":2000000,"keyword.match_type":"PHRASE","keyword.text":"trail shoes","status":"ENABLED"})";
  // The selection names the bid alone, and the edited text is picked up from the stored object.
  auto bid = build_changes(types, objects, {{pick(ga::kKeyword, "cpc_bid_micros", 1000000, 2000000)}});
  ASSERT_TRUE(bid) << refusal_message(bid.error());
  ASSERT_EQ(bid->size(), 2u);
  EXPECT_EQ((*bid)[0].op, Op::Remove);
  EXPECT_EQ((*bid)[0].resource_name, ga::kKeyword);
  EXPECT_EQ((*bid)[1].op, Op::Create);
  // The removal already uses the criterion's name as its key, so the creation adds a suffix to
  // keep the two keys apart.
  EXPECT_EQ((*bid)[1].key, std::string(ga::kKeyword) + "#replacement");
  // Collecting the fields in their given order and comparing the dump checks their order too, not
  // just their values.
  Json bid_fields = Json::object();
  for (const auto& f : (*bid)[1].fields) bid_fields[f.path] = f.after;
  EXPECT_EQ(bid_fields.dump(), replaced);
  ASSERT_TRUE((*bid)[1].identity);
  // The third identity entry is "negative", after text and match type. It is false here and does
  // not appear among the replacement's fields.
  EXPECT_EQ((*(*bid)[1].identity)[2].path, "negative");
  EXPECT_EQ((*(*bid)[1].identity)[2].value, false);

  // Selecting both edited paths gives the same two changes as selecting the bid alone: one
  // replacement for the criterion, not one for each path.
  auto both = build_changes(types, objects,
                            {{pick(ga::kKeyword, "keyword.text", "running shoes", "trail shoes"),
                              pick(ga::kKeyword, "cpc_bid_micros", 1000000, 2000000)}});
  ASSERT_TRUE(both) << refusal_message(both.error());
  ASSERT_EQ(both->size(), 2u);
  const Change& gone = (*both)[0];
  const Change& made = (*both)[1];
  EXPECT_EQ(gone.op, Op::Remove);
  EXPECT_EQ(made.op, Op::Create);
  EXPECT_EQ(made.key, std::string(ga::kKeyword) + "#replacement");
  // The creation names the criterion it stands in for and keeps its ad group as parent, so the
  // link between old and new survives in the list.
  EXPECT_EQ(made.replaces, ga::kKeyword);
  EXPECT_EQ(made.parent, ga::kGroup);
  Json fields = Json::object();
  for (const auto& f : made.fields) fields[f.path] = f.after;
  EXPECT_EQ(fields.dump(), replaced);
  EXPECT_EQ((*made.identity)[2].value, false);

  // The same kind of edit on a campaign keyword, where the local side also changes the status. The
  // replacement would have to carry that status, which a campaign criterion cannot be created
  // with.
  auto campaign_keyword = ga::account();
  campaign_keyword.push_back(ga::object(
      "campaign_criterion", "customers/1234567890/campaignCriteria/1~5", ga::kCampaign,
      Json{{"keyword.text", "cheap"}, {"keyword.match_type", "BROAD"}, {"negative", true}, {"status", "ENABLED"}},
      Json{{"keyword.text", "free"}, {"status", "PAUSED"}}));
  auto status_too = build_changes(types, campaign_keyword,
                                  {{pick("customers/1234567890/campaignCriteria/1~5", "keyword.text", "cheap", "free"),
                                    pick("customers/1234567890/campaignCriteria/1~5", "status", "ENABLED", "PAUSED")}});
  ASSERT_FALSE(status_too);
  EXPECT_EQ(status_too.error(), Refusal::NotPublishable);
  // Its status alone cannot go either: the held text replaces the keyword,
  // and a campaign keyword is created without a status.
  auto status_alone = build_changes(
      types, campaign_keyword, {{pick("customers/1234567890/campaignCriteria/1~5", "status", "ENABLED", "PAUSED")}});
  ASSERT_FALSE(status_alone);
  EXPECT_EQ(status_alone.error(), Refusal::NotPublishable);
}

// The loop writes the local values into the object and builds the selections from the same pairs,
// so the expected values match and a refusal comes from the values themselves.
struct UpdateCase {
  const char* name;
  const char* object;
  std::vector<std::pair<std::string, Json>> local;  // every pair is also selected
  std::optional<Refusal> refusal;
  const char* changes;  // the changes, dumped
};

TEST(GoogleAdsChangeList, UpdateTable) {
  // An ad's fields are stored under the ad group ad with the prefix "ad.", but Google updates the
  // ad as its own resource. One object can thus give two changes: the second drops the prefix, has
  // the ad's name and points back to its owner. Keys inside values turn to lower camel, as
  // final_url to finalUrl, while paths stay as they are. A bid may be cleared with null; a status
  // may not.
  const UpdateCase cases[] = {
      {"campaign status",
       ga::kCampaign,
       {{"status", "PAUSED"}},
       std::nullopt,
       R"([{"key":"customers/1234567890/campaigns/1","op":"update","resource":"campaign","resourceName":"customers/1234567890/campaigns/1","fields":[{"path":"status","before":"ENABLED","after":"PAUSED"}]}])"},
      {"ad and its owner",
       ga::kGroupAd,
       {{"ad.responsive_search_ad.path1", "boots"}, {"status", "PAUSED"}},
       std::nullopt,
       R"([{"key":"customers/1234567890/adGroupAds/456~21","op":"update","resource":"ad_group_ad","resourceName":"customers/1234567890/adGroupAds/456~21","fields":[{"path":"status","before":"ENABLED","after":"PAUSED"}]},)"
       R"({"key":"customers/1234567890/ads/21","op":"update","resource":"ad","resourceName":"customers/1234567890/ads/21","owner":"customers/1234567890/adGroupAds/456~21","fields":[{"path":"responsive_search_ad.path1","before":"shoes","after":"boots"}]}])"},
      {"unspecified pin is no pin",
       ga::kGroupAd,
       {{"ad.responsive_search_ad.headlines", Json::parse(R"([{"text":"A","pinned_field":"UNSPECIFIED"}])")},
        {"status", "PAUSED"}},
       std::nullopt,
       R"([{"key":"customers/1234567890/adGroupAds/456~21","op":"update","resource":"ad_group_ad","resourceName":"customers/1234567890/adGroupAds/456~21","fields":[{"path":"status","before":"ENABLED","after":"PAUSED"}]}])"},
      {"snake keys in lower camel",
       ga::kKeyword,
       {{"final_urls", Json::parse(R"([{"final_url":"x"}])")}},
       std::nullopt,
       R"([{"key":"customers/1234567890/adGroupCriteria/456~11","op":"update","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","fields":[{"path":"final_urls","before":null,"after":[{"finalUrl":"x"}]}]}])"},
      {"clear a bid",
       ga::kKeyword,
       {{"cpc_bid_micros", nullptr}},
       std::nullopt,
       R"([{"key":"customers/1234567890/adGroupCriteria/456~11","op":"update","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","fields":[{"path":"cpc_bid_micros","before":1000000,"after":null}]}])"},
      {"clear status", ga::kCampaign, {{"status", nullptr}}, Refusal::NotPublishable, ""},
      {"empty text", ga::kCampaign, {{"name", ""}}, Refusal::NotPublishable, ""},
      {"empty list", ga::kGroupAd, {{"ad.final_urls", Json::array()}}, Refusal::NotPublishable, ""},
      {"create-only field", ga::kCampaign, {{"advertising_channel_type", "DISPLAY"}}, Refusal::NotPublishable, ""},
      {"field not in the list", ga::kCampaign, {{"bidding", "x"}}, Refusal::NotPublishable, ""},
      {"display path 2 alone",
       ga::kGroupAd,
       {{"ad.responsive_search_ad.path1", nullptr}, {"ad.responsive_search_ad.path2", "x"}},
       Refusal::NotPublishable,
       ""},
  };
  for (const auto& c : cases) {
    auto objects = ga::account();
    std::vector<Selection> selections;
    auto* o = ga::find(objects, c.object);
    for (const auto& [path, value] : c.local) {
      o->local.get()[path] = value;
      // A path Google has no value for is expected as null. For final_urls on the keyword this
      // gives the "before":null in the dump.
      const Json* google = o->google.get().contains(path) ? &o->google.get()[path] : nullptr;
      selections.push_back(pick(c.object, path, google ? *google : Json(), value));
    }
    auto r = build_changes(ga::types(), objects, selections);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << refusal_message(r.error());
    // The whole list is compared as one text, so the order of the changes and of their members
    // counts as well.
    Json out = Json::array();
    for (const auto& change : *r) out.push_back(to_json(change));
    EXPECT_EQ(out.dump(), c.changes) << c.name;
  }
}

// The ad inside an ad group ad is updated under its own resource name. With that name empty there
// is nothing to address the update to, so the edit is refused and no change without a target is
// made.
TEST(GoogleAdsChangeList, AnEmbeddedObjectWithoutGooglesNameHasChanged) {
  auto objects = ga::account();
  auto* ad = ga::find(objects, ga::kGroupAd);
  ad->google.get()["ad.resource_name"] = "";
  ad->local.get()["ad.responsive_search_ad.path1"] = "boots";
  auto r =
      build_changes(ga::types(), objects, {{pick(ga::kGroupAd, "ad.responsive_search_ad.path1", "shoes", "boots")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Refusal::ChangedSince);
}

// The selections are given in an order unlike the expected one, so the result shows the sorting
// and not the input order: removals first, then creations, then updates.
TEST(GoogleAdsChangeList, PublishingOrder) {
  auto objects = ga::account();
  // The numbers 510 and 59 are chosen because names sort as text: "510" comes before "59", since 1
  // sorts before 9 at the second digit. By number it would be the other way round.
  objects.push_back(ga::object("ad_group", "customers/1234567890/adGroups/510", ga::kCampaign,
                               Json{{"name", "Ten"}, {"status", "ENABLED"}}, Json{{"name", "10"}}));
  objects.push_back(ga::object("ad_group", "customers/1234567890/adGroups/59", ga::kCampaign,
                               Json{{"name", "Nine"}, {"status", "ENABLED"}}, Json{{"name", "9"}}));
  // This group has no edits and is not selected. It is there as the parent of the keyword that is
  // removed next.
  objects.push_back(ga::object("ad_group", "customers/1234567890/adGroups/8", ga::kCampaign,
                               Json{{"name", "Eight"}, {"status", "ENABLED"}}));
  objects.push_back(
      ga::object("ad_group_criterion", "customers/1234567890/adGroupCriteria/8~1", "customers/1234567890/adGroups/8",
                 Json{{"keyword.text", "old"}, {"keyword.match_type", "EXACT"}}, Json::object(), ObjectState::Removed));
  objects.push_back(new_keyword("local:k", ga::kGroup, Json{{"keyword.text", "new"}, {"keyword.match_type", "EXACT"}}));
  // The location is selected after the new keyword but has to come out before it: criteria of a
  // campaign are created ahead of criteria of an ad group.
  objects.push_back(ga::object("campaign_criterion", "local:l", ga::kCampaign, Json::object(),
                               Json{{"location.geo_target_constant", "geoTargetConstants/1"}}, ObjectState::New));
  // The campaign's update comes ahead of those of its ad groups, so parents are updated before
  // what is under them.
  edit(objects, ga::kCampaign, "name", "Boots");
  auto r = build_changes(
      ga::types(), objects,
      {{pick(ga::kCampaign, "name", "Shoes", "Boots"), pick("customers/1234567890/adGroups/59", "name", "Nine", "9"),
        pick("customers/1234567890/adGroups/510", "name", "Ten", "10"), pick("local:k", "@state", nullptr, "new"),
        pick("local:l", "@state", nullptr, "new"),
        pick("customers/1234567890/adGroupCriteria/8~1", "@state", nullptr, "removed")}});
  ASSERT_TRUE(r) << refusal_message(r.error());
  // Each entry joins the operation and the key, so one comparison covers the kind, the target and
  // the position of each change.
  std::vector<std::string> keys;
  for (const auto& c : *r) keys.push_back(std::string(op_name(c.op)) + " " + c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"remove customers/1234567890/adGroupCriteria/8~1", "create local:l",
                                            "create local:k", "update customers/1234567890/campaigns/1",
                                            "update customers/1234567890/adGroups/510",
                                            "update customers/1234567890/adGroups/59"}));
  // The last part of the rank is the name that breaks ties. A change without a resource name falls
  // back to its key there, so it still has a defined place.
  Change no_name{.key = "a", .op = Op::Update, .resource = "campaign"};
  EXPECT_EQ(std::get<2>(resource_rank(no_name)), "a");
  // The middle part of the rank depends on the operation as well as the resource: "label" ranks 6
  // when removed and 7 when created.
  EXPECT_EQ(std::get<1>(resource_rank(Change{.key = "x", .op = Op::Remove, .resource = "label"})), 6);
  EXPECT_EQ(std::get<1>(resource_rank(Change{.key = "x", .op = Op::Create, .resource = "label"})), 7);
}

}  // namespace
}  // namespace tarvo_engine::google_ads_publish
