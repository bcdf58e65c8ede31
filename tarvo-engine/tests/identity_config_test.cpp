#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/attribution_inputs.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/sources.hpp"
#include "engine/identity_graph/defaults.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "engine/identity_graph/key_part.hpp"
#include "engine/warehouse/error_text.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::identity_graph {
namespace {

using control::IdentityMapping;
using control::UserMapping;
using namespace std::chrono_literals;

class IdentityConfig : public control::test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(control::test::utc(2026, 1, 2, 3, 4, 5));
  }
  void source(const std::string& id, const std::string& name, const std::string& connector) {
    ASSERT_TRUE(
        control::sources::insert_source(db(), id, name, connector, nlohmann::ordered_json::object(), std::nullopt));
  }
  void model(const std::string& id, const std::string& name) {
    exec("INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('" + id + "', '" + name + "', '" +
         id + "_slug', 'SELECT 1', 'x', 'x')");
  }
  std::vector<std::string> keys() {
    auto systems = id_systems(db());
    EXPECT_TRUE(systems) << (systems ? "" : systems.error().chain());
    std::vector<std::string> out;
    if (systems) {
      for (const auto& s : *systems) out.push_back(s.key + "|" + s.name + "|" + s.kind);
    }
    return out;
  }
};

TEST_F(IdentityConfig, AnEmptyWorkspaceListsEmailAndPhone) {
  EXPECT_EQ(keys(), (std::vector<std::string>{"email|Email|shared", "phone|Phone|shared"}));
}

TEST_F(IdentityConfig, EachSourceAddsItsSystemsAndAStoredKeySuppressesOne) {
  source("1a2b3c4d-9999-0000-0000-000000000000", "Shop", "shopify");
  ASSERT_TRUE(control::insert_identity_id_system(db(), {.key = "shopify_1a2b3c4d_cookie_id",
                                                        .name = "A cookie",
                                                        .kind = "device",
                                                        .normalisation = "exact",
                                                        .source_id = "1a2b3c4d-9999-0000-0000-000000000000"}));
  EXPECT_EQ(keys(), (std::vector<std::string>{
                        "email|Email|shared",
                        "phone|Phone|shared",
                        "shopify_1a2b3c4d_cookie_id|A cookie|device",
                        "shopify_1a2b3c4d_user_id|Shop record ID|record",
                        "shopify_1a2b3c4d_device_id|Device ID|device",
                        "shopify_1a2b3c4d_customer_id|Customer ID|record",
                        "shopify_1a2b3c4d_click_id|Click ID|record",
                        "shopify_1a2b3c4d_onesignal_id|OneSignal ID|device",
                    }));
}

TEST_F(IdentityConfig, SourcesFollowTheTrustOrderThenTheirLowerCasedNames) {
  source("bbbbbbbb-1", "Beta", "stripe");
  source("aaaaaaaa-1", "alpha", "stripe");
  source("cccccccc-1", "Zed", "stripe");
  source("dddddddd-1", "Gone", "no_such_connector");  // not in the catalogue: no part in identity
  auto names = [&] {
    std::vector<std::string> out;
    auto sources = ordered_sources(db()).value();
    for (const auto& s : sources) out.push_back(s.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "Beta", "Zed"}));
  ASSERT_TRUE(control::set_setting(db(), "identity_trust", R"(["cccccccc-1"])"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Zed", "alpha", "Beta"}));
  ASSERT_TRUE(control::set_setting(db(), "identity_trust", R"(["cccccccc-1", 3])"));  // malformed: ignored
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "Beta", "Zed"}));
}

TEST_F(IdentityConfig, ModelsWithoutASourceAddTheirOwnSystems) {
  model("0f0f0f0f-aaaa", "Leads");
  ASSERT_TRUE(control::replace_user_mapping(
      db(), {.model_id = "0f0f0f0f-aaaa", .column_mapping = {{"user_id", "id"}}, .key_system = "email"}, {}, {}));
  auto systems = id_systems(db()).value();
  ASSERT_EQ(systems.size(), 4u);
  EXPECT_EQ(systems[2], (IdSystemOption{.key = "model_0f0f0f0f_user_id",
                                        .name = "Leads record ID",
                                        .kind = "record",
                                        .normalisation = "exact",
                                        .model_id = "0f0f0f0f-aaaa"}));
  EXPECT_EQ(systems[3].key, "model_0f0f0f0f_device_id");
  EXPECT_EQ(systems[3].name, "Device ID");
}

TEST_F(IdentityConfig, SystemChoiceChecksTheOwner) {
  std::vector<IdSystemOption> systems{
      {.key = "email", .name = "Email", .kind = "shared", .normalisation = "email"},
      {.key = "s_user", .name = "S", .kind = "record", .normalisation = "exact", .source_id = "s1"},
      {.key = "m_user", .name = "M", .kind = "record", .normalisation = "exact", .model_id = "m1"},
      {.key = "odd", .name = "Odd", .kind = "weird", .normalisation = "strange", .source_id = "s1"},
  };
  const std::string source_text =
      "That ID system belongs to another source. Pick a shared ID system or one of this source.";
  const std::string model_text = "That ID system belongs to a source. Pick a shared ID system or one of this model.";
  struct Case {
    MappingOwner owner;
    const char* key;
    std::string error;  // empty: accepted
  } cases[] = {
      {MappingOwner::source("s1"), "email", ""},
      {MappingOwner::source("s1"), "s_user", ""},
      {MappingOwner::source("s2"), "s_user", source_text},
      {MappingOwner::source("s1"), "m_user", source_text},
      {MappingOwner::model("m1"), "m_user", ""},
      {MappingOwner::model("m2"), "m_user", model_text},
      {MappingOwner::model("m1"), "s_user", model_text},
      {MappingOwner::model("m1"), "nope", "Unknown ID system for this workspace."},
  };
  for (const auto& c : cases) {
    auto r = check_system_choice(systems, c.owner, c.key);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.key << " for " << c.owner.id;
  }
  EXPECT_EQ(system_for_key(systems, "odd"), (IdSystemChoice{"odd", "record", "exact"}));
  EXPECT_EQ(system_for_key(systems, "EMAIL"), std::nullopt);
  EXPECT_EQ(tarvo_id_option().key, "tarvo_id");
}

TEST_F(IdentityConfig, UserMappingsReplaceKeepTheirCreationTimeAndDeleteTheirRows) {
  source("s1", "Shop", "shopify");
  model("m1", "Orders");
  UserMapping m{.model_id = "m1",
                .source_id = "s1",
                .column_mapping = {{"user_id", "id"}, {"email", "mail"}},
                .key_system = "email"};
  IdentityMapping row{.id = "i1",
                      .model_id = "m1",
                      .table_schema = "models",
                      .table_name = "orders",
                      .column_name = "mail",
                      .id_system = "email"};
  ASSERT_TRUE(control::replace_user_mapping(db(), m, {}, {row}));
  advance(5s);
  m.column_mapping = {{"user_id", "other"}};
  ASSERT_TRUE(control::replace_user_mapping(db(), m, {"i1"}, {}));
  EXPECT_EQ(control::user_mapping(db(), "m1").value(), m);
  EXPECT_EQ(text("SELECT created_at || ' ' || updated_at FROM user_mappings"),
            "2026-01-02T03:04:05Z 2026-01-02T03:04:10Z");
  EXPECT_TRUE(control::identity_mappings(db()).value().empty());
  EXPECT_EQ(control::user_mapping(db(), "m2").value(), std::nullopt);

  exec("UPDATE user_mappings SET column_mapping = '[1]'");  // a broken User mapping fails the read
  EXPECT_FALSE(control::user_mapping(db(), "m1"));
  EXPECT_EQ(control::delete_user_mapping(db(), "m1", {}).value(), true);
  EXPECT_EQ(control::delete_user_mapping(db(), "m1", {}).value(), false);
}

TEST_F(IdentityConfig, DeletingTheRowsOfARelationCountsEveryOwner) {
  source("s1", "Shop", "shopify");
  model("m1", "Orders");
  ASSERT_TRUE(control::insert_identity_mappings(db(), {{.id = "a",
                                                        .source_id = "s1",
                                                        .table_schema = "models",
                                                        .table_name = "orders",
                                                        .column_name = "mail",
                                                        .id_system = "email"},
                                                       {.id = "b",
                                                        .model_id = "m1",
                                                        .table_schema = "models",
                                                        .table_name = "orders",
                                                        .column_name = "mail",
                                                        .id_system = "email"},
                                                       {.id = "c",
                                                        .model_id = "m1",
                                                        .table_schema = "raw",
                                                        .table_name = "orders",
                                                        .column_name = "mail",
                                                        .id_system = "email"}}));
  EXPECT_EQ(control::delete_identity_mappings_on(db(), "models", "orders").value(), 2);
  EXPECT_EQ(control::identity_mappings(db()).value().size(), 1u);
  EXPECT_EQ(control::delete_identity_mapping(db(), "c").value(), true);
  EXPECT_EQ(control::delete_identity_mapping(db(), "c").value(), false);
}

TEST_F(IdentityConfig, ConnectorDefaultsBecomeTheModelsUserMappingOnce) {
  source("1a2b3c4d-0000", "Shop", "shopify");
  model("m1", "Customers");
  auto src = control::sources::source(db(), "1a2b3c4d-0000").value().value();
  auto mdl = control::model(db(), "m1").value().value();
  using tarvo_ingest::manifest::DefaultSystem;
  tarvo_ingest::manifest::ConnectorModelSpec spec;
  spec.fields = {{"user_id", "id"}, {"email", "email"}};
  ASSERT_TRUE(copy_defaults(db(), src, spec, mdl));  // no customer mapping declared: nothing
  EXPECT_EQ(control::user_mapping(db(), "m1").value(), std::nullopt);

  spec.customer = tarvo_ingest::manifest::CustomerDefaults{
      .key_system = DefaultSystem::Record,
      .identity = {{"email", DefaultSystem::Email}, {"device", DefaultSystem::Device}}};
  ASSERT_TRUE(copy_defaults(db(), src, spec, mdl));
  EXPECT_EQ(control::user_mapping(db(), "m1").value(), (UserMapping{.model_id = "m1",
                                                                    .source_id = "1a2b3c4d-0000",
                                                                    .column_mapping = spec.fields,
                                                                    .key_system = "shopify_1a2b3c4d_user_id"}));
  auto rows = control::identity_mappings(db()).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].table_schema + "." + rows[0].table_name + "." + rows[0].column_name, "models.m1_slug.email");
  EXPECT_EQ(rows[0].id_system, "email");
  EXPECT_EQ(rows[0].source_id, "1a2b3c4d-0000");
  EXPECT_EQ(rows[1].id_system, "shopify_1a2b3c4d_device_id");

  spec.fields = {{"user_id", "changed"}};  // later calls leave an existing mapping alone
  ASSERT_TRUE(copy_defaults(db(), src, spec, mdl));
  EXPECT_EQ(control::user_mapping(db(), "m1").value()->column_mapping.front().second, "id");
  EXPECT_EQ(control::identity_mappings(db()).value().size(), 2u);
}

TEST(MappingForTable, ResolvesTheKeyAndTheIdentifierColumnsOfTheSameRelation) {
  std::vector<IdSystemOption> systems{
      {.key = "email", .name = "Email", .kind = "shared", .normalisation = "email"},
      {.key = "phone", .name = "Phone", .kind = "shared", .normalisation = "e164_phone"},
      {.key = "shop_user_id", .name = "Shop", .kind = "record", .normalisation = "exact", .source_id = "s1"},
  };
  control::SemanticMapping people{.id = "p",
                                  .input_type = "source",
                                  .source_id = "s1",
                                  .table_schema = "raw",
                                  .table_name = "users",
                                  .data_type = "user",
                                  .column_mapping = {{"user_id", "id"}},
                                  .key_system = "shop_user_id"};
  auto row = [](std::string id, std::optional<std::string> source, std::string table, std::string column,
                std::string system) {
    return IdentityMapping{.id = std::move(id),
                           .source_id = std::move(source),
                           .table_schema = "raw",
                           .table_name = std::move(table),
                           .column_name = std::move(column),
                           .id_system = std::move(system)};
  };
  std::vector<IdentityMapping> identity{
      row("1", "s1", "users", "phone", "phone"),
      row("2", "s1", "users", "properties.email", "email"),  // a JSON path never counts
      row("3", "s2", "users", "email", "email"),             // another source
      row("4", "s1", "orders", "email", "email"),            // another table
      row("5", "s1", "users", "gone", "removed_system"),     // its system is gone
      row("6", "s1", "users", "email", "email"),
  };
  auto part = mapping_for_table(people, systems, identity);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->key_system, (IdSystemChoice{"shop_user_id", "record", "exact"}));
  EXPECT_EQ(part->source_id, "s1");
  EXPECT_EQ(part->column_mapping, people.column_mapping);
  EXPECT_EQ(part->identifiers, (std::vector<IdentifierColumn>{{"phone", {"phone", "shared", "e164_phone"}},
                                                              {"email", {"email", "shared", "email"}}}));

  auto no_key = people;
  no_key.key_system.reset();
  EXPECT_EQ(mapping_for_table(no_key, systems, identity), std::nullopt);
  auto removed = people;
  removed.key_system = "removed_system";
  EXPECT_EQ(mapping_for_table(removed, systems, identity), std::nullopt);
  auto sourceless = people;  // both without a source count as the same owner
  sourceless.source_id.reset();
  auto part2 = mapping_for_table(sourceless, systems, {row("7", std::nullopt, "users", "email", "email")});
  ASSERT_TRUE(part2);
  EXPECT_EQ(part2->identifiers.size(), 1u);
}

TEST(DuckdbErrorText, KeepsOneShortSentence) {
  std::string s180(180, 'x');
  std::string s181 = std::string(176, 'y') + "\u00e9\u00e9\u00e9\u00e9\u00e9";  // 181 characters, some of two bytes
  struct Case {
    std::string message;
    std::string text;
  } cases[] = {
      {"Binder Error: Referenced column \"x\" not found\nLINE 1: SELECT x", "Referenced column \"x\" not found"},
      {"\n  \r\nCatalog Error: Table with name t does not exist!\r\n", "Table with name t does not exist!"},
      {"Binder Error: Binder Error: Conversion Error: Catalog Error: deep", "deep"},
      {"Catalog Error: Binder Error: kept", "Binder Error: kept"},  // only in that order
      {"  \n \n", "  \n \n"},
      {s180, s180},
      {s181, std::string(176, 'y') + "\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(warehouse::duckdb_error_text(c.message), c.text) << c.message;
}

}  // namespace
}  // namespace tarvo_engine::identity_graph

namespace tarvo_engine::control {
namespace {

class AttributionInputs : public test::ControlFixture {};

TEST_F(AttributionInputs, AModelsInputsOldestFirstWithLenientDocuments) {
  exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
      "('m1', 'A', 'a', 'SELECT 1', 'x', 'x'), ('m2', 'B', 'b', 'SELECT 1', 'x', 'x')");
  exec(
      "INSERT INTO model_attribution_inputs (id, model_id, declaration, receipt, created_at, updated_at) VALUES "
      "('b', 'm1', '{\"conversion\":\"purchase\"}', NULL, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('a', 'm1', 'not json', '{broken', '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z'), "
      "('c', 'm1', '[]', '{\"rows\":3}', '2025-12-31T00:00:00Z', '2025-12-31T00:00:00Z'), "
      "('d', 'm2', '{}', NULL, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto inputs = attribution_inputs(db(), "m1");
  ASSERT_TRUE(inputs) << inputs.error().chain();
  ASSERT_EQ(inputs->size(), 3u);
  EXPECT_EQ((*inputs)[0].id, "c");
  EXPECT_EQ((*inputs)[0].receipt, nlohmann::ordered_json({{"rows", 3}}));
  EXPECT_EQ((*inputs)[1].id, "a");
  EXPECT_TRUE((*inputs)[1].declaration.is_null());
  EXPECT_EQ((*inputs)[1].receipt, std::nullopt);
  EXPECT_EQ((*inputs)[2].declaration, nlohmann::ordered_json({{"conversion", "purchase"}}));
  EXPECT_TRUE(attribution_inputs(db(), "none").value().empty());
}

}  // namespace
}  // namespace tarvo_engine::control
