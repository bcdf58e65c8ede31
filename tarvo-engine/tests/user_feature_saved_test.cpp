// User Features declared through the semantic-mapping routes on a workspace
// whose persons identity resolved: a model keyed by the Tarvo ID adds its
// columns to Customers when it is saved, its refusals store nothing, and a
// pause, a resume and a removal take the columns out and back.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/semantic_mappings.hpp"
#include "engine/semantic_mappings/operations.hpp"
#include "support/built_identity.hpp"

namespace {

using Json = nlohmann::ordered_json;

class UserFeatureSaved : public test::BuiltIdentity {
 protected:
  void SetUp() override {
    BuiltIdentity::SetUp();
    open();
    ASSERT_NO_FATAL_FAILURE(add_id_system("Shop customer", "shop_customer"));
    auto shop = add_csv_source("cid,email\nc1,a@x.com\nc2,b@x.com\nc3,c@x.com\n", "Shop", "people");
    ASSERT_FALSE(shop.empty());
    ASSERT_NO_FATAL_FAILURE(map_identity(shop, {{"email", "email"}}));
    ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
    ASSERT_TRUE(settled(3));
  }

  // A model over the persons; gives its id.
  std::string model(const std::string& name, const std::string& sql) {
    auto made = call("POST", "/v1/models", Json{{"name", name}, {"sql", sql}}.dump());
    EXPECT_EQ(made.status / 100, 2u) << made.body;
    return made.status / 100 == 2 ? Json::parse(made.body)["id"].get<std::string>() : std::string();
  }

  rt::http::Response feature(const std::string& model_id, const Json& columns) {
    return call("POST", "/v1/semantic-mappings",
                Json{{"inputType", "model"},
                     {"modelId", model_id},
                     {"name", "Tiers"},
                     {"dataType", "user"},
                     {"keySystem", "tarvo_id"},
                     {"columnMapping", columns}}
                    .dump());
  }

  std::string customer_columns() {
    return hand_one(
        "SELECT COALESCE(string_agg(column_name, ',' ORDER BY column_index), '') FROM duckdb_columns() WHERE "
        "schema_name = "
        "'models' AND table_name = 'customers' AND column_index > 22");
  }
};

TEST_F(UserFeatureSaved, ASavedFeatureAddsItsColumnsToCustomers) {
  const auto tiers = model("Tiers",
                           "SELECT vuid AS tid, primary_email AS mail, length(primary_email) AS score "
                           "FROM identity.customer_list");
  auto saved = feature(tiers, Json{{"user_id", "tid"}, {"tier", "mail"}, {"properties", "*"}});
  ASSERT_EQ(saved.status, 201u) << saved.body;
  const auto body = Json::parse(saved.body);
  EXPECT_EQ(body["keySystem"], "tarvo_id") << saved.body;
  EXPECT_EQ(customer_columns(), "tier,mail,score");
  // Each person has their own row's values, and no person is counted twice.
  EXPECT_EQ(hand("SELECT tier, mail, score FROM models.customers ORDER BY tier"),
            (std::vector<std::string>{"a@x.com|a@x.com|7", "b@x.com|b@x.com|7", "c@x.com|c@x.com|7"}));
  EXPECT_EQ(hand_one("SELECT count(*) FROM models.customers"), "3");

  const std::string id = body["id"];
  ASSERT_EQ(call("PATCH", "/v1/semantic-mappings/" + id, R"({"isActive":false})").status, 200u);
  EXPECT_EQ(customer_columns(), "") << "a paused feature adds nothing";
  ASSERT_EQ(call("PATCH", "/v1/semantic-mappings/" + id, R"({"isActive":true})").status, 200u);
  EXPECT_EQ(customer_columns(), "tier,mail,score");
  ASSERT_EQ(call("DELETE", "/v1/semantic-mappings/" + id).status, 204u);
  EXPECT_EQ(customer_columns(), "");
}

// A model that is both a User mapping's and a User Feature's: the feature
// registered no identifier columns, and its removal leaves the User
// mapping's.
TEST_F(UserFeatureSaved, RemovingAFeatureKeepsItsModelsUserMapping) {
  const auto members = model("Members", "SELECT vuid AS tid, primary_email AS mail FROM identity.customer_list");
  auto user = call("PUT", "/v1/models/" + members + "/user-mapping",
                   Json{{"columnMapping", {{"user_id", "tid"}}},
                        {"keySystem", "shop_customer"},
                        {"identity", Json::array({Json{{"column", "mail"}, {"idSystem", "email"}}})}}
                       .dump());
  ASSERT_EQ(user.status, 200u) << user.body;
  auto saved = feature(members, Json{{"user_id", "tid"}, {"contact", "mail"}});
  ASSERT_EQ(saved.status, 201u) << saved.body;
  EXPECT_EQ(customer_columns(), "contact");
  ASSERT_EQ(call("DELETE", "/v1/semantic-mappings/" + Json::parse(saved.body)["id"].get<std::string>()).status, 204u);
  EXPECT_EQ(customer_columns(), "");
  auto view = Json::parse(call("GET", "/v1/models/" + members + "/user-mapping").body);
  ASSERT_EQ(view["identity"].size(), 1u) << view.dump();
  EXPECT_EQ(view["identity"][0]["column"], "mail");
}

// A Users property made under the name of a feature's column is refused
// before it is stored, and the feature keeps its column.
TEST_F(UserFeatureSaved, AUsersPropertyCannotTakeAFeaturesColumn) {
  const auto tiers = model("Tiers", "SELECT vuid AS tid, 'gold' AS tier FROM identity.customer_list");
  ASSERT_EQ(feature(tiers, Json{{"user_id", "tid"}}).status, 201u);
  ASSERT_EQ(customer_columns(), "tier");
  const Json configs[] = {
      {{"dimension", "tier"},
       {"kind", "formula"},
       {"propertySource", "user_profile"},
       {"formula", {{"expression", "1"}}}},
      {{"dimension", "tier"},
       {"kind", "event_aggregate"},
       {"propertySource", "user_profile"},
       {"eventAggregate", {{"eventName", "purchase"}, {"measure", "count"}}}},
  };
  for (const auto& config : configs) {
    auto made = call("POST", "/v1/computed-properties", Json{{"name", "Tier"}, {"config", config}}.dump());
    EXPECT_EQ(made.status, 400u) << config.dump() << ": " << made.body;
    EXPECT_EQ(Json::parse(made.body)["error"],
              "Customers already has a User Feature column \"tier\" (from \"Tiers\"); choose another property name.")
        << config.dump();
  }
  const auto properties = Json::parse(call("GET", "/v1/computed-properties").body);
  for (const auto& p : properties["data"]) {
    EXPECT_NE(p["config"]["dimension"], "tier") << p.dump();
  }
  EXPECT_EQ(customer_columns(), "tier");
  EXPECT_EQ(hand_one("SELECT string_agg(DISTINCT tier, ',') FROM models.customers"), "gold");

  // Nor can one made under another name be renamed to it.
  Json score{{"dimension", "score"},
             {"kind", "formula"},
             {"propertySource", "user_profile"},
             {"formula", {{"expression", "1"}}}};
  auto made = call("POST", "/v1/computed-properties", Json{{"name", "Score"}, {"config", score}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = Json::parse(made.body)["id"];
  score["dimension"] = "tier";
  auto renamed = call("PATCH", "/v1/computed-properties/" + id, Json{{"config", score}}.dump());
  EXPECT_EQ(renamed.status, 400u) << renamed.body;
  EXPECT_EQ(Json::parse(renamed.body)["error"],
            "Customers already has a User Feature column \"tier\" (from \"Tiers\"); choose another property name.");
  EXPECT_EQ(Json::parse(call("GET", "/v1/computed-properties/" + id).body)["config"]["dimension"], "score");
  EXPECT_EQ(customer_columns(), "tier,score");
  EXPECT_EQ(hand_one("SELECT string_agg(DISTINCT tier, ',') FROM models.customers"), "gold");
}

TEST_F(UserFeatureSaved, ARefusedFeatureIsNotStored) {
  struct Case {
    const char* name;
    const char* sql;
    Json columns;
    const char* error;
  } cases[] = {
      {"Doubled",
       "SELECT vuid AS tid, 'x' AS tier FROM identity.customer_list UNION ALL SELECT vuid, 'y' FROM "
       "identity.customer_list",
       Json{{"user_id", "tid"}}, "Group by Tarvo ID so there is at most one row per customer."},
      {"Clashing", "SELECT vuid AS tid, primary_email AS email_address FROM identity.customer_list",
       Json{{"user_id", "tid"}, {"city", "email_address"}},
       "Column \"city\" conflicts with a built-in Customers column. Alias it in your SQL."},
      {"Keyless", "SELECT vuid AS tid, 'x' AS tier FROM identity.customer_list", Json{{"tier", "tier"}},
       "People mapping requires: user_id (Customer key)."},
  };
  for (const auto& c : cases) {
    auto saved = feature(model(c.name, c.sql), c.columns);
    EXPECT_EQ(saved.status, 400u) << c.name << ": " << saved.body;
    const auto error = Json::parse(saved.body)["error"].get<std::string>();
    EXPECT_TRUE(error.ends_with(c.error)) << c.name << ": " << error;
  }
  EXPECT_TRUE(tarvo_engine::control::semantic_mappings(state_->control())->empty());
  EXPECT_EQ(customer_columns(), "");
}

// A source's People mapping replaced in place by a User Feature, and back:
// each save takes the table out of what the replaced kind fed. The saves
// are called directly, so that no identity run rebuilds Customers for them.
TEST_F(UserFeatureSaved, AReplaceBetweenPeopleAndAFeatureLeavesWhatTheOtherFed) {
  namespace sm = tarvo_engine::semantic_mappings;
  const auto crm = add_csv_source("cid,email\nc4,d@x.com\nc5,e@x.com\n", "Crm", "people");
  ASSERT_FALSE(crm.empty());
  auto body = [&](const char* key_system, std::vector<std::pair<std::string, std::string>> columns) {
    return sm::SaveMapping{.input_type = "source",
                           .source_id = crm,
                           .table_name = raw_table(crm),
                           .data_type = "user",
                           .column_mapping = std::move(columns),
                           .key_system = key_system};
  };
  // The Crm rows among the customer records; none when no table feeds them.
  auto records = [&] {
    if (hand_one("SELECT count(*) FROM duckdb_views() WHERE schema_name = 'models' AND view_name = "
                 "'customer_source_records'") == "0") {
      return std::string("0");
    }
    return hand_one("SELECT count(*) FROM models.customer_source_records WHERE source_id = '" + crm + "'");
  };
  auto people = sm::save(*state_, std::nullopt, body("shop_customer", {{"user_id", "cid"}, {"email", "email"}}));
  ASSERT_TRUE(people) << people.error().chain();
  ASSERT_EQ(records(), "2");

  auto feature = sm::save(*state_, people->id, body("tarvo_id", {{"user_id", "cid"}, {"crm_mail", "email"}}));
  ASSERT_TRUE(feature) << feature.error().chain();
  EXPECT_EQ(feature->key_system, "tarvo_id");
  EXPECT_EQ(records(), "0") << "a feature's rows are no customer records";
  EXPECT_EQ(customer_columns(), "crm_mail");

  auto again = sm::save(*state_, people->id, body("shop_customer", {{"user_id", "cid"}, {"email", "email"}}));
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(records(), "2");
  EXPECT_EQ(customer_columns(), "") << "the People mapping adds no feature columns";
}

// So is a source's Events mapping: replaced by a User Feature, its rows are
// no events any more, and the feature's columns go with the feature.
TEST_F(UserFeatureSaved, AnEventsMappingReplacedByAFeatureLeavesTheEvents) {
  namespace sm = tarvo_engine::semantic_mappings;
  const auto crm =
      add_csv_source("cid,what,at\nc4,signup,2026-01-02T10:00:00Z\nc5,signup,2026-01-03T10:00:00Z\n", "Crm", "events");
  ASSERT_FALSE(crm.empty());
  auto body = [&](const char* data_type, const char* key_system,
                  std::vector<std::pair<std::string, std::string>> columns) {
    sm::SaveMapping b{.input_type = "source",
                      .source_id = crm,
                      .table_name = raw_table(crm),
                      .data_type = data_type,
                      .column_mapping = std::move(columns)};
    if (key_system) b.key_system = key_system;
    return b;
  };
  const auto events_body = body("event", nullptr, {{"event_name", "what"}, {"timestamp", "at"}, {"user_id", "cid"}});
  auto events = [&] {
    if (hand_one("SELECT count(*) FROM duckdb_views() WHERE schema_name = 'models' AND view_name = 'events'") == "0") {
      return std::string("0");
    }
    return hand_one("SELECT count(*) FROM models.events WHERE source_id = '" + crm + "'");
  };
  auto mapped = sm::save(*state_, std::nullopt, events_body);
  ASSERT_TRUE(mapped) << mapped.error().chain();
  ASSERT_EQ(events(), "2");

  auto feature = sm::save(*state_, mapped->id, body("user", "tarvo_id", {{"user_id", "cid"}, {"last_step", "what"}}));
  ASSERT_TRUE(feature) << feature.error().chain();
  EXPECT_EQ(events(), "0");
  EXPECT_EQ(customer_columns(), "last_step");

  auto again = sm::save(*state_, mapped->id, events_body);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(events(), "2");
  EXPECT_EQ(customer_columns(), "");
}

}  // namespace
