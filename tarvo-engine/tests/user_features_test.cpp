// User Features: the columns a Tarvo-ID-keyed model adds to Customers, the
// checks with their sentences, and which features are active with the
// drift of those that fell out.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/definitions.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "engine/customer_properties/catalogue.hpp"
#include "engine/customer_properties/features.hpp"
#include "support/control_fixture.hpp"
#include "support/memory_warehouse.hpp"

namespace tarvo_engine::customer_properties {
namespace {

constexpr const char* kSource = "5a5a5a5a-0000-0000-0000-000000000000";

class UserFeatures : public control::test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    ASSERT_TRUE(control::sources::insert_source(db(), kSource, "Shop", "shopify", nlohmann::ordered_json::object(),
                                                std::nullopt));
    warehouse_.open();
    run("CREATE SCHEMA models");
    run("CREATE TABLE models.scores (customer_key VARCHAR, plan VARCHAR, ltv DOUBLE, email VARCHAR, country VARCHAR, "
        "extra JSON, tags VARCHAR[])");
    run("INSERT INTO models.scores VALUES ('t1', 'pro', 10.5, 'a@x.com', 'FI', '{}', ['a']), "
        "('t2', 'free', 0, NULL, NULL, NULL, NULL)");
  }
  void run(const std::string& sql) { warehouse_.run(sql); }
  control::SemanticMapping feature(const std::string& id, const std::string& table,
                                   std::vector<std::pair<std::string, std::string>> columns,
                                   const std::string& created = "2026-01-01T00:00:00Z") {
    return {.id = id,
            .input_type = "source",
            .source_id = kSource,
            .table_schema = "models",
            .table_name = table,
            .data_type = "user",
            .column_mapping = std::move(columns),
            .key_system = "tarvo_id",
            .created_at = created};
  }
  std::vector<std::string> names(const control::SemanticMapping& m) {
    auto r = resolve_user_feature_columns(warehouse_.conn(), m);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& c : r->second) out.push_back(c.name + "<" + c.column + ":" + c.display_type);
    }
    return out;
  }
  std::optional<std::string> drift_of(const std::string& id) {
    return control::semantic_mapping(db(), id).value().value().drift_error;
  }
  test::MemoryWarehouse warehouse_;
};

TEST_F(UserFeatures, TheWildcardAddsTheFreeScalarColumnsAfterTheExplicitOnes) {
  EXPECT_EQ(names(feature("f", "scores", {{"user_id", "customer_key"}})),
            (std::vector<std::string>{"plan<plan:string", "ltv<ltv:number", "email<email:string"}));
  EXPECT_EQ(names(feature("f", "scores", {{"user_id", "customer_key"}, {"tier", "plan"}, {"properties", "*"}})),
            (std::vector<std::string>{"tier<plan:string", "plan<plan:string", "ltv<ltv:number", "email<email:string"}));
  EXPECT_EQ(names(feature("f", "scores", {{"user_id", " customer_key "}, {"Lifetime Value", "ltv"}})),
            (std::vector<std::string>{"lifetime_value<ltv:number"}));
}

TEST_F(UserFeatures, AMappingThatCannotResolveSaysWhy) {
  run("CREATE TABLE models.only_json (customer_key VARCHAR, extra JSON)");
  struct Case {
    control::SemanticMapping mapping;
    std::string error;
  } cases[] = {
      {feature("f", "scores", {{"plan", "plan"}}), "User Feature mapping requires a Tarvo ID column (`user_id`)."},
      {feature("f", "scores", {{"user_id", "  "}}), "User Feature mapping requires a Tarvo ID column (`user_id`)."},
      {feature("f", "scores", {{"user_id", "*"}}),
       "User Feature `user_id` must be a column holding each customer's Tarvo ID."},
      {feature("f", "scores", {{"user_id", "=x"}}),
       "User Feature `user_id` must be a column holding each customer's Tarvo ID."},
      {feature("f", "scores", {{"user_id", "vuid"}}), "user_id: \"vuid\" is not a column of models.scores."},
      {feature("f", "scores", {{"user_id", "customer_key"}, {"tier", "=gold"}}),
       "tier: User Feature properties must reference a column of models.scores."},
      {feature("f", "scores", {{"user_id", "customer_key"}, {"tier", "level"}}),
       "tier: \"level\" is not a column of models.scores."},
      {feature("f", "scores", {{"user_id", "customer_key"}, {"Source ID", "plan"}}),
       "Property name \"Source ID\" is reserved or invalid for Customers."},
      {feature("f", "scores", {{"user_id", "customer_key"}, {"Tier", "plan"}, {"tier", "ltv"}}),
       "Duplicate Customer column \"tier\" in this User Feature mapping."},
      {feature("f", "only_json", {{"user_id", "customer_key"}}),
       "User Feature model models.only_json has no scalar columns besides \"customer_key\" to add to Customers."},
  };
  for (const auto& c : cases) {
    auto r = resolve_user_feature_columns(warehouse_.conn(), c.mapping);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto gone = resolve_user_feature_columns(warehouse_.conn(), feature("f", "gone", {{"user_id", "customer_key"}}));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("This mapping would break its view: ")) << gone.error().message();
}

TEST_F(UserFeatures, ValidationRefusesClashesAndRowsWithoutOneTarvoId) {
  run("CREATE TABLE models.twice (customer_key VARCHAR, score INTEGER)");
  run("INSERT INTO models.twice VALUES ('42', 1), ('42', 2), ('7', 1), ('7', 2), ('7', 3), ('1', 1)");
  run("CREATE TABLE models.blank (customer_key VARCHAR, score INTEGER)");
  run("INSERT INTO models.blank VALUES ('7', 1), ('7', 2), (' ', 3), (NULL, 4)");
  ASSERT_TRUE(control::upsert_semantic_mapping(
      db(), feature("older", "scores", {{"user_id", "customer_key"}, {"plan", "plan"}}, "2025-01-01T00:00:00Z"), {},
      {}));
  exec(
      "INSERT INTO computed_properties (id, name, view_name, config, status, created_at, updated_at) VALUES ('c1', "
      "'Orders', 'v', '{\"propertySource\": \"user_profile\", \"dimension\": \"order_count\"}', 'attention', 'x', "
      "'x')");
  struct Case {
    control::SemanticMapping mapping;
    std::string error;
  } cases[] = {
      {feature("f", "scores", {{"user_id", "customer_key"}, {"country", "plan"}}),
       "Column \"country\" conflicts with a built-in Customers column. Alias it in your SQL."},
      {feature("f", "scores", {{"user_id", "customer_key"}, {"order_count", "ltv"}}),
       "Column \"order_count\" conflicts with the computed property \"Orders\". Choose another column name."},
      {feature("f", "scores", {{"user_id", "customer_key"}, {"plan", "ltv"}}),
       "Column \"plan\" is already added to Customers by \"scores\". Choose another column name."},
      {feature("f", "twice", {{"user_id", "customer_key"}}),
       "User Feature model returned 3 rows for Tarvo ID \"7\". Group by Tarvo ID so there is at most one row per "
       "customer."},
      {feature("f", "blank", {{"user_id", "customer_key"}}),
       "User Feature model returned 2 row(s) with an empty Tarvo ID. Filter out NULL Tarvo IDs before mapping."},
  };
  for (const auto& c : cases) {
    auto r = validate_user_feature(db(), warehouse_.conn(), c.mapping, std::nullopt);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The mapping being updated does not clash with itself.
  auto same = validate_user_feature(db(), warehouse_.conn(),
                                    feature("new", "scores", {{"user_id", "customer_key"}, {"plan", "ltv"}}), "older");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->label, "scores");
  auto join = same->to_join();
  EXPECT_EQ(join.relation, "\"models\".\"scores\"");
  EXPECT_EQ(join.columns, (std::vector<std::pair<std::string, std::string>>{{"ltv", "plan"}}));
}

TEST_F(UserFeatures, TheOlderFeatureKeepsAClashingColumnAndTheNewerDrifts) {
  run("CREATE TABLE models.plans (vuid_key VARCHAR, plan VARCHAR)");
  run("INSERT INTO models.plans VALUES ('t1', 'pro')");
  ASSERT_TRUE(control::upsert_semantic_mapping(
      db(), feature("a-older", "scores", {{"user_id", "customer_key"}, {"plan", "plan"}}, "2025-01-01T00:00:00Z"), {},
      {}));
  auto newer = feature("b-newer", "plans", {{"user_id", "vuid_key"}}, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(control::upsert_semantic_mapping(db(), newer, {}, {}));
  auto broken = feature("c-broken", "gone", {{"user_id", "customer_key"}}, "2026-02-01T00:00:00Z");
  ASSERT_TRUE(control::upsert_semantic_mapping(db(), broken, {}, {}));

  // Only the view's rebuild records drift; the newer one clashes only with the older's accepted name.
  auto quiet = active_user_features(db(), warehouse_.conn(), false).value();
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(drift_of("b-newer"), std::nullopt);
  auto active = active_user_features(db(), warehouse_.conn(), true).value();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].mapping_id, "a-older");
  EXPECT_EQ(drift_of("a-older"), std::nullopt);
  EXPECT_EQ(drift_of("b-newer"), "Column \"plan\" conflicts with another active User Feature.");
  ASSERT_TRUE(drift_of("c-broken"));
  EXPECT_TRUE(drift_of("c-broken")->starts_with("This mapping would break its view: "));
  EXPECT_EQ(check_computed_collision(db(), warehouse_.conn(), "plan").error().message(),
            "Customers already has a User Feature column \"plan\" (from \"scores\"); choose another property name.");
  EXPECT_TRUE(check_computed_collision(db(), warehouse_.conn(), "ltv"));

  // Once the older stops adding plan, the newer comes in and its drift is cleared.
  run("CREATE OR REPLACE TABLE models.scores (customer_key VARCHAR, score DOUBLE)");
  run("INSERT INTO models.scores VALUES ('t1', 1)");
  ASSERT_TRUE(control::upsert_semantic_mapping(
      db(), feature("a-older", "scores", {{"user_id", "customer_key"}}, "2025-01-01T00:00:00Z"), {}, {}));
  active = active_user_features(db(), warehouse_.conn(), true).value();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(drift_of("b-newer"), std::nullopt);
}

TEST_F(UserFeatures, TheCatalogueListsEachNameOnceByItsFirstOrigin) {
  EXPECT_TRUE(listed_customer_properties(db(), warehouse_.conn()).value().empty());  // before the first identity run
  run("CREATE SCHEMA identity");
  run("CREATE TABLE identity.customer_list (vuid VARCHAR, properties JSON, updated_at TIMESTAMP, resolved_at "
      "TIMESTAMP)");
  run("INSERT INTO identity.customer_list VALUES ('t1', '{\"plan\": \"x\", \"tier\": 1, \"order_count\": 2}', "
      "NULL, '2026-01-05 06:07:08')");
  run("CREATE TABLE models.customer_source_records (source_id VARCHAR, source_updated_at TIMESTAMP, changed_at "
      "TIMESTAMP, is_deleted BOOLEAN, properties JSON)");
  run("INSERT INTO models.customer_source_records VALUES ('" + std::string(kSource) +
      "', '2026-01-02 00:00:00', NULL, false, '{\"tier\": 1}'), ('deleted-source', '2026-01-03 00:00:00', NULL, "
      "false, '{\"tier\": 2}')");
  ASSERT_TRUE(control::upsert_semantic_mapping(
      db(), feature("f1", "scores", {{"user_id", "customer_key"}, {"plan", "plan"}}), {}, {}));
  exec(
      "INSERT INTO computed_properties (id, name, view_name, config, status, created_at, updated_at) VALUES ('c1', "
      "'Orders', 'v', '{\"propertySource\": \"user_profile\", \"kind\": \"event_aggregate\", \"dimension\": "
      "\"order_count\"}', 'live', 'x', 'x')");
  ASSERT_TRUE(control::change_definition(
      db(), {.subject_id = control::user_prop_subject("city"), .display_name = "Town", .status = "hidden"}));

  auto listed = listed_customer_properties(db(), warehouse_.conn());
  ASSERT_TRUE(listed) << listed.error().chain();
  std::vector<std::string> seen;
  for (const auto& p : *listed) seen.push_back(p.property + ":" + p.kind);
  EXPECT_EQ(seen.size(), 21u + 1 + 1 + 1);  // plan once, as the feature; order_count once, as computed
  EXPECT_EQ(seen[21], "plan:feature");
  EXPECT_EQ(seen[22], "order_count:feature");
  EXPECT_EQ(seen[23], "tier:passthrough");
  const auto& city = (*listed)[8];
  EXPECT_EQ(city.property, "city");
  EXPECT_EQ(city.display_name, "Town");
  EXPECT_EQ(city.status, "hidden");
  EXPECT_EQ(city.subject_id, "event:$user/prop:city");
  EXPECT_EQ(city.last_seen_at, "2026-01-05T06:07:08Z");
  EXPECT_EQ((*listed)[21].sources, (std::vector<std::string>{"scores"}));
  const auto& computed = (*listed)[22];
  EXPECT_EQ(computed.data_type, "number");
  EXPECT_EQ(computed.display_name, "Orders");
  EXPECT_FALSE(computed.editable);
  const auto& tier = (*listed)[23];
  EXPECT_EQ(tier.sources, (std::vector<std::string>{"Shop", "deleted-source"}));  // an unknown id stays an id
  EXPECT_EQ(tier.last_seen_at, "2026-01-03T00:00:00Z");
  EXPECT_EQ(tier.data_type, "integer");
}

}  // namespace
}  // namespace tarvo_engine::customer_properties
