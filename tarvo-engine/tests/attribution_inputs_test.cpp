// The attribution inputs declared on stored models: their table names, the
// tables dropped before their model goes (a table that cannot be dropped
// keeps the model), and the run of a model whose input cannot be built.
#include "engine/control/attribution_inputs.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/attribution/inputs.hpp"
#include "engine/models/store.hpp"
#include "model_tables_support.hpp"

namespace {

namespace control = tarvo_engine::control;
namespace inputs = tarvo_engine::attribution::inputs;
namespace models = tarvo_engine::models;
namespace mt = tarvo_engine::model_tables;

class AttributionInputTables : public test::StoredModels<test::ApiFixture> {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start_engine();
    add_source("s1");
    orders_ = "raw." + sqltext::identifier(raw_table("s1", "orders"));
    warehouse(fmt::format("CREATE TABLE {0} (id INTEGER); INSERT INTO {0} VALUES (1), (2)", orders_));
  }

  // A model the user made, a view over the orders.
  control::Model user_model(const std::string& name) {
    auto m =
        models::insert_model_view(*state_, name, std::nullopt, "SELECT id FROM " + orders_, models::ModelOwner::user());
    EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error().text());
    return m ? *m : control::Model{};
  }

  // An input declared on the model at the time, as the attribution store
  // keeps it.
  void declare(const std::string& input_id, const std::string& model_id, const std::string& at) {
    exec(
        fmt::format("INSERT INTO model_attribution_inputs (id, model_id, declaration, receipt, created_at, updated_at) "
                    "VALUES ({0}, {1}, '{{\"modelVersionIds\":[\"v1\"]}}', NULL, {2}, {2})",
                    sqltext::literal(input_id), sqltext::literal(model_id), sqltext::literal(at)));
  }
  // The input's table as an earlier build left it.
  void build(const std::string& input_id) {
    warehouse(fmt::format("CREATE TABLE {} AS SELECT 'v1' AS model_version_id", inputs::table_sql(input_id)));
  }

  // What schema `models` holds of the names: "name kind", sorted.
  std::vector<std::string> objects(const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& name : names) {
      auto kind = kind_of(name);
      if (kind != "none") found.push_back(name + " " + kind);
    }
    return found;
  }

  std::vector<std::string> declared(const std::string& model_id) {
    std::vector<std::string> ids;
    auto read = control::attribution_inputs(state_->control(), model_id);
    EXPECT_TRUE(read);
    if (read) {
      for (const auto& i : *read) ids.push_back(i.id);
    }
    return ids;
  }

  std::string orders_;
};

constexpr const char* kFirst = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kSecond = "f0e1d2c3-b4a5-4968-8776-655443322110";
constexpr const char* kOther = "11111111-2222-4333-8444-555555555555";

TEST_F(AttributionInputTables, ATableIsNamedByTheInputIdWithoutItsHyphens) {
  EXPECT_EQ(inputs::table_name(kFirst), "attribution_input_0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d");
  EXPECT_EQ(inputs::table_sql(kFirst), "models.\"attribution_input_0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d\"");
}

TEST_F(AttributionInputTables, RemovingAModelDropsTheTablesOfItsInputs) {
  auto m = user_model("Orders");
  auto other = user_model("Other orders");
  declare(kFirst, m.id, "2026-12-28T10:00:00Z");
  declare(kSecond, m.id, "2026-12-28T10:01:00Z");
  declare(kOther, other.id, "2026-12-28T10:00:00Z");
  build(kFirst);
  build(kOther);  // the second input's table was never built: nothing to drop
  const std::vector<std::string> names = {inputs::table_name(kFirst), inputs::table_name(kSecond),
                                          inputs::table_name(kOther), "orders"};

  ASSERT_TRUE(models::delete_model(*state_, m.id));
  EXPECT_FALSE(*control::model(state_->control(), m.id));
  EXPECT_EQ(objects(names), std::vector<std::string>{inputs::table_name(kOther) + " BASE TABLE"});
  EXPECT_TRUE(declared(m.id).empty()) << "the input rows went with the model";
  EXPECT_EQ(declared(other.id), std::vector<std::string>{kOther});
}

TEST_F(AttributionInputTables, ATableThatCannotBeDroppedKeepsTheModelAsItIs) {
  auto m = user_model("Orders");
  declare(kFirst, m.id, "2026-12-28T10:00:00Z");
  declare(kSecond, m.id, "2026-12-28T10:01:00Z");
  // A view holds the first input's table name, so DROP TABLE refuses it.
  warehouse(fmt::format("CREATE VIEW {} AS SELECT 1 AS x", inputs::table_sql(kFirst)));
  build(kSecond);
  const std::vector<std::string> names = {inputs::table_name(kFirst), inputs::table_name(kSecond), "orders"};
  const auto before = objects(names);
  ASSERT_EQ(before.size(), 3u);

  auto removed = models::delete_model(*state_, m.id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), tarvo_engine::studio::StudioError::Kind::Engine);
  EXPECT_TRUE(removed.error().text().starts_with("The engine failed: ")) << removed.error().text();
  EXPECT_NE(removed.error().text().find(inputs::table_name(kFirst)), std::string::npos) << removed.error().text();
  EXPECT_TRUE(*control::model(state_->control(), m.id)) << "the row stays";
  EXPECT_EQ(objects(names), before) << "the view and the later input's table stay";
  EXPECT_EQ(declared(m.id), (std::vector<std::string>{kFirst, kSecond}));
}

TEST_F(AttributionInputTables, AStoredModelThatDeclaresInputsFailsItsRun) {
  const tarvo_engine::models::TableRef read{"raw", raw_table("s1", "orders")};
  add_model("plain", "SELECT id FROM " + orders_, {read});
  EXPECT_EQ(job(make_table("plain"))->status, "completed") << "a model without inputs runs";
  add_model("credited", "SELECT id FROM " + orders_, {read});
  EXPECT_EQ(job(make_table("credited"))->status, "completed");
  const auto before = rows("SELECT id FROM models.credited ORDER BY id");

  declare(kSecond, "credited", "2026-12-28T10:01:00Z");
  declare(kFirst, "credited", "2026-12-28T10:00:00Z");
  warehouse(fmt::format("INSERT INTO {} VALUES (3)", orders_));
  auto id = ok(mt::request_run(*state_, "credited", "manual"));
  ASSERT_TRUE(id);
  EXPECT_EQ(ended(*id), "failed");
  // The oldest input is the first tried; its declaration names no conversion.
  EXPECT_EQ(job(*id)->error,
            fmt::format("Attribution input {} could not be calculated: reading the attribution input: missing field "
                        "`conversionEvent`",
                        inputs::table_name(kFirst)));
  EXPECT_EQ(rows("SELECT id FROM models.credited ORDER BY id"), before) << "the table keeps its rows";
  EXPECT_EQ(table_row("credited")->last_run_status, "failed");

  auto again = ok(mt::request_run(*state_, "plain", "manual"));
  ASSERT_TRUE(again);
  EXPECT_EQ(ended(*again), "completed");
  EXPECT_EQ(rows("SELECT id FROM models.plain ORDER BY id"), (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
