// User Feature models: editing, switching off and deleting a model that a
// User Feature mapping maps rebuilds the Customers' user-level properties;
// a rebuild that fails is logged and the operation stands; other models
// leave the Customers as they are.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/computed/computed.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/models.hpp"
#include "engine/models/enable.hpp"
#include "engine/models/store.hpp"
#include "engine/workspace/workspace.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"
#include "sqltext/quote.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;
namespace models = tarvo_engine::models;

class UserFeatureModels : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(
        conn->query("CREATE TABLE raw.people (id INTEGER, plan VARCHAR); INSERT INTO raw.people VALUES (1, 'a')"));
  }

  void exec(const std::string& sql) {
    auto done = state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }

  control::Model make(const std::string& name) {
    auto m = models::insert_model_view(*state_, name, std::nullopt, "SELECT id, plan FROM raw.people",
                                       models::ModelOwner::user());
    EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error().text());
    return m ? *m : control::Model{};
  }

  // A People mapping of the model by the ID system, written as the mapping
  // store keeps it; by `tarvo_id` it is a User Feature mapping.
  void map_people(const control::Model& m, const std::string& key_system) {
    exec(fmt::format(
        "INSERT INTO semantic_mappings (id, input_type, model_id, table_schema, table_name, data_type, "
        "column_mapping, key_system, created_at, updated_at) VALUES ({}, 'model', {}, 'models', {}, 'user', "
        "'{{\"user_id\":\"id\"}}', {}, '2026-12-28T10:00:00Z', '2026-12-28T10:00:00Z')",
        sqltext::literal("map-" + m.id), sqltext::literal(m.id), sqltext::literal(m.slug),
        sqltext::literal(key_system)));
  }

  // A user-level event aggregate stored "live": the Customers' rebuild
  // checks it again and, in this workspace without customers, stores it
  // "attention".
  void live_aggregate() {
    control::ComputedProperty p{.id = "orders",
                                .name = "Orders",
                                .view_name = "orders",
                                .config = Json{{"dimension", "orders"},
                                               {"kind", "event_aggregate"},
                                               {"propertySource", "user_profile"},
                                               {"eventAggregate", {{"eventName", "purchase"}, {"measure", "count"}}}},
                                .status = "live",
                                .error = std::nullopt,
                                .created_at = "2026-12-28T10:00:00Z",
                                .updated_at = "2026-12-28T10:00:00Z"};
    ASSERT_TRUE(control::save_computed_property(state_->control(), p));
  }

  std::string aggregate_status() {
    auto p = control::computed_property(state_->control(), "orders");
    EXPECT_TRUE(p && *p);
    if (!p || !*p) return "gone";
    return (*p)->status + ((*p)->error ? " " + *(*p)->error : "");
  }

  struct Operation {
    std::string name;
    std::function<bool(const control::Model&)> run;
    std::string warning;  // logged when the rebuild fails
  };
  std::vector<Operation> operations() {
    return {
        {"edit",
         [this](const control::Model& m) {
           auto done = models::update(*state_, m.id, m.name + " renamed", std::nullopt, std::nullopt);
           EXPECT_TRUE(done) << (done ? "" : done.error().text());
           return done.has_value();
         },
         "could not refresh Customers after User Feature edit: "},
        {"switch off",
         [this](const control::Model& m) {
           auto done = models::set_enabled(*state_, m.id, false);
           EXPECT_TRUE(done) << (done ? "" : done.error().text());
           return done.has_value();
         },
         "could not refresh Customers after User Feature toggle: "},
        {"delete",
         [this](const control::Model& m) {
           auto done = models::delete_model(*state_, m.id);
           EXPECT_TRUE(done) << (done ? "" : done.error().text());
           return done.has_value();
         },
         "could not refresh Customers after deleting User Feature model: "},
    };
  }

  // The warnings with the text, each as "model=<id>: <the rest>".
  static std::vector<std::string> warnings(const slog::Capture& cap, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& r : cap.records()) {
      if (r.level != slog::Level::Warn || !r.message.starts_with(text)) continue;
      std::string model;
      for (const auto& f : r.fields) {
        if (f.name == "model") model = f.value.text;
      }
      found.push_back("model=" + model + ": " + r.message.substr(text.size()));
    }
    return found;
  }
};

TEST_F(UserFeatureModels, EachChangeOfAUserFeatureModelRebuildsTheCustomersProperties) {
  const std::string attention = "attention " + std::string(tarvo_engine::computed::kNoCustomers);
  int n = 0;
  for (const auto& op : operations()) {
    // A model mapped by another ID system is mapped, but no User Feature
    // model; a model without mappings is neither.
    auto plain = make(fmt::format("Plain {}", ++n));
    auto by_email = make(fmt::format("By email {}", n));
    map_people(by_email, "email");
    auto feature = make(fmt::format("Feature {}", n));
    map_people(feature, "tarvo_id");
    EXPECT_TRUE(models::mapped(*state_, feature.id).user_feature);
    EXPECT_FALSE(models::mapped(*state_, by_email.id).user_feature);

    live_aggregate();
    slog::Capture cap;
    ASSERT_TRUE(op.run(plain)) << op.name;
    ASSERT_TRUE(op.run(by_email)) << op.name;
    EXPECT_EQ(aggregate_status(), "live") << op.name << ": only a User Feature model rebuilds the Customers";
    ASSERT_TRUE(op.run(feature)) << op.name;
    EXPECT_EQ(aggregate_status(), attention) << op.name;
    EXPECT_TRUE(warnings(cap, op.warning).empty()) << op.name;
  }
}

TEST_F(UserFeatureModels, ARebuildThatFailsIsLoggedAndTheChangeStands) {
  live_aggregate();
  exec(
      "CREATE TRIGGER refuse_status BEFORE UPDATE ON computed_properties BEGIN SELECT RAISE(ABORT, 'disk I/O "
      "error'); END");
  int n = 0;
  for (const auto& op : operations()) {
    auto feature = make(fmt::format("Feature {}", ++n));
    map_people(feature, "tarvo_id");
    slog::Capture cap;
    ASSERT_TRUE(op.run(feature)) << op.name;
    auto logged = warnings(cap, op.warning);
    ASSERT_EQ(logged.size(), 1u) << op.name;
    EXPECT_TRUE(logged[0].starts_with("model=" + feature.id + ": ")) << logged[0];
    EXPECT_NE(logged[0].find("disk I/O error"), std::string::npos) << logged[0];
    EXPECT_EQ(aggregate_status(), "live") << op.name;
    auto row = control::model(state_->control(), feature.id);
    ASSERT_TRUE(row);
    if (op.name == "edit") {
      ASSERT_TRUE(*row);
      EXPECT_EQ((*row)->name, feature.name + " renamed");
    } else if (op.name == "switch off") {
      ASSERT_TRUE(*row);
      EXPECT_FALSE((*row)->enabled);
    } else {
      EXPECT_FALSE(*row) << "the model is gone";
    }
  }
}

}  // namespace
