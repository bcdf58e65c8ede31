// The mapping form of a model: its stored User mapping with the owner's
// identity columns, the user role's fields, the model's columns and ID
// systems, and the sources it may belong to.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/sources.hpp"
#include "engine/user_mappings/user_mappings.hpp"

namespace tarvo_engine::user_mappings {
namespace {

class UserMappingView : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    ASSERT_TRUE(control::sources::insert_source(state_->control(), "s1", "Shop", "shopify",
                                                nlohmann::ordered_json::object(), std::nullopt));
    control_sql(
        "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('0f0f0f0f-aaaa', 'Leads', "
        "'leads', 'SELECT 1', 'x', 'x')");
    control_sql(
        "INSERT INTO models (id, name, slug, sql, created_at, updated_at, tarvo_model) VALUES ('b1', "
        "'Customers', 'customers_builtin', 'SELECT 1', 'x', 'x', 'customers')");
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(conn->query("CREATE SCHEMA IF NOT EXISTS models"));
    ASSERT_TRUE(conn->query("CREATE VIEW models.leads AS SELECT 'k1' AS lead_id, 'a@x.com' AS mail"));
  }
  void control_sql(const std::string& sql) {
    auto r = state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().chain();
  }
};

TEST_F(UserMappingView, AModelWithoutAMappingShowsTheFormToFillIn) {
  auto form = view(*state_, "0f0f0f0f-aaaa");
  ASSERT_TRUE(form) << form.error().chain();
  EXPECT_EQ(form->mapping, std::nullopt);
  EXPECT_TRUE(form->identity.empty());
  ASSERT_FALSE(form->fields.empty());
  EXPECT_EQ(form->fields.front(), (RoleField{"user_id", "string"}));
  EXPECT_TRUE(std::none_of(form->fields.begin(), form->fields.end(),
                           [](const RoleField& f) { return f.name == "ingested_at"; }));
  auto field = [&](const std::string& name) {
    for (const auto& f : form->fields) {
      if (f.name == name) return f.data_type;
    }
    return std::string("(absent)");
  };
  EXPECT_EQ(field("created_at"), "timestamp");
  EXPECT_EQ(field("is_deleted"), "boolean");
  EXPECT_EQ(field("properties"), "json");
  ASSERT_EQ(form->columns.size(), 2u);
  EXPECT_EQ(form->columns[0].path, "lead_id");
  EXPECT_EQ(form->sources, (std::vector<SourceChoice>{{"s1", "Shop"}}));
  EXPECT_EQ(form->fixed_source_id, std::nullopt);
  ASSERT_FALSE(form->id_systems.empty());
  EXPECT_EQ(form->id_systems.back().key, "model_0f0f0f0f_device_id");  // the model's own come last
}

TEST_F(UserMappingView, AStoredMappingShowsItsOwnersIdentityColumns) {
  ASSERT_TRUE(control::replace_user_mapping(state_->control(),
                                            {.model_id = "0f0f0f0f-aaaa",
                                             .source_id = "s1",
                                             .column_mapping = {{"user_id", "lead_id"}},
                                             .key_system = "email"},
                                            {},
                                            {{.id = "i1",
                                              .source_id = "s1",
                                              .table_schema = "models",
                                              .table_name = "leads",
                                              .column_name = "mail",
                                              .id_system = "email"},
                                             {.id = "i2",
                                              .model_id = "0f0f0f0f-aaaa",
                                              .table_schema = "models",
                                              .table_name = "leads",
                                              .column_name = "lead_id",
                                              .id_system = "email"}}));
  auto form = view(*state_, "0f0f0f0f-aaaa").value();
  ASSERT_TRUE(form.mapping);
  EXPECT_EQ(form.mapping->source_id, "s1");
  EXPECT_EQ(form.identity, (std::vector<IdentityColumn>{{"i1", "mail", "email"}}));
}

TEST_F(UserMappingView, UnknownAndBuiltInModelsHaveNoForm) {
  EXPECT_EQ(view(*state_, "nope").error().message(), "No model with this id.");
  EXPECT_EQ(view(*state_, "b1").error().message(),
            "qel keeps this model in step with your sources; it has no mapping of its own.");
}

}  // namespace
}  // namespace tarvo_engine::user_mappings
