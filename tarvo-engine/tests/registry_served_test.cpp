// The semantic registry of a served engine after a source synced and its
// table was mapped through the mapping routes: the mapped table owned by its
// source, the built-in relation the mapping feeds, and its entity.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/models/builtin.hpp"
#include "engine/models/kept.hpp"
#include "engine/models/store.hpp"
#include "engine/semantic/contract.hpp"
#include "engine/semantic/shapes.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace c = tarvo_engine::semantic::contract;

class RegistryServed : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    open();
  }

  Json registry() {
    auto r = call("GET", "/v1/semantic/registry");
    EXPECT_EQ(r.status, 200u) << r.body;
    return Json::parse(r.body);
  }
};

TEST_F(RegistryServed, AggregateDataMappingBringsTheAdsEntity) {
  auto source = add_csv_source(
      "day,campaign,cost,clicks\n"
      "2026-01-02,Spring,12.5,3\n"
      "2026-01-03,Spring,7,1\n");
  auto table = raw_table(source);
  auto mapped = call("POST", "/v1/semantic-mappings",
                     Json{{"inputType", "source"},
                          {"sourceId", source},
                          {"tableName", table},
                          {"dataType", "ad_data"},
                          {"columnMapping",
                           {{"v_date", "day"},
                            {"v_campaign_name", "campaign"},
                            {"v_spend", "cost"},
                            {"v_clicks", "clicks"},
                            {"v_ad_platform", "=sheet"}}}}
                         .dump());
  ASSERT_EQ(mapped.status, 201u) << mapped.body;
  std::string mapping = Json::parse(mapped.body)["id"];

  Json body = registry();
  const Json& doc = body["document"];
  EXPECT_EQ(doc["tables"]["raw." + table]["owner"], source) << doc["tables"].dump();
  ASSERT_TRUE(doc["tables"].contains("models.ads")) << doc["tables"].dump();
  EXPECT_EQ(doc["tables"]["models.ads"]["owner"], "tarvo");
  EXPECT_EQ(doc["tables"]["models.ads"]["canonical"], true);
  const Json& ads = doc["ads"];
  EXPECT_EQ(ads["id"], c::registry_identity("ads"));
  EXPECT_EQ(ads["header"]["properties"]["v_date"]["column"], "v_date");
  // Described as the mapping page describes the canonical fields.
  const auto described = tarvo_engine::semantic::shapes::field_descriptions("local/roles/ad_data");
  ASSERT_TRUE(described.contains("v_date"));
  EXPECT_EQ(ads["header"]["properties"]["v_date"]["description"], described.at("v_date"));
  EXPECT_EQ(ads["header"]["properties"]["v_spend"]["description"], described.at("v_spend"));
  ASSERT_EQ(ads["bindings"].size(), 1u) << ads.dump();
  EXPECT_EQ(ads["bindings"][0].dump(),
            Json({{"owner", source},
                  {"at", 0},
                  {"entry",
                   {{"mappingId", mapping}, {"inputType", "source"}, {"table", "raw." + table}, {"sourceId", source}}}})
                .dump());
  EXPECT_NE(std::find(doc["order"].begin(), doc["order"].end(), c::registry_identity("ads")), doc["order"].end());
  // Paused, the mapping binds nothing.
  ASSERT_EQ(call("PATCH", "/v1/semantic-mappings/" + mapping, R"({"isActive":false})").status, 200u);
  EXPECT_FALSE(registry()["document"]["tables"].contains("raw." + table));
}

TEST_F(RegistryServed, EventsMappingGivesOneEventEntityPerSourceAndEvent) {
  auto source = add_csv_source(
      "event,happened_at,email,amount\n"
      "purchase,2026-01-02T10:00:00Z,ada@shop.test,12.5\n"
      "signup,2026-01-03T11:00:00Z,ben@shop.test,\n"
      "purchase,2026-01-04T12:00:00Z,cleo@shop.test,7\n");
  auto table = raw_table(source);
  ASSERT_FALSE(
      map_events(source, {{"event_name", "event"}, {"timestamp", "happened_at"}, {"properties", "*"}}).empty());
  Json doc = registry()["document"];
  EXPECT_EQ(doc["tables"]["raw." + table]["owner"], source);
  ASSERT_TRUE(doc["tables"].contains("models.events")) << doc["tables"].dump();
  EXPECT_EQ(doc["tables"]["models.events"]["owner"], "tarvo");
  for (const char* name : {"purchase", "signup"}) {
    std::string id = c::registry_identity(std::string("event:") + source + ":" + name);
    ASSERT_TRUE(doc["events"].contains(id)) << name << " in " << doc["events"].dump();
    EXPECT_EQ(doc["events"][id]["table"], "models.events");
    EXPECT_EQ(doc["events"][id]["owner"], source);
  }
}

// A WooCommerce shop's orders, as its sync leaves them, become the shop's
// purchase events through the models the connector ships.
TEST_F(RegistryServed, AShopsShippedModelsGiveItsEvents) {
  namespace control = tarvo_engine::control;
  namespace models = tarvo_engine::models;
  const std::string id = "abcd1111-2222-3333-4444-555566667777";
  ASSERT_TRUE(control::sources::insert_source(state_->control(), id, "Shop", "woocommerce",
                                              Json{{"store_url", "https://shop.example.com"}}, std::nullopt));
  auto raw = [&](const std::string& stream) {
    return "raw." + sqltext::identifier(tarvo_ingest::duckdb::raw_table_name("woocommerce", id, stream));
  };
  {
    auto conn = state_->workspace().warehouse();
    auto made = conn->query(fmt::format(
        "CREATE TABLE {} AS SELECT * FROM (VALUES (1, '1001', 'completed', 'eur', 12.5, 7, 'card', "
        "'{{\"email\": \"ann@example.com\"}}'::JSON, TIMESTAMP '2026-01-02 10:00:00', TIMESTAMP '2026-01-02 "
        "10:05:00')) AS t(id, number, status, currency, total, customer_id, payment_method, billing, "
        "date_created_gmt, date_paid_gmt)",
        raw("orders")));
    ASSERT_TRUE(made) << made.error().chain();
  }
  auto connector = tarvo_engine::connectors::Connector::resolve(state_->control(), "woocommerce");
  ASSERT_TRUE(connector);
  auto source = control::sources::source(state_->control(), id);
  ASSERT_TRUE(source && *source);
  auto added = models::ensure_connector_models(*state_, **source, *connector);
  ASSERT_TRUE(added) << added.error().chain();
  auto kept = models::ensure_tarvo_models_for(*state_, models::ModelScope::source(id));
  ASSERT_TRUE(kept) << kept.error().chain();

  Json doc = registry()["document"];
  EXPECT_EQ(doc["sources"][id].dump(),
            Json({{"id", id}, {"name", "Shop"}, {"connector", "woocommerce"}, {"state", "active"}}).dump());
  EXPECT_EQ(doc["integrations"]["woocommerce"]["connected"], true);
  ASSERT_TRUE(doc["tables"].contains("models.events")) << doc["tables"].dump();
  std::string purchase = c::registry_identity("event:" + id + ":purchase");
  ASSERT_TRUE(doc["events"].contains(purchase)) << doc["events"].dump();
  EXPECT_EQ(doc["events"][purchase]["mapping"], "canonical:" + id);
  EXPECT_EQ(doc["events"][purchase]["table"], "models.events");
}

// A mapped model edited to lose a mapped column leaves its mapping drifted,
// which the registry reports; a save that fits again clears it.
TEST_F(RegistryServed, AModelThatLostAMappedColumnIsReportedUntilTheMappingIsSavedAgain) {
  namespace models = tarvo_engine::models;
  auto made = models::insert_model_view(*state_, "Orders", std::nullopt,
                                        "SELECT 'purchase' AS kind, TIMESTAMP '2026-01-02 10:00:00' AS at, 'u1' AS who",
                                        models::ModelOwner::user());
  ASSERT_TRUE(made) << made.error().text();
  Json body = {{"inputType", "model"},    {"modelId", made->id},
               {"tableSchema", "models"}, {"tableName", made->slug},
               {"dataType", "event"},     {"columnMapping", {{"event_name", "kind"}, {"timestamp", "at"}}}};
  auto mapped = call("POST", "/v1/semantic-mappings", body.dump());
  ASSERT_EQ(mapped.status, 201u) << mapped.body;
  std::string mapping = Json::parse(mapped.body)["id"];
  EXPECT_EQ(registry()["document"]["problems"]["unavailable"], Json::array());

  auto edited = models::update(*state_, made->id, std::nullopt, std::nullopt,
                               std::string("SELECT TIMESTAMP '2026-01-02 10:00:00' AS at, 'u1' AS who"));
  ASSERT_TRUE(edited) << edited.error().text();
  Json problems = registry()["document"]["problems"]["unavailable"];
  ASSERT_EQ(problems.size(), 1u) << problems.dump();
  EXPECT_EQ(problems[0]["subject"], "semantic_mapping:" + mapping);
  auto listed = Json::parse(call("GET", "/v1/semantic-mappings").body)["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(problems[0]["reason"], listed[0]["driftError"]);

  body["columnMapping"] = {{"event_name", "=purchase"}, {"timestamp", "at"}};
  auto saved = call("PUT", "/v1/semantic-mappings/" + mapping, body.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(registry()["document"]["problems"]["unavailable"], Json::array());
}

}  // namespace
