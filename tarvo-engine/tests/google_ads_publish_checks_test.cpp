// The checks of the publish endpoint's answers: a validation must echo
// exactly the changes sent, with names of this customer, one operation of the
// implied form each and current values the changes were made against; a
// read-back must confirm every change before it is written into the batch.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_publish/checks.hpp"
#include "support/fake_publish_endpoint.hpp"
#include "support/google_ads_account.hpp"

namespace tarvo_engine::google_ads_publish {
namespace {

namespace ga = test::google_ads;

std::map<std::string, Json> google_copy(const std::vector<Object>& objects) {
  std::map<std::string, Json> out;
  for (const auto& o : objects) out[o.resource_name] = o.google.get();
  out[ga::kAd] = Json{{"responsive_search_ad.path1", "shoes"}};
  return out;
}

// A mixed list: a bid update, a new keyword and a removed location.
std::vector<Change> sample_changes(std::vector<Object>& objects) {
  ga::find(objects, ga::kKeyword)->local.get()["cpc_bid_micros"] = 2000000;
  objects.push_back(ga::object("ad_group_criterion", "local:k", ga::kGroup, Json::object(),
                               Json{{"keyword.text", "trail"}, {"keyword.match_type", "EXACT"}}, ga::ObjectState::New));
  ga::find(objects, ga::kLocation)->state = ga::ObjectState::Removed;
  ga::find(objects, ga::kGroupAd)->local.get()["ad.responsive_search_ad.path1"] = "boots";
  auto built = build_changes(ga::types(), objects,
                             {{{ga::kKeyword, "cpc_bid_micros", {1000000, 2000000}},
                               {"local:k", "@state", {nullptr, "new"}},
                               {ga::kLocation, "@state", {nullptr, "removed"}},
                               {ga::kGroupAd, "ad.responsive_search_ad.path1", {"shoes", "boots"}}}});
  EXPECT_TRUE(built) << refusal_message(built.error());
  return built ? *built : std::vector<Change>{};
}

Response response_of(const Json& j) {
  auto r = read_response(j.dump());
  EXPECT_TRUE(r) << r.error().detail();
  return r ? *r : Response{};
}

struct Fixture {
  std::vector<Object> objects = ga::account();
  std::vector<Change> changes = sample_changes(objects);
  test::FakePublishEndpoint google{ga::types(), "1234567890", google_copy(ga::account())};
  Json answer = google.answer(validate_request("v23", changes));
};

TEST(GoogleAdsPublishChecks, TheFakesValidationPasses) {
  Fixture f;
  ASSERT_EQ(f.changes.size(), 4u);
  auto verified = verify(ga::types(), "1234567890", f.changes, response_of(f.answer));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->changes.size(), 4u);
  EXPECT_EQ(verified->currency, "EUR");
  EXPECT_FALSE(verified->proof.empty());
  EXPECT_FALSE(verify(ga::types(), "1234567891", f.changes, response_of(f.answer))) << "another customer's names";
}

TEST(GoogleAdsPublishChecks, ShapeTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
  };
  auto op_of = [](Json& a, std::size_t i) -> Json& { return a["operations"][i].begin().value(); };
  const Case cases[] = {
      {"confirmed state", [](Json& a) { a["state"] = "confirmed"; }},
      {"no proof", [](Json& a) { a.erase("proof"); }},
      {"no operations", [](Json& a) { a.erase("operations"); }},
      {"operations as an object", [](Json& a) { a["operations"] = Json::object(); }},
      {"one operation short", [](Json& a) { a["operations"].erase(a["operations"].size() - 1); }},
      {"fields in another order",
       [](Json& a) {
         for (auto& c : a["changes"])
           if (c["fields"].size() > 1) std::swap(c["fields"][0], c["fields"][1]);
         a["changes"][0]["fields"].push_back(Json{{"path", "x"}, {"before", nullptr}, {"after", 1}});
       }},
      {"new resource name already", [](Json& a) { a["changes"][0]["newResourceName"] = "x"; }},
      {"observed already", [](Json& a) { a["changes"][0]["observed"] = Json::object(); }},
      {"second member beside the operation", [](Json& a) { a["operations"][0]["extra"] = 1; }},
      {"key in another case",
       [](Json& a) {
         for (auto& o : a["operations"]) {
           if (o.contains("adGroupCriterionOperation")) {
             Json inner = o["adGroupCriterionOperation"];
             o = Json{{"AdGroupCriterionOperation", inner}};
           }
         }
       }},
      {"create with a resourceName",
       [&](Json& a) {
         for (auto& o : a["operations"])
           if (o.begin().value().contains("create")) o.begin().value()["create"]["resourceName"] = "x";
       }},
      {"create with another value",
       [&](Json& a) {
         for (auto& o : a["operations"])
           if (o.begin().value().contains("create")) o.begin().value()["create"]["keyword"]["text"] = "road";
       }},
      {"mask with a trailing comma",
       [&](Json& a) {
         for (auto& o : a["operations"])
           if (o.begin().value().contains("updateMask")) o.begin().value()["updateMask"] = "cpc_bid_micros,";
       }},
      {"current changed elsewhere",
       [](Json& a) {
         for (auto& c : a["changes"])
           if (c["op"] == "update" && c["resource"] == "ad_group_criterion") c["current"]["cpc_bid_micros"] = 1000000.0;
       }},
      {"remove of another name", [&](Json& a) { op_of(a, 0)["remove"] = "customers/1234567890/campaignCriteria/1~1"; }},
  };
  for (const auto& c : cases) {
    Fixture f;
    Json spoilt = f.answer;
    c.spoil(spoilt);
    EXPECT_FALSE(verify(ga::types(), "1234567890", f.changes, response_of(spoilt))) << c.name;
  }
}

TEST(GoogleAdsPublishChecks, MaskOrderAndRemovalsWithoutName) {
  Change update{.key = "customers/1234567890/campaigns/1",
                .op = Op::Update,
                .resource = "campaign",
                .resource_name = "customers/1234567890/campaigns/1",
                .fields = {{"name", "A", "B"}, {"status", "ENABLED", "PAUSED"}}};
  auto answer = [&](const char* mask) {
    return Json{
        {"state", "validated"},
        {"proof", "p"},
        {"changes", Json::array({to_json(update)})},
        {"operations",
         Json::array(
             {Json{{"campaignOperation",
                    Json{{"update", Json{{"resourceName", *update.resource_name}, {"name", "B"}, {"status", "PAUSED"}}},
                         {"updateMask", mask}}}}})}};
  };
  auto with_current = [](Json a) {
    a["changes"][0]["current"] = Json{{"name", "A"}, {"status", "ENABLED"}};
    return a;
  };
  EXPECT_TRUE(verify(ga::types(), "1234567890", {update}, response_of(with_current(answer("status,name")))));
  EXPECT_FALSE(verify(ga::types(), "1234567890", {update}, response_of(with_current(answer("status,,name")))));
  EXPECT_FALSE(verify(ga::types(), "1234567890", {update}, response_of(answer("status,name")))) << "no current";

  EXPECT_TRUE(resource_name_fits(ga::types(), "1234567890", "ad_group_criterion",
                                 "customers/1234567890/adGroupCriteria/456~789"));
  for (const char* bad :
       {"customers/1234567891/adGroupCriteria/456~789", "customers/1234567890/adGroupCriteria/45a~789",
        "customers/1234567890/adGroupCriteria/456~~789", "customers/1234567890/adGroupCriteria/~456",
        "customers/1234567890/adGroupCriteria/456~", "customers/1234567890/adGroupCriteria/"})
    EXPECT_FALSE(resource_name_fits(ga::types(), "1234567890", "ad_group_criterion", bad)) << bad;
  EXPECT_EQ(lower_camel("ad_group_criterion"), "adGroupCriterion");
  EXPECT_EQ(lower_camel("amount_micros"), "amountMicros");
  EXPECT_FALSE(same_field_value("campaign", "x", 5, 5.0));
  EXPECT_TRUE(same_field_value("campaign", "x", nullptr, ""));
}

ChangeBatch validated_batch(const VerifiedAnswer& verified) {
  return ChangeBatch{.id = "b",
                     .customer_id = "1234567890",
                     .account_name = "A",
                     .api_version = "v23",
                     .changes = verified.changes,
                     .operations = verified.operations,
                     .proof = verified.proof};
}

TEST(GoogleAdsPublishChecks, PublishReadBackConfirmsAndIsWrittenIntoTheBatch) {
  Fixture f;
  auto verified = verify(ga::types(), "1234567890", f.changes, response_of(f.answer));
  ASSERT_TRUE(verified);
  ChangeBatch batch = validated_batch(*verified);
  Json answered = f.google.answer(request(batch, "publish", std::nullopt));
  ASSERT_EQ(answered["state"], "confirmed");
  ChangeBatch copy = batch;
  ASSERT_TRUE(confirm(ga::types(), response_of(answered), copy, false));
  bool created = false;
  for (const auto& v : copy.changes) {
    if (v.change.op == Op::Create) {
      created = true;
      EXPECT_EQ(v.new_resource_name, "customers/1234567890/adGroupCriteria/456~900");
    } else {
      EXPECT_FALSE(v.new_resource_name);
    }
    if (v.change.op == Op::Update) {
      EXPECT_TRUE(v.observed);
    }
  }
  EXPECT_TRUE(created);
}

struct ReadBackCase {
  const char* name;
  std::function<void(Json&)> spoil;
  bool identity_only;
  bool confirms;
};

TEST(GoogleAdsPublishChecks, ReadBackTable) {
  Fixture f;
  auto verified = verify(ga::types(), "1234567890", f.changes, response_of(f.answer));
  ASSERT_TRUE(verified);
  ChangeBatch batch = validated_batch(*verified);
  const Json good = f.google.answer(request(batch, "publish", std::nullopt));
  auto index_of = [&](Op op, const char* resource = nullptr) {
    for (std::size_t i = 0; i < batch.changes.size(); ++i)
      if (batch.changes[i].change.op == op && (!resource || batch.changes[i].change.resource == resource)) return i;
    return std::size_t{0};
  };
  const std::size_t remove = index_of(Op::Remove), create = index_of(Op::Create);
  const std::size_t update = index_of(Op::Update, "ad_group_criterion");
  const ReadBackCase cases[] = {
      {"as answered", [](Json&) {}, false, true},
      {"no observed", [](Json& a) { a.erase("observed"); }, false, false},
      {"one short", [](Json& a) { a["observed"].erase(a["observed"].size() - 1); }, false, false},
      {"another order", [](Json& a) { std::swap(a["observed"][0], a["observed"][1]); }, false, false},
      {"remove with values",
       [&](Json& a) {
         a["observed"][remove]["values"] = Json{{"negative", false}};
       },
       false, false},
      {"remove with empty values", [&](Json& a) { a["observed"][remove]["values"] = Json::object(); }, false, true},
      {"update still before", [&](Json& a) { a["observed"][update]["values"]["cpc_bid_micros"] = 1000000; }, false,
       false},
      {"create under another parent",
       [&](Json& a) { a["observed"][create]["newResourceName"] = "customers/1234567890/adGroupCriteria/900~456"; },
       false, false},
      {"create with a resourceName", [&](Json& a) { a["observed"][create]["resourceName"] = "x"; }, false, false},
      {"create differs outside its identity in a reconcile",
       [&](Json& a) { a["observed"][create]["values"]["keyword.match_type"] = "EXACT"; }, true, true},
      {"create differs in its identity in a reconcile",
       [&](Json& a) { a["observed"][create]["values"]["keyword.text"] = "road"; }, true, false},
  };
  for (const auto& c : cases) {
    Json answer = good;
    c.spoil(answer);
    ChangeBatch copy = batch;
    EXPECT_EQ(confirm(ga::types(), response_of(answer), copy, c.identity_only), c.confirms) << c.name;
    if (!c.confirms) {
      EXPECT_FALSE(copy.changes[create].new_resource_name) << c.name << ": written on failure";
    }
  }
}

TEST(GoogleAdsPublishChecks, TwoCreatesUnderOneNameAndReusedLocationNames) {
  Change location{.key = "local:a",
                  .op = Op::Create,
                  .resource = "campaign_criterion",
                  .parent = ga::kCampaign,
                  .identity = std::vector<IdentityValue>{{"location.geo_target_constant", "geoTargetConstants/1"},
                                                         {"negative", true}},
                  .fields = {{"location.geo_target_constant", nullptr, "geoTargetConstants/1"}}};
  Change gone{.key = "customers/1234567890/campaignCriteria/1~5",
              .op = Op::Remove,
              .resource = "campaign_criterion",
              .resource_name = "customers/1234567890/campaignCriteria/1~5",
              .identity = std::vector<IdentityValue>{{"location.geo_target_constant", "geoTargetConstants/1"},
                                                     {"negative", false}},
              .fields = {}};
  ChangeBatch batch{.customer_id = "1234567890", .changes = {{gone}, {location}}};
  Json values{{"location.geo_target_constant", "geoTargetConstants/1"}};
  auto answer = [&](bool negative) {
    batch.changes[1].change.identity->at(1).value = negative;
    return Response{.state = State::Confirmed,
                    .observed = std::vector<Observed>{{gone.key, gone.resource_name, std::nullopt, std::nullopt},
                                                      {"local:a", std::nullopt, *gone.resource_name, values}}};
  };
  ChangeBatch copy = batch;
  Response differing = answer(true);
  copy = batch;
  EXPECT_TRUE(confirm(ga::types(), differing, copy, false));
  Response equal = answer(false);
  copy = batch;
  EXPECT_FALSE(confirm(ga::types(), equal, copy, false));

  ChangeBatch twice{.customer_id = "1234567890", .changes = {{location}, {location}}};
  twice.changes[1].change.key = "local:b";
  Response same_name{.state = State::Confirmed,
                     .observed = std::vector<Observed>{
                         {"local:a", std::nullopt, "customers/1234567890/campaignCriteria/1~7", values},
                         {"local:b", std::nullopt, "customers/1234567890/campaignCriteria/1~7", values}}};
  EXPECT_FALSE(confirm(ga::types(), same_name, twice, false));
  ChangeBatch empty{.customer_id = "1234567890"};
  EXPECT_TRUE(
      confirm(ga::types(), Response{.state = State::Confirmed, .observed = std::vector<Observed>{}}, empty, false));
}

}  // namespace
}  // namespace tarvo_engine::google_ads_publish
