// A confirmed Google Ads batch written back into the mirror and its edit
// history, the replays of confirmed batches on object maps, and the publish
// batch rows with their durable claim and finish.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_publish/json_text.hpp"
#include "engine/google_ads_publish/store.hpp"
#include "engine/google_ads_publish/write_back.hpp"
#include "sqlite/sqlite.hpp"
#include "support/control_fixture.hpp"
#include "support/google_ads_account.hpp"

namespace tarvo_engine::google_ads_publish {
namespace {

namespace ga = test::google_ads;
constexpr const char* kNew = "customers/1234567890/adGroupCriteria/456~900";

// A validated batch "b1" raising the keyword's bid from 1 to 2 (millions of
// micros), with no operations and proof "p".
ChangeBatch bid_batch() {
  ChangeBatch batch{.id = "b1",
                    .customer_id = "1234567890",
                    .account_name = "G",
                    .api_version = "v23",
                    .selections = {{ga::kKeyword, "cpc_bid_micros", {"1000000", "2000000"}}},
                    .operations = Json::array(),
                    .proof = "p"};
  batch.changes.push_back({Change{.key = ga::kKeyword,
                                  .op = Op::Update,
                                  .resource = "ad_group_criterion",
                                  .resource_name = ga::kKeyword,
                                  .fields = {{"cpc_bid_micros", "1000000", "2000000"}}},
                           Json::parse(R"({"cpc_bid_micros":"1000000"})"), std::nullopt, std::nullopt});
  return batch;
}

class GoogleAdsWriteBack : public control::test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('g', 'G', 'google_ads', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), ('h', 'H', 'google_ads', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z')");
    for (const auto& o : ga::account()) row(o.resource, o.resource_name, o.parent, o.google.get().dump());
    auto types = ga::types();
    control::ControlDb::Hold hold(db());
    ASSERT_TRUE(control::google_ads::save_types(hold.connection(), types, "2026-01-01T00:00:00Z"));
  }
  static std::string quoted(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "NULL"; }
  void row(const std::string& resource, const std::string& name, const std::optional<std::string>& parent,
           const std::string& google, const std::string& local = "{}", const std::string& state = "pulled") {
    exec(
        "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, pulled_at, local, "
        "state) VALUES ('g', '" +
        resource + "', '" + name + "', " + quoted(parent) + ", '" + google + "', '2026-01-01T00:00:00Z', '" + local +
        "', '" + state + "')");
  }
  std::int64_t change_set() {
    exec("INSERT INTO google_ads_change_sets (source_id, created_at) VALUES ('g', '2026-01-02T00:00:00Z')");
    return count("SELECT max(id) FROM google_ads_change_sets");
  }
  void operation(std::int64_t set, int position, const std::string& name, const std::string& path,
                 const std::string& after) {
    exec("INSERT INTO google_ads_operations (change_set_id, position, resource_name, path, after) VALUES (" +
         std::to_string(set) + ", " + std::to_string(position) + ", '" + name + "', '" + path + "', '" + after + "')");
  }
  Object load(const std::string& name) {
    control::ControlDb::Hold hold(db());
    auto o = control::google_ads::object(hold.connection(), "g", name);
    EXPECT_TRUE(o && *o) << name;
    return o && *o ? **o : Object{};
  }
  std::expected<void, errs::Error> write(const ChangeBatch& batch) {
    control::ControlDb::Hold hold(db());
    return write_back_published(hold.connection(), "g", batch, ga::types());
  }  // Three confirmed updates with Google's read-back: the ad group ad paused,
  // its embedded ad's first path "boots" and the keyword's bid doubled.
  static VerifiedChange group_ad_paused() {
    return {.change = Change{.key = ga::kGroupAd,
                             .op = Op::Update,
                             .resource = "ad_group_ad",
                             .resource_name = ga::kGroupAd,
                             .fields = {{"status", "ENABLED", "PAUSED"}}},
            .observed = Json{{"status", "PAUSED"}}};
  }
  static VerifiedChange ad_path_boots() {
    return {.change = Change{.key = ga::kAd,
                             .op = Op::Update,
                             .resource = "ad",
                             .resource_name = ga::kAd,
                             .owner = ga::kGroupAd,
                             .fields = {{"responsive_search_ad.path1", "shoes", "boots"}}},
            .observed = Json{{"responsive_search_ad.path1", "boots"}}};
  }
  static VerifiedChange keyword_bid_doubled() {
    return {.change = Change{.key = ga::kKeyword,
                             .op = Op::Update,
                             .resource = "ad_group_criterion",
                             .resource_name = ga::kKeyword,
                             .fields = {{"cpc_bid_micros", 1000000, 2000000}}},
            .observed = Json{{"cpc_bid_micros", 2000000}}};
  }
};

VerifiedChange created_keyword() {
  return VerifiedChange{
      .change = Change{.key = "local:k",
                       .op = Op::Create,
                       .resource = "ad_group_criterion",
                       .parent = ga::kGroup,
                       .identity =
                           std::vector<IdentityValue>{
                               {"keyword.text", "trail"}, {"keyword.match_type", "EXACT"}, {"negative", false}},
                       .fields = {{"keyword.match_type", nullptr, "EXACT"}, {"keyword.text", nullptr, "trail"}}},
      .new_resource_name = kNew,
      .observed = Json{{"keyword.match_type", "EXACT"}, {"keyword.text", "trail"}}};
}

TEST_F(GoogleAdsWriteBack, ACreatedKeywordTakesGooglesNameAndItsChildrenFollow) {
  const std::string state_new =
      R"({"state":"new","resource":"ad_group_criterion","parent":")" + std::string(ga::kGroup) + R"("})";
  row("ad_group_criterion", "local:k", ga::kGroup, "{}", R"({"keyword.text":"trail","keyword.match_type":"EXACT"})",
      "new");
  row("label", "local:child", std::string("local:k"), "{}", "{}", "new");
  auto set = change_set();
  operation(set, 0, "local:k", "@state", state_new);
  operation(set, 1, "local:k", "keyword.text", R"("trail")");
  operation(set, 2, "local:k", "keyword.match_type", R"("EXACT")");
  operation(set, 3, "local:child", "@state", R"({"state":"new","resource":"label","parent":"local:k"})");

  ChangeBatch batch{.changes = {created_keyword()}};
  ASSERT_TRUE(write(batch));
  Object made = load(kNew);
  EXPECT_EQ(made.state, ga::ObjectState::Pulled);
  EXPECT_EQ(
      made.google.get().dump(),
      R"({"resource_name":"customers/1234567890/adGroupCriteria/456~900","ad_group":"customers/1234567890/adGroups/456",)"
      R"("keyword.match_type":"EXACT","keyword.text":"trail"})");
  EXPECT_EQ(made.local.get().dump(), "{}");
  EXPECT_EQ(load("local:child").parent, kNew);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_objects WHERE resource_name = 'local:k'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_operations WHERE resource_name IN ('local:k', '" +
                  std::string(kNew) + "')"),
            0);
  EXPECT_EQ(text("SELECT json_extract(after, '$.parent') FROM google_ads_operations WHERE resource_name = "
                 "'local:child'"),
            kNew);

  ChangeBatch none{.changes = {created_keyword()}};
  none.changes[0].new_resource_name.reset();
  EXPECT_EQ(write(none).error().message(), "Google named no new criterion.");
}

TEST_F(GoogleAdsWriteBack, AReplacedKeywordKeepsItsRowAndOtherEdits) {
  exec(std::string("UPDATE google_ads_objects SET local = '{\"keyword.text\":\"trail\",\"status\":\"PAUSED\"}' WHERE "
                   "resource_name = '") +
       ga::kKeyword + "'");
  auto set = change_set();
  operation(set, 0, ga::kKeyword, "keyword.text", R"("trail")");
  operation(set, 1, ga::kKeyword, "status", R"("PAUSED")");
  VerifiedChange removal{.change = Change{.key = ga::kKeyword,
                                          .op = Op::Remove,
                                          .resource = "ad_group_criterion",
                                          .resource_name = ga::kKeyword,
                                          .fields = {}}};
  VerifiedChange creation = created_keyword();
  creation.change.key = std::string(ga::kKeyword) + "#replacement";
  creation.change.replaces = ga::kKeyword;
  creation.change.fields = {{"keyword.match_type", nullptr, "PHRASE"}, {"keyword.text", nullptr, "trail"}};
  creation.observed = Json{{"keyword.match_type", "PHRASE"}, {"keyword.text", "trail"}};
  ASSERT_TRUE(write(ChangeBatch{.changes = {removal, creation}}));
  EXPECT_EQ(count(std::string("SELECT count(*) FROM google_ads_objects WHERE resource_name = '") + ga::kKeyword + "'"),
            0);
  Object renamed = load(kNew);
  EXPECT_EQ(renamed.local.get().dump(), R"({"status":"PAUSED"})");
  EXPECT_EQ(renamed.google.get()["keyword.text"], "trail");
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_operations WHERE resource_name = '" + std::string(kNew) +
                  "' AND path = 'status'"),
            1);
}

TEST_F(GoogleAdsWriteBack, ALaterLocalEditStaysUndoable) {
  exec(std::string("UPDATE google_ads_objects SET local = '{\"final_urls\":[\"https://b.example/\"]}' WHERE "
                   "resource_name = '") +
       ga::kKeyword + "'");
  auto first = change_set();
  operation(first, 0, ga::kKeyword, "final_urls", R"(["https://a.example/"])");
  auto second = change_set();
  operation(second, 0, ga::kKeyword, "final_urls", R"(["https://b.example/"])");
  VerifiedChange update{
      .change = Change{.key = ga::kKeyword,
                       .op = Op::Update,
                       .resource = "ad_group_criterion",
                       .resource_name = ga::kKeyword,
                       .fields = {{"final_urls", nullptr, Json::array({"https://a.example/"})},
                                  {"cpc_bid_micros", 1000000, 3000000}}},
      .observed = Json{{"final_urls", Json::array({"https://a.example/"})}, {"cpc_bid_micros", nullptr}}};
  VerifiedChange elsewhere{.change = Change{.key = "customers/1234567890/campaigns/99",
                                            .op = Op::Update,
                                            .resource = "campaign",
                                            .resource_name = "customers/1234567890/campaigns/99",
                                            .fields = {{"name", "a", "b"}}}};
  ASSERT_TRUE(write(ChangeBatch{.changes = {update, elsewhere}}));
  Object o = load(ga::kKeyword);
  EXPECT_EQ(o.google.get()["final_urls"], Json::array({"https://a.example/"}));
  EXPECT_EQ(o.google.get()["cpc_bid_micros"], 3000000) << "a null read-back takes the change's value";
  EXPECT_EQ(o.local.get().dump(), R"({"final_urls":["https://b.example/"]})");
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_change_sets WHERE id = " + std::to_string(first)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_operations WHERE change_set_id = " + std::to_string(second)), 1);
}

TEST_F(GoogleAdsWriteBack, UpdatesOfOneOwnerEachSeeTheOneBefore) {
  exec(std::string("UPDATE google_ads_objects SET local = "
                   "'{\"status\":\"PAUSED\",\"ad.responsive_search_ad.path1\":\"boots\"}' WHERE resource_name = '") +
       ga::kGroupAd + "'");
  const VerifiedChange group_ad = group_ad_paused();
  const VerifiedChange ad = ad_path_boots();
  VerifiedChange gone{.change = Change{.key = "customers/1234567890/adGroupCriteria/456~77",
                                       .op = Op::Update,
                                       .resource = "ad_group_criterion",
                                       .resource_name = "customers/1234567890/adGroupCriteria/456~77",
                                       .fields = {{"status", "ENABLED", "PAUSED"}}}};
  const VerifiedChange bid = keyword_bid_doubled();
  ASSERT_TRUE(write(ChangeBatch{.changes = {group_ad, gone, ad, bid}}));
  Object o = load(ga::kGroupAd);
  EXPECT_EQ(o.google.get()["status"], "PAUSED");
  EXPECT_EQ(o.google.get()["ad.responsive_search_ad.path1"], "boots");
  EXPECT_EQ(o.local.get().dump(), "{}");
  EXPECT_EQ(load(ga::kKeyword).google.get()["cpc_bid_micros"], 2000000);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_objects WHERE resource_name LIKE '%456~77'"), 0)
      << "an update of an object no longer stored writes nothing";
}

// An update's write-back writes Google's values and what is left of the
// local edits over the row and leaves every other column as stored, the
// state included, whichever it is.
TEST_F(GoogleAdsWriteBack, AnUpdateKeepsEveryOtherColumnOfItsRow) {
  struct Case {
    std::string state;
    std::string local;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"pulled", R"({"cpc_bid_micros":2000000})", R"(pulled {} 2000000 ad_group_criterion 0)"},
      {"pulled", R"({"cpc_bid_micros":2000000,"status":"PAUSED"})",
       R"(pulled {"status":"PAUSED"} 2000000 ad_group_criterion 0)"},
      {"removed", R"({"cpc_bid_micros":2000000})", R"(removed {} 2000000 ad_group_criterion 0)"},
      {"new", R"({"cpc_bid_micros":3000000})", R"(new {"cpc_bid_micros":3000000} 2000000 ad_group_criterion 0)"},
  };
  const std::string kept =
      "SELECT state || ' ' || local || ' ' || json_extract(google, '$.cpc_bid_micros') || ' ' || resource || ' ' || "
      "removed_in_google FROM google_ads_objects WHERE resource_name = '" +
      std::string(ga::kKeyword) + "'";
  const std::string others =
      "SELECT group_concat(resource_name || state || local || google || pulled_at, '|') FROM "
      "(SELECT * FROM google_ads_objects WHERE resource_name != '" +
      std::string(ga::kKeyword) + "' ORDER BY resource_name)";
  for (const auto& c : cases) {
    exec("UPDATE google_ads_objects SET google = json_set(google, '$.cpc_bid_micros', 1000000), local = '" + c.local +
         "', state = '" + c.state + "' WHERE resource_name = '" + ga::kKeyword + "'");
    const auto before = text(others);
    const auto pulled_at = text("SELECT pulled_at || parent FROM google_ads_objects WHERE resource_name = '" +
                                std::string(ga::kKeyword) + "'");
    ASSERT_TRUE(write(ChangeBatch{.changes = {keyword_bid_doubled()}})) << c.state << " " << c.local;
    EXPECT_EQ(text(kept), c.row) << c.state << " " << c.local;
    EXPECT_EQ(text("SELECT pulled_at || parent FROM google_ads_objects WHERE resource_name = '" +
                   std::string(ga::kKeyword) + "'"),
              pulled_at);
    EXPECT_EQ(text(others), before) << "no other row is written";
  }
}

// Every stored row and operation after a batch of each kind: a removal, a
// creation, then updates (one owner twice, an embedded one, a later local
// edit kept, a value needing escapes, an object no longer stored).
TEST_F(GoogleAdsWriteBack, ABatchOfEveryKindLeavesEachRowAndOperationAsWritten) {
  row("ad_group_criterion", "local:k", ga::kGroup, "{}", R"({"keyword.text":"trail","keyword.match_type":"EXACT"})",
      "new");
  exec(std::string("UPDATE google_ads_objects SET local = '{\"cpc_bid_micros\":4000000,\"status\":\"PAUSED\"}' "
                   "WHERE resource_name = '") +
       ga::kKeyword + "'");
  exec(std::string("UPDATE google_ads_objects SET local = '{\"ad.responsive_search_ad.path1\":\"boots\"}' WHERE "
                   "resource_name = '") +
       ga::kGroupAd + "'");
  auto set = change_set();
  operation(set, 0, ga::kKeyword, "cpc_bid_micros", "2000000");
  operation(set, 1, ga::kGroupAd, "ad.responsive_search_ad.path1", R"("boots")");
  auto later = change_set();
  operation(later, 0, ga::kKeyword, "cpc_bid_micros", "4000000");
  operation(later, 1, ga::kKeyword, "status", R"("PAUSED")");
  const Json name = "Schuhe \"L\u00e4ufer\"\n\\ \t\u0001";
  VerifiedChange removal{.change = Change{.key = ga::kLocation,
                                          .op = Op::Remove,
                                          .resource = "campaign_criterion",
                                          .resource_name = ga::kLocation,
                                          .fields = {}}};
  const VerifiedChange group_ad = group_ad_paused();
  const VerifiedChange ad = ad_path_boots();
  const VerifiedChange bid = keyword_bid_doubled();
  VerifiedChange renamed{.change = Change{.key = ga::kCampaign,
                                          .op = Op::Update,
                                          .resource = "campaign",
                                          .resource_name = ga::kCampaign,
                                          .fields = {{"name", "Shoes", name}}}};
  VerifiedChange gone{.change = Change{.key = "customers/1234567890/adGroupCriteria/456~77",
                                       .op = Op::Update,
                                       .resource = "ad_group_criterion",
                                       .resource_name = "customers/1234567890/adGroupCriteria/456~77",
                                       .fields = {{"status", "ENABLED", "PAUSED"}}}};
  ASSERT_TRUE(write(ChangeBatch{.changes = {removal, created_keyword(), renamed, group_ad, gone, ad, bid}}));
  EXPECT_EQ(
      text("SELECT group_concat(resource_name || ' ' || coalesce(parent, '-') || ' ' || google || ' ' || local "
           "|| ' ' || state, char(10)) FROM (SELECT * FROM google_ads_objects ORDER BY resource_name)"),
      R"pin(customers/1234567890/adGroupAds/456~21 customers/1234567890/adGroups/456 {"status":"PAUSED","ad.resource_name":"customers/1234567890/ads/21","ad.responsive_search_ad.path1":"boots","ad.responsive_search_ad.headlines":[{"text":"A"}],"ad.final_urls":["https://shop.example/"]} {} pulled
customers/1234567890/adGroupCriteria/456~11 customers/1234567890/adGroups/456 {"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false,"status":"ENABLED","cpc_bid_micros":2000000} {"cpc_bid_micros":4000000,"status":"PAUSED"} pulled
customers/1234567890/adGroupCriteria/456~900 customers/1234567890/adGroups/456 {"resource_name":"customers/1234567890/adGroupCriteria/456~900","ad_group":"customers/1234567890/adGroups/456","keyword.match_type":"EXACT","keyword.text":"trail"} {} pulled
customers/1234567890/adGroups/456 customers/1234567890/campaigns/1 {"name":"Running","status":"ENABLED"} {} pulled
customers/1234567890/adGroups/9 customers/1234567890/campaigns/2 {"name":"Banner group","status":"ENABLED"} {} pulled
customers/1234567890/campaignBudgets/7 - {"amount_micros":5000000} {} pulled
customers/1234567890/campaigns/1 - {"name":"Schuhe \"Läufer\"\n\\ \t\u0001","status":"ENABLED","advertising_channel_type":"SEARCH","campaign_budget":"customers/1234567890/campaignBudgets/7"} {} pulled
customers/1234567890/campaigns/2 - {"name":"Banners","status":"ENABLED","advertising_channel_type":"DISPLAY"} {} pulled)pin");
  EXPECT_EQ(text("SELECT group_concat(change_set_id || ' ' || position || ' ' || resource_name || ' ' || path || ' ' "
                 "|| after, char(10)) FROM (SELECT * FROM google_ads_operations ORDER BY change_set_id, position)"),
            R"pin(2 0 customers/1234567890/adGroupCriteria/456~11 cpc_bid_micros 4000000
2 1 customers/1234567890/adGroupCriteria/456~11 status "PAUSED")pin");
}

// A write-back that fails part way leaves the mirror and its history as
// they were; the batch is still recorded as confirmed, with the sentence
// that asks for a pull.
TEST_F(GoogleAdsWriteBack, AWriteBackFailingPartWayLeavesTheMirrorAsItWas) {
  exec(std::string("UPDATE google_ads_objects SET local = '{\"cpc_bid_micros\":2000000}' WHERE resource_name = '") +
       ga::kKeyword + "'");
  auto set = change_set();
  operation(set, 0, ga::kKeyword, "cpc_bid_micros", "2000000");
  const auto mirror = [&] {
    return text(
        "SELECT group_concat(resource_name || ' ' || google || ' ' || local || ' ' || state, char(10)) FROM "
        "(SELECT * FROM google_ads_objects ORDER BY resource_name)");
  };
  const auto history = [&] {
    return text("SELECT count(*) || ' ' || group_concat(resource_name || ' ' || path) FROM google_ads_operations");
  };
  const auto before = mirror();
  const auto operations = history();
  exec(std::string("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON google_ads_objects WHEN new.resource_name = '") +
       ga::kCampaign + "' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  ChangeBatch batch{.id = "b1",
                    .customer_id = "1234567890",
                    .account_name = "G",
                    .api_version = ga::types().api_version,
                    .changes = {VerifiedChange{.change = Change{.key = ga::kKeyword,
                                                                .op = Op::Update,
                                                                .resource = "ad_group_criterion",
                                                                .resource_name = ga::kKeyword,
                                                                .fields = {{"cpc_bid_micros", 1000000, 2000000}}},
                                               .observed = Json{{"cpc_bid_micros", 2000000}}},
                                VerifiedChange{.change = Change{.key = ga::kCampaign,
                                                                .op = Op::Update,
                                                                .resource = "campaign",
                                                                .resource_name = ga::kCampaign,
                                                                .fields = {{"name", "Shoes", "Boots"}}}}},
                    .operations = Json::array(),
                    .proof = "p"};
  ASSERT_TRUE(save_validation(db(), "g", batch));
  ASSERT_TRUE(*claim(db(), "g", "b1", 1'000'000));
  auto shown = finish(db(), "g", batch, State::Confirmed, std::nullopt, 2'000'000);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(*shown);
  EXPECT_TRUE(shown->value().starts_with("Google saved these changes, but qel could not update its copy: ")) << **shown;
  EXPECT_NE(shown->value().find("the disk is full"), std::string::npos) << **shown;
  EXPECT_TRUE(shown->value().ends_with(" Pull from Google to see the current values.")) << **shown;
  EXPECT_EQ(mirror(), before);
  EXPECT_EQ(history(), operations);
  EXPECT_EQ(text("SELECT state || ' ' || confirmed_at_us FROM google_ads_publish_batches WHERE id = 'b1'"),
            "confirmed 2000000");
  EXPECT_EQ(text("SELECT json_extract(payload, '$.changes[0].observed.cpc_bid_micros') FROM "
                 "google_ads_publish_payloads WHERE batch_id = 'b1'"),
            "2000000");
}

TEST_F(GoogleAdsWriteBack, ARemovalOfAnObjectNoLongerStoredStillClearsItsOperations) {
  auto set = change_set();
  operation(set, 0, "customers/1234567890/adGroupCriteria/456~77", "status", R"("PAUSED")");
  VerifiedChange removal{.change = Change{.key = "customers/1234567890/adGroupCriteria/456~77",
                                          .op = Op::Remove,
                                          .resource = "ad_group_criterion",
                                          .resource_name = "customers/1234567890/adGroupCriteria/456~77",
                                          .fields = {}}};
  ASSERT_TRUE(write(ChangeBatch{.changes = {removal}}));
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_change_sets"), 0);
}

TEST(GoogleAdsReplay, ConfirmedBatchesOnObjectMaps) {
  auto types = ga::types();
  ObjectMap fetched;
  for (auto& o : ga::account()) fetched.emplace(o.resource_name, o);
  ObjectMap seed = fetched;
  VerifiedChange removal{.change = Change{.key = ga::kKeyword,
                                          .op = Op::Remove,
                                          .resource = "ad_group_criterion",
                                          .resource_name = ga::kKeyword,
                                          .fields = {}}};
  VerifiedChange creation = created_keyword();
  VerifiedChange ad{.change = Change{.key = ga::kAd,
                                     .op = Op::Update,
                                     .resource = "ad",
                                     .resource_name = ga::kAd,
                                     .owner = ga::kGroupAd,
                                     .fields = {{"responsive_search_ad.path1", "shoes", "boots"}}}};
  ChangeBatch batch{.changes = {removal, creation, ad}};
  replay_confirmed_batch(types, fetched, seed, batch);
  EXPECT_FALSE(fetched.contains(ga::kKeyword));
  ASSERT_TRUE(fetched.contains(kNew));
  EXPECT_EQ(fetched.at(kNew).google.get()["ad_group"], ga::kGroup);
  EXPECT_EQ(fetched.at(ga::kGroupAd).google.get()["ad.responsive_search_ad.path1"], "boots");

  ObjectMap once;
  for (auto& o : ga::account()) once.emplace(o.resource_name, o);
  replay_confirmed_updates(types, once, batch);
  ObjectMap twice = once;
  replay_confirmed_updates(types, twice, batch);
  ASSERT_EQ(once.size(), twice.size());
  for (const auto& [name, o] : once) EXPECT_EQ(o, twice.at(name)) << name;
  EXPECT_TRUE(once.contains(ga::kKeyword)) << "updates alone remove nothing";

  ObjectMap same_name;
  for (auto& o : ga::account()) same_name.emplace(o.resource_name, o);
  VerifiedChange reused = created_keyword();
  reused.new_resource_name = ga::kKeyword;
  replay_confirmed_batch(types, same_name, seed, ChangeBatch{.changes = {removal, reused}});
  ASSERT_TRUE(same_name.contains(ga::kKeyword));
  EXPECT_EQ(same_name.at(ga::kKeyword).google.get()["keyword.text"], "trail");
  EXPECT_EQ(same_name.at(ga::kKeyword).google.get()["status"], "ENABLED");
}

TEST_F(GoogleAdsWriteBack, TheChangeListReadsOnlyWhatItNeeds) {
  auto names = [](const std::vector<Object>& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(o.resource_name);
    return out;
  };
  auto keyword = objects_for(db(), "g", {{ga::kKeyword, "cpc_bid_micros", {}}, {"customers/1234567890/x/1", "a", {}}});
  ASSERT_TRUE(keyword) << keyword.error().chain();
  EXPECT_EQ(names(*keyword), (std::vector<std::string>{ga::kKeyword, ga::kGroup, ga::kCampaign}));
  auto budget = objects_for(db(), "g", {{ga::kBudget, "amount_micros", {}}});
  ASSERT_TRUE(budget);
  EXPECT_EQ(names(*budget), (std::vector<std::string>{ga::kBudget, ga::kCampaign, ga::kDisplay}));
}

TEST_F(GoogleAdsWriteBack, BatchRowsClaimAndFinish) {
  ChangeBatch first{.id = "b1",
                    .customer_id = "1234567890",
                    .account_name = "G",
                    .api_version = "v23",
                    .operations = Json::array(),
                    .proof = "p"};
  ChangeBatch second = first;
  second.id = "b2";
  ASSERT_TRUE(save_validation(db(), "g", first));
  ASSERT_TRUE(save_validation(db(), "g", second));
  EXPECT_FALSE(save_validation(db(), "g", first)) << "the id is the primary key";
  auto newest = publication(db(), "g", std::nullopt);
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->batch.id, "b2");
  EXPECT_FALSE(*publication(db(), "h", std::string("b1")));

  EXPECT_TRUE(*claim(db(), "g", "b1", 1'000'000));
  EXPECT_FALSE(*claim(db(), "g", "b1", 2'000'000)) << "already dispatching";
  EXPECT_FALSE(*claim(db(), "g", "b2", 2'000'000)) << "another batch is on its way";
  EXPECT_FALSE(*claim(db(), "h", "b2", 2'000'000)) << "another source's batch";
  EXPECT_TRUE(*in_flight(db(), "g"));
  auto uncertain = publication(db(), "g", std::nullopt);
  EXPECT_EQ((*uncertain)->batch.id, "b1");
  EXPECT_EQ((*uncertain)->state, State::Dispatching);
  EXPECT_EQ((*uncertain)->dispatched_at_us, 1'000'000);

  auto shown = finish(db(), "g", first, State::Unknown, std::string("lost"), 3'000'000);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "lost");
  EXPECT_EQ(text("SELECT confirmed_at_us FROM google_ads_publish_batches WHERE id = 'b1'"), std::nullopt);
  first.api_version = "v99";
  shown = finish(db(), "g", first, State::Confirmed, std::nullopt, 4'000'000);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown,
            "Google saved these changes, but qel could not update its copy: its list of Google Ads fields is "
            "missing. Pull from Google to see the current values.");
  EXPECT_EQ(text("SELECT state || ' ' || confirmed_at_us FROM google_ads_publish_batches WHERE id = 'b1'"),
            "confirmed 4000000");
  EXPECT_FALSE(*in_flight(db(), "g"));
  exec("UPDATE google_ads_publish_batches SET state = 'unknown' WHERE id = 'b2'");
  exec("PRAGMA ignore_check_constraints = ON");
  exec("UPDATE google_ads_publish_batches SET state = 'Confirmed' WHERE id = 'b1'");
  auto bad = publication(db(), "g", std::string("b1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unexpected Google Ads publish state");

  // The current batch must read for the uncertain-batch check, as it must for
  // a publication read: a damaged payload is a failure, not a pass.
  exec("UPDATE google_ads_publish_batches SET state = 'confirmed' WHERE id = 'b1'");
  exec("UPDATE google_ads_publish_batches SET state = 'validated' WHERE id = 'b2'");
  EXPECT_FALSE(*in_flight(db(), "g"));
  exec("UPDATE google_ads_publish_payloads SET payload = '{\"id\":' WHERE batch_id = 'b2'");
  EXPECT_FALSE(publication(db(), "g", std::nullopt));
  EXPECT_FALSE(in_flight(db(), "g"));
  exec("UPDATE google_ads_publish_batches SET state = 'unknown' WHERE id = 'b1'");
  auto uncertain_current = in_flight(db(), "g");
  ASSERT_TRUE(uncertain_current) << "the uncertain b1 is current; the damaged b2 is not read";
  EXPECT_TRUE(*uncertain_current);
}

TEST_F(GoogleAdsWriteBack, AStoredBatchReadsBackAsWrittenAndAChangedPayloadIsReadAnew) {
  ChangeBatch batch = bid_batch();
  batch.currency = "EUR";
  batch.operations = Json::parse(R"([{"adGroupCriterionOperation":{"update":{}}}])");
  ASSERT_TRUE(save_validation(db(), "g", batch));
  const auto payload = text("SELECT payload FROM google_ads_publish_payloads WHERE batch_id = 'b1'");
  ASSERT_TRUE(payload);
  auto read = publication(db(), "g", std::string("b1"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(to_json((*read)->batch).dump(), *payload);
  auto again = read_batch(*payload);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_json((*read)->batch).dump(), to_json(*again).dump());
  // The row is what counts: a payload changed in the database is read as it now stands.
  exec("UPDATE google_ads_publish_payloads SET payload = json_set(payload, '$.proof', 'q') WHERE batch_id = 'b1'");
  read = publication(db(), "g", std::string("b1"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->batch.proof, "q");
  EXPECT_EQ((*read)->batch.currency, "EUR");
  exec("UPDATE google_ads_publish_payloads SET payload = '{}' WHERE batch_id = 'b1'");
  read = publication(db(), "g", std::string("b1"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), read_batch("{}").error().detail());
}

TEST_F(GoogleAdsWriteBack, AFinishedBatchReadsBackAsWrittenAndAChangedPayloadIsReadAnew) {
  ChangeBatch batch = bid_batch();
  ASSERT_TRUE(save_validation(db(), "g", batch));
  ASSERT_TRUE(*claim(db(), "g", "b1", 1'000'000));
  batch.changes[0].observed = Json::parse(R"({"cpc_bid_micros":2000000.0})");
  ASSERT_TRUE(finish(db(), "g", batch, State::Unknown, std::string("lost"), 2'000'000));
  const auto payload = text("SELECT payload FROM google_ads_publish_payloads WHERE batch_id = 'b1'");
  ASSERT_TRUE(payload);
  auto read = publication(db(), "g", std::nullopt);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(to_json((*read)->batch).dump(), *payload);
  EXPECT_EQ(to_json((*read)->batch).dump(), to_json(*read_batch(*payload)).dump());
  EXPECT_EQ((*read)->built_from, nullptr) << "only a validation knows what it was built from";
  EXPECT_TRUE(*in_flight(db(), "g"));
  exec("UPDATE google_ads_publish_payloads SET payload = '{\"id\":' WHERE batch_id = 'b1'");
  EXPECT_FALSE(publication(db(), "g", std::nullopt));
  EXPECT_FALSE(in_flight(db(), "g"));
}

// A save or a finish asked for what it replaces among the kept entries hands
// that entry over instead of freeing it; what is stored and read back is the
// same either way.
TEST_F(GoogleAdsWriteBack, WhatASaveOrAFinishReplacesIsHandedToTheCallerThatAsks) {
  ChangeBatch first = bid_batch();
  ChangeBatch second = first;
  second.id = "b2";
  // Whatever an earlier save of this process left kept is freed here.
  ASSERT_TRUE(save_validation(db(), "g", first));
  Released released;
  ASSERT_TRUE(save_validation(db(), "g", std::make_shared<const ChangeBatch>(second), std::nullopt, &released));
  EXPECT_EQ(released.size(), 1u) << "the first batch's entry";
  for (const auto& id : {"b1", "b2"}) {
    auto read = publication(db(), "g", std::string(id));
    ASSERT_TRUE(read && *read) << id;
    EXPECT_EQ(to_json((*read)->batch).dump(),
              text(std::string("SELECT payload FROM google_ads_publish_payloads WHERE batch_id = '") + id + "'"));
  }
  ASSERT_TRUE(*claim(db(), "g", "b2", 1'000'000));
  second.changes[0].observed = Json::parse(R"({"cpc_bid_micros":2000000})");
  released.clear();
  auto shown = finish(db(), "g", std::make_shared<const ChangeBatch>(second), State::Unknown, std::string("lost"),
                      2'000'000, &released);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "lost");
  EXPECT_EQ(released.size(), 1u) << "the validation's entry";
  auto read = publication(db(), "g", std::nullopt);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->batch.id, "b2");
  EXPECT_EQ((*read)->state, State::Unknown);
  EXPECT_EQ(to_json((*read)->batch).dump(),
            text("SELECT payload FROM google_ads_publish_payloads WHERE batch_id = 'b2'"));
  EXPECT_EQ(to_json((*read)->batch).dump(), to_json(second).dump());
}

// The receipt of the batch just saved or finished, which copies what its
// stored text already holds, is the one written from the batch; any other
// batch, an equal copy or one of another source among them, has its own.
TEST_F(GoogleAdsWriteBack, TheReceiptOfTheBatchSavedLastIsTheOneWrittenFromIt) {
  ChangeBatch plain = bid_batch();
  plain.currency = "EUR";
  plain.account_name = "Caf\u00e9 \"Nord\"";
  auto batch = std::make_shared<ChangeBatch>(plain);
  const std::vector<std::optional<std::string>> messages{std::nullopt, "\xe2\x80\x99", "\xfe"};
  auto every_receipt = [&](std::string_view source, const ChangeBatch& shown) {
    for (State s : {State::Validated, State::Dispatching, State::Confirmed, State::Unknown})
      for (const auto& m : messages) EXPECT_EQ(receipt_of(source, shown, s, m), receipt_text(shown, s, m));
  };
  ASSERT_TRUE(save_validation(db(), "g", std::shared_ptr<const ChangeBatch>(batch)));
  every_receipt("g", *batch);
  every_receipt("h", *batch);
  ChangeBatch copy = *batch;
  copy.changes[0].observed = Json{{"cpc_bid_micros", "2000000"}};
  every_receipt("g", copy);
  ASSERT_TRUE(*claim(db(), "g", "b1", 1'000'000));
  batch->changes[0].observed = Json{{"cpc_bid_micros", "2000000"}};
  ASSERT_TRUE(finish(db(), "g", std::shared_ptr<const ChangeBatch>(batch), State::Confirmed, std::nullopt, 2'000'000));
  every_receipt("g", *batch);
  EXPECT_NE(receipt_of("g", *batch, State::Confirmed, std::nullopt).find(R"("observed":{"cpc_bid_micros":"2000000"})"),
            std::string::npos);
  every_receipt("g", plain);
}

TEST_F(GoogleAdsWriteBack, TheWriteMarkMovesWithEveryWriteOfAnyConnection) {
  auto mark = [&] {
    auto m = write_mark(db());
    EXPECT_TRUE(m) << m.error().chain();
    return m ? *m : WriteMark{};
  };
  const WriteMark start = mark();
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_objects"), std::to_string(ga::account().size()));
  EXPECT_EQ(mark(), start) << "reads move nothing";
  exec("UPDATE google_ads_objects SET local = '{}' WHERE resource_name = 'none'");
  EXPECT_EQ(mark(), start) << "a write that changed no row";
  exec(std::string("UPDATE google_ads_objects SET local = local WHERE resource_name = '") + ga::kKeyword + "'");
  const WriteMark own = mark();
  EXPECT_NE(own, start) << "a row written again as it was";
  exec(std::string("BEGIN; UPDATE google_ads_objects SET local = '{\"a\":1}' WHERE resource_name = '") + ga::kKeyword +
       "'; ROLLBACK");
  const WriteMark rolled_back = mark();
  EXPECT_NE(rolled_back, own) << "a write rolled back counts as a write";
  {
    auto other = sqlite::Connection::open(dir_ / "control.sqlite");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec(std::string("UPDATE google_ads_objects SET local = '{\"a\":1}' WHERE resource_name = '") +
                            ga::kKeyword + "'"));
  }
  EXPECT_NE(mark(), rolled_back) << "another connection's commit";

  // The batch's own row moves a mark that still stands past it; a mark that
  // no longer stands is dropped.
  const std::vector<Selection> picks{{ga::kKeyword, "cpc_bid_micros", {}}};
  auto saved_mark = [&](const std::string& id, std::optional<WriteMark> as_of) {
    ChangeBatch batch{.id = id,
                      .customer_id = "1234567890",
                      .account_name = "G",
                      .api_version = "v23",
                      .selections = picks,
                      .operations = Json::array(),
                      .proof = "p"};
    EXPECT_TRUE(save_validation(db(), "g", batch, BuiltFrom{"rows", ga::types(), as_of}));
    auto stored = publication(db(), "g", id);
    EXPECT_TRUE(stored && *stored && (*stored)->built_from);
    return stored && *stored && (*stored)->built_from ? (*stored)->built_from->rows_as_of : std::nullopt;
  };
  auto read = read_mirror(db(), "g", picks);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->mark, mark());
  auto kept = saved_mark("b1", read->mark);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, mark());
  EXPECT_NE(*kept, read->mark);
  exec("UPDATE google_ads_objects SET local = local");
  EXPECT_EQ(saved_mark("b2", read->mark), std::nullopt) << "written to after the rows were read";
  EXPECT_EQ(saved_mark("b3", std::nullopt), std::nullopt);
}

TEST_F(GoogleAdsWriteBack, TheMirrorRowsTextChangesWithEveryRowTheChangeListReads) {
  const std::vector<Selection> keyword{{ga::kKeyword, "cpc_bid_micros", {}}, {"customers/1234567890/x/1", "a", {}}};
  const std::vector<Selection> budget{{ga::kBudget, "amount_micros", {}}};
  auto rows = [&](const std::vector<Selection>& s) {
    auto r = mirror_rows(db(), "g", s);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : std::string();
  };
  auto read = read_mirror(db(), "g", keyword);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->rows, rows(keyword));
  EXPECT_EQ(to_json(read->objects.front()).dump(), to_json((*objects_for(db(), "g", keyword)).front()).dump());
  const std::string keyword_before = rows(keyword);
  const std::string budget_before = rows(budget);
  struct Case {
    const char* name;
    const char* sql;
    bool keyword_moves;
    bool budget_moves;
  };
  const Case cases[] = {
      {"a local edit of the keyword",
       "UPDATE google_ads_objects SET local = '{\"cpc_bid_micros\":\"5\"}' WHERE resource_name = '%K'", true, false},
      {"its ad group removed in Google",
       "UPDATE google_ads_objects SET removed_in_google = 1 WHERE resource_name = '%G'", true, false},
      {"its campaign's channel",
       "UPDATE google_ads_objects SET google = json_set(google, '$.x', 1) WHERE "
       "resource_name = '%C'",
       true, true},
      {"another campaign", "UPDATE google_ads_objects SET state = 'removed' WHERE resource_name = '%D'", false, true},
      {"the selected name that was missing appears",
       "INSERT INTO google_ads_objects (source_id, resource, resource_name, google, pulled_at) VALUES ('g', 'x', "
       "'customers/1234567890/x/1', '{}', '2026-01-01T00:00:00Z')",
       true, false},
      {"the same text written again", "UPDATE google_ads_objects SET google = google", false, false},
  };
  std::string keyword_now = keyword_before;
  std::string budget_now = budget_before;
  for (const auto& c : cases) {
    std::string sql = c.sql;
    for (auto [mark, name] :
         {std::pair{"%K", ga::kKeyword}, {"%G", ga::kGroup}, {"%C", ga::kCampaign}, {"%D", ga::kDisplay}})
      if (auto at = sql.find(mark); at != std::string::npos) sql.replace(at, 2, name);
    exec(sql);
    EXPECT_EQ(rows(keyword) != keyword_now, c.keyword_moves) << c.name;
    EXPECT_EQ(rows(budget) != budget_now, c.budget_moves) << c.name;
    keyword_now = rows(keyword);
    budget_now = rows(budget);
  }
}

// The rows text holds every column as stored, a missing parent and a NULL
// among them, and the objects read from the same rows keep every value.
TEST_F(GoogleAdsWriteBack, TheMirrorReadKeepsEveryStoredColumnAsWritten) {
  row("x", "customers/1234567890/x/2", "customers/1234567890/x/9", "{\"name\":\"caf\u00e9\",\"n\":1.50}",
      "{\"a\":[1,{\"b\":null}]}", "new");
  row("x", "customers/1234567890/x/3", std::nullopt, "{}");
  exec("UPDATE google_ads_objects SET removed_in_google = 1 WHERE resource_name = 'customers/1234567890/x/3'");
  const std::vector<Selection> picks{{"customers/1234567890/x/3", "a", {}}, {"customers/1234567890/x/2", "a", {}}};
  auto read = read_mirror(db(), "g", picks);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->rows,
            "|[\"customers/1234567890/x/2\",\"customers/1234567890/x/3\"]"
            "[1:x24:customers/1234567890/x/224:customers/1234567890/x/925:{\"name\":\"caf\u00e9\",\"n\":1.50}"
            "20:{\"a\":[1,{\"b\":null}]}3:new1:020:2026-01-01T00:00:00Z"
            "[1:x24:customers/1234567890/x/3-;2:{}2:{}6:pulled1:120:2026-01-01T00:00:00Z"
            "|[\"customers/1234567890/x/9\"]");
  ASSERT_EQ(read->objects.size(), 2u);
  EXPECT_EQ(to_json(read->objects[0]).dump(),
            "{\"resource\":\"x\",\"resourceName\":\"customers/1234567890/x/2\",\"parent\":\"customers/1234567890/x/9\","
            "\"google\":{\"name\":\"caf\u00e9\",\"n\":1.5},\"local\":{\"a\":[1,{\"b\":null}]},\"state\":\"new\","
            "\"removedInGoogle\":false}");
  EXPECT_EQ(to_json(read->objects[1]).dump(),
            "{\"resource\":\"x\",\"resourceName\":\"customers/1234567890/x/3\",\"parent\":null,\"google\":{},"
            "\"local\":{},\"state\":\"pulled\",\"removedInGoogle\":true}");
  EXPECT_EQ(read->objects[0].pulled_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(*mirror_rows(db(), "g", picks), read->rows);

  // A damaged column is named and nothing is read.
  exec("UPDATE google_ads_objects SET local = '[1]' WHERE resource_name = 'customers/1234567890/x/2'");
  auto damaged = read_mirror(db(), "g", picks);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().chain(),
            "the stored `local` of Google Ads object customers/1234567890/x/2 is not a JSON object");
}

}  // namespace
}  // namespace tarvo_engine::google_ads_publish
