// The models a connector ships for each of its sources: added once their
// data arrived, kept at the connector's SQL, edits moved to copies, name
// clashes explained, and the source's settings reaching SQL only as literals.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/jobs/follow_ups.hpp"
#include "engine/models/kept.hpp"
#include "engine/models/store.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqltext/quote.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;
namespace models = tarvo_engine::models;

TEST(ConnectorModelConfig, SettingsBecomeSqlLiterals) {
  auto out = models::config_as_literals(
      nlohmann::json{{"store", "it's"}, {"n", 3}, {"on", true}, {"none", nullptr}, {"nested", {{"x", "a'b"}}}});
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ((*out)["store"], "'it''s'");
  EXPECT_EQ((*out)["n"], "3");
  EXPECT_EQ((*out)["on"], "TRUE");
  EXPECT_EQ((*out)["none"], "NULL");
  EXPECT_EQ((*out)["nested"]["x"], "'a''b'");
  auto nul = models::config_as_literals(nlohmann::json{{"nested", {{"bad", std::string("a\0b", 3)}}}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "The source's setting nested.bad holds a NUL byte, which SQL text cannot carry.");
}

class ConnectorModels : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    auto c = tarvo_engine::connectors::Connector::resolve(state_->control(), "woocommerce");
    ASSERT_TRUE(c);
    woo_.emplace(std::move(*c));
  }

  void add_source(const std::string& id, const std::string& name) {
    ASSERT_TRUE(control::sources::insert_source(state_->control(), id, name, "woocommerce",
                                                Json{{"store_url", "https://shop.example.com"}}, std::nullopt));
  }
  control::sources::Source source(const std::string& id) {
    auto s = control::sources::source(state_->control(), id);
    EXPECT_TRUE(s && *s);
    return **s;
  }
  void warehouse(const std::string& sql) {
    auto conn = state_->workspace().warehouse();
    auto done = conn->query(sql);
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }
  std::string raw(const std::string& source_id, const std::string& stream) {
    return "raw." + sqltext::identifier(tarvo_ingest::duckdb::raw_table_name("woocommerce", source_id, stream));
  }
  void import_orders(const std::string& source_id) {
    warehouse(fmt::format(
        "CREATE OR REPLACE TABLE {} AS SELECT 1 AS id, '1001' AS number, 'completed' AS status, 'eur' AS currency, "
        "CAST(12.5 AS DECIMAL(18, 2)) AS total, 7 AS customer_id, 'card' AS payment_method, "
        "CAST('{{\"email\": \" Ann@Example.com \"}}' AS JSON) AS billing, TIMESTAMP '2026-01-02 10:00:00' AS "
        "date_created_gmt, TIMESTAMP '2026-01-02 10:05:00' AS date_paid_gmt",
        raw(source_id, "orders")));
  }
  void import_customers(const std::string& source_id) {
    warehouse(fmt::format(
        "CREATE OR REPLACE TABLE {} AS SELECT 7 AS id, 'ann@example.com' AS email, 'Ann' AS first_name, 'Lee' AS "
        "last_name, 'ann' AS username, 'customer' AS role, true AS is_paying_customer, "
        "CAST('{{\"phone\": \"+44 20 7946 0000\", \"country\": \"GB\"}}' AS JSON) AS billing, "
        "TIMESTAMP '2025-12-01' AS date_created_gmt, TIMESTAMP '2026-01-02' AS date_modified_gmt",
        raw(source_id, "customers")));
  }
  models::ConnectorModelsReport keep(const std::string& source_id) {
    auto r = models::ensure_connector_models(*state_, source(source_id), *woo_);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    return r ? *r : models::ConnectorModelsReport{};
  }
  std::vector<control::Model> own(const std::string& source_id) {
    auto list = control::source_models(state_->control(), source_id);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<control::Model>{};
  }
  void set_sql(const std::string& id, const std::string& sql) {
    auto done = state_->control().with([&](sqlite::Connection& c) {
      return c.exec(
          fmt::format("UPDATE models SET sql = {} WHERE id = {}", sqltext::literal(sql), sqltext::literal(id)));
    });
    ASSERT_TRUE(done);
  }

  // A source's orders model whose newer shipped SQL its table cannot take
  // yet: kept at an earlier shipped SQL, its own SQL `edited` (the earlier
  // one when empty), and the orders table without a column the newer SQL
  // reads, as before the next sync brings it.
  struct HeldBack {
    std::string model_id, shipped, earlier;
  };
  HeldBack hold_back(const std::string& id, const std::string& edited = {}) {
    add_source(id, "Shop");
    import_orders(id);
    keep(id);
    auto orders = own(id).at(0);
    HeldBack held{orders.id, orders.sql, fmt::format("SELECT id, status FROM {}", raw(id, "orders"))};
    set_sql(orders.id, edited.empty() ? held.earlier : edited);
    EXPECT_TRUE(control::set_source_model(state_->control(), orders.id, std::string("order_events"), held.earlier));
    warehouse(fmt::format("ALTER TABLE {} DROP COLUMN payment_method", raw(id, "orders")));
    return held;
  }
  // The next sync brings the column: the model takes the newer SQL in place,
  // with no copy and no problem.
  models::ConnectorModelsReport take_newer(const std::string& id, const HeldBack& held) {
    warehouse(fmt::format("ALTER TABLE {} ADD COLUMN payment_method VARCHAR", raw(id, "orders")));
    auto report = keep(id);
    EXPECT_TRUE(report.copied.empty()) << ::testing::PrintToString(report.copied);
    EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
    auto after = control::model(state_->control(), held.model_id);
    EXPECT_TRUE(after && *after);
    if (after && *after) {
      EXPECT_EQ((*after)->sql, held.shipped);
      EXPECT_EQ((*after)->source_model_sql, held.shipped);
    }
    return report;
  }

  std::optional<tarvo_engine::connectors::Connector> woo_;
};

TEST_F(ConnectorModels, AModelIsAddedOnceItsDataHasArrived) {
  add_source("aaaa1111-2222-3333-4444-555566667777", "Shop");
  const std::string id = "aaaa1111-2222-3333-4444-555566667777";
  auto nothing = keep(id);
  EXPECT_TRUE(nothing.added.empty()) << "no data yet";
  EXPECT_TRUE(nothing.problems.empty());
  EXPECT_TRUE(own(id).empty());

  import_orders(id);
  auto first = keep(id);
  EXPECT_EQ(first.added, std::vector<std::string>{"Shop orders"});
  import_customers(id);
  auto second = keep(id);
  EXPECT_EQ(second.added, std::vector<std::string>{"Shop customers"});
  EXPECT_EQ(tarvo_engine::jobs::shipped_models_lines(second, "WooCommerce"),
            std::vector<std::string>{"Added 1 model that WooCommerce ships, in Studio."});
  auto list = own(id);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& m : list) {
    EXPECT_EQ(m.status, "valid") << m.name << ": " << m.error.value_or("");
    EXPECT_EQ(m.source_model_sql, m.sql);
  }
  // The shipped SQL reads the orders; its rows are there.
  auto reader = state_->workspace().reader();
  auto r = reader->query("SELECT event_name, email, currency FROM models.shop_orders");
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->row_count(), 1u);
  EXPECT_EQ(r->text(0, 0).value().value_or(""), "purchase");
  EXPECT_EQ(r->text(0, 1).value().value_or(""), "ann@example.com");
  EXPECT_EQ(r->text(0, 2).value().value_or(""), "EUR");
  auto again = keep(id);
  EXPECT_TRUE(again.added.empty() && again.updated.empty() && again.copied.empty()) << "nothing changes twice";
}

TEST_F(ConnectorModels, AnEditMovesToACopyAndTheTemplateGetsItsSqlBack) {
  const std::string id = "bbbb1111-2222-3333-4444-555566667777";
  add_source(id, "Shop");
  import_orders(id);
  keep(id);
  auto orders = own(id).at(0);
  const auto shipped = orders.sql;
  // A copy named "Shop orders copy" already exists: the next copy takes " 2".
  ASSERT_TRUE(models::insert_model_view(*state_, "Shop orders copy", std::nullopt, "SELECT 1 AS x",
                                        models::ModelOwner::user()));
  set_sql(orders.id, "SELECT 1 AS edited");
  auto report = keep(id);
  EXPECT_EQ(report.copied, std::vector<std::string>{"Shop orders \u2192 Shop orders copy 2"});
  EXPECT_TRUE(report.updated.empty()) << "copied, not updated";
  auto after = control::model(state_->control(), orders.id);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->sql, shipped);
  auto copy_id = control::model_id_by_slug(state_->control(), "shop_orders_copy_2");
  ASSERT_TRUE(copy_id && *copy_id);
  auto copy = control::model(state_->control(), **copy_id);
  EXPECT_EQ((*copy)->sql, "SELECT 1 AS edited");
  EXPECT_EQ((*copy)->source_id, std::nullopt) << "the copy is the user's own";
}

// A shop's orders model from before refunds were kept, over an orders table
// of that time (no refunds column until its next sync): it takes the newer
// SQL in place, with no copy made of it, and reads the paid orders at once.
TEST_F(ConnectorModels, AnOrdersTableWithoutRefundsTakesTheNewerSqlInPlace) {
  const std::string id = "abab1111-2222-3333-4444-555566667777";
  add_source(id, "Shop");
  warehouse(fmt::format(
      "CREATE OR REPLACE TABLE {} AS SELECT * FROM (VALUES (1, '1001', 'completed', 12.5, TIMESTAMP '2026-01-02 "
      "10:05:00'), (2, '1002', 'pending', 30.0, NULL)) AS t(id, number, status, total, date_paid_gmt)",
      raw(id, "orders")));
  warehouse(fmt::format(
      "ALTER TABLE {0} ADD COLUMN currency VARCHAR DEFAULT 'eur'; ALTER TABLE {0} ADD COLUMN customer_id BIGINT; "
      "ALTER TABLE {0} ADD COLUMN payment_method VARCHAR; ALTER TABLE {0} ADD COLUMN billing JSON; "
      "ALTER TABLE {0} ADD COLUMN date_created_gmt TIMESTAMP",
      raw(id, "orders")));
  keep(id);
  auto list = own(id);
  ASSERT_EQ(list.size(), 1u) << "the shipped model reads the older table";
  auto orders = list[0];
  const auto shipped = orders.sql;
  const std::string earlier = fmt::format("SELECT * FROM {} AS o WHERE o.status NOT IN ('trash')", raw(id, "orders"));
  set_sql(orders.id, earlier);
  ASSERT_TRUE(control::set_source_model(state_->control(), orders.id, std::string("order_events"), earlier));

  auto report = keep(id);
  EXPECT_EQ(report.updated, std::vector<std::string>{"Shop orders"});
  EXPECT_TRUE(report.copied.empty()) << ::testing::PrintToString(report.copied);
  EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
  auto after = control::model(state_->control(), orders.id);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->sql, shipped);
  auto reader = state_->workspace().reader();
  auto r = reader->query("SELECT string_agg(insert_id || ' ' || total, ',') FROM models.shop_orders");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->text(0, 0).value().value_or(""), "woocommerce_order_1 12.5");
}

// A newer shipped SQL that the source's table cannot take yet (a column
// its next sync brings) leaves the model at the SQL it has: the sync says
// so each time, and no edit of the user's is taken to be there, so no copy
// is made of the older shipped SQL, however often the change is tried.
TEST_F(ConnectorModels, ANewerSqlTheTableCannotTakeYetIsTriedAgainWithoutACopy) {
  const std::string id = "acac1111-2222-3333-4444-555566667777";
  const auto held = hold_back(id);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto report = keep(id);
    EXPECT_TRUE(report.updated.empty()) << attempt;
    EXPECT_TRUE(report.copied.empty()) << attempt << ": " << ::testing::PrintToString(report.copied);
    ASSERT_EQ(report.problems.size(), 1u) << attempt;
    EXPECT_TRUE(report.problems[0].starts_with(
        "Could not change the model \u201cShop orders\u201d to the connector's newer SQL: "))
        << report.problems[0];
    auto kept = control::model(state_->control(), held.model_id);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->sql, held.earlier) << attempt;
  }
  auto copy = control::model_id_by_slug(state_->control(), "shop_orders_copy");
  ASSERT_TRUE(copy);
  EXPECT_FALSE(*copy) << "no copy of SQL nobody edited";

  auto report = take_newer(id, held);
  EXPECT_EQ(report.updated, std::vector<std::string>{"Shop orders"});
  EXPECT_EQ(own(id).size(), 1u);
}

// The user's edit of a model whose newer shipped SQL the table cannot take
// yet is moved to a copy once: the runs that try the change again make no
// more copies, the change goes through once the table can take it, and an
// edit after that is the user's again.
TEST_F(ConnectorModels, AnEditBeforeANewerSqlTheTableCannotTakeYetIsCopiedOnce) {
  const std::string id = "acac1111-2222-3333-4444-555566668888";
  const std::string mine = fmt::format("SELECT id, status, total FROM {}", raw(id, "orders"));
  const auto held = hold_back(id, mine);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto report = keep(id);
    EXPECT_EQ(report.copied.size(), attempt == 0 ? 1u : 0u) << attempt << ::testing::PrintToString(report.copied);
    EXPECT_EQ(report.problems.size(), 1u) << attempt << ::testing::PrintToString(report.problems);
  }
  auto copy = control::model_id_by_slug(state_->control(), "shop_orders_copy");
  ASSERT_TRUE(copy && *copy);
  auto copied = control::model(state_->control(), **copy);
  ASSERT_TRUE(copied && *copied);
  EXPECT_EQ((*copied)->sql, mine);
  auto two = control::model_id_by_slug(state_->control(), "shop_orders_copy_2");
  ASSERT_TRUE(two);
  EXPECT_FALSE(*two);
  take_newer(id, held);
  // A user edit after that is still the user's.
  set_sql(held.model_id, mine);
  auto report = keep(id);
  EXPECT_EQ(report.copied.size(), 1u) << ::testing::PrintToString(report.copied);
}

TEST_F(ConnectorModels, OneAccountInTwoSourcesExplainsTheTakenName) {
  const std::string first = "cccc1111-2222-3333-4444-555566667777";
  const std::string second = "dddd1111-2222-3333-4444-555566667777";
  add_source(first, "Shop");
  add_source(second, "Shop");
  import_orders(first);
  import_orders(second);
  keep(first);
  auto reader = models::insert_model_view(*state_, "Weekly", std::nullopt, "SELECT * FROM models.shop_orders",
                                          models::ModelOwner::user());
  ASSERT_TRUE(reader) << reader.error().text();
  auto report = keep(second);
  EXPECT_TRUE(report.added.empty());
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0],
            fmt::format("Could not add the model \u201cShop orders\u201d: a model saved as models.shop_orders already "
                        "exists: Shop ({}) ships it. models.weekly reads it. It goes only with that source, so this "
                        "source's model cannot be added while both sources import the same account.",
                        first));
  EXPECT_TRUE(own(second).empty());
}

TEST_F(ConnectorModels, ATakenNameOfAnotherKindSaysWhatToDo) {
  const std::string id = "eeee1111-2222-3333-4444-555566667777";
  add_source(id, "Shop");
  import_orders(id);
  ASSERT_TRUE(
      models::insert_model_view(*state_, "Shop orders", std::nullopt, "SELECT 1 AS x", models::ModelOwner::user()));
  auto report = keep(id);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0],
            "Could not add the model \u201cShop orders\u201d: a model saved as models.shop_orders already exists. "
            "Delete that model in Studio, or save it again under another name; renaming it keeps the view name "
            "models.shop_orders. This source's model is added after its next sync once the name is free.");
}

TEST_F(ConnectorModels, RemovingTheSourcesModelsDropsTheirViews) {
  const std::string id = "ffff1111-2222-3333-4444-555566667777";
  add_source(id, "Shop");
  import_orders(id);
  keep(id);
  ASSERT_EQ(own(id).size(), 1u);
  ASSERT_TRUE(models::remove_connector_models(*state_, id));
  EXPECT_TRUE(own(id).empty());
  auto taken = models::view_taken(*state_, "shop_orders");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
}

// A shipped model's SQL reads the source's name and id as SQL literals, as it
// reads its settings: a name with a quote (Ann's shop) went into the SQL as
// written, and the model was never added; its display name keeps the name
// as written.
TEST_F(ConnectorModels, TheSourcesNameReachesTheSqlAsALiteral) {
  std::string text;
  for (const auto& b : tarvo_ingest::catalog::builtin_connectors()) {
    if (b.name == "woocommerce") text = std::string(b.text);
  }
  const std::string at = "upper(o.currency) AS currency,";
  ASSERT_NE(text.find(at), std::string::npos);
  text.replace(text.find(at), at.size(), at + " {{ source.name }} AS shop, {{ source.id }} AS shop_id,");
  auto loaded = tarvo_ingest::catalog::Connector::load_inferring(text, {});
  ASSERT_TRUE(loaded);
  woo_.emplace(std::make_shared<const tarvo_ingest::catalog::Connector>(std::move(*loaded)));

  const std::string id = "abab1111-2222-3333-4444-555566667777";
  add_source(id, "Ann's shop");
  import_orders(id);
  auto report = keep(id);
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  ASSERT_EQ(report.added, std::vector<std::string>{"Ann's shop orders"});
  auto list = own(id);
  ASSERT_EQ(list.size(), 1u);
  auto reader = state_->workspace().reader();
  auto r = reader->query("SELECT shop, shop_id FROM models." + sqltext::identifier(list[0].slug));
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->row_count(), 1u);
  EXPECT_EQ(r->text(0, 0).value().value_or(""), "Ann's shop");
  EXPECT_EQ(r->text(0, 1).value().value_or(""), id);
}

}  // namespace
