// Switching models off and on, with what protects the data that depends on
// them; and the lineage of a model and the workspace graph.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/graph/graph.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/models/builtin.hpp"
#include "engine/models/enable.hpp"
#include "engine/models/kept.hpp"
#include "engine/models/lineage.hpp"
#include "engine/models/store.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqltext/quote.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;
namespace models = tarvo_engine::models;
using tarvo_engine::studio::StudioError;

class ModelEnablement : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    warehouse("CREATE TABLE raw.orders (id INTEGER, amount DOUBLE)");
  }
  void warehouse(const std::string& sql) {
    auto conn = state_->workspace().warehouse();
    auto done = conn->query(sql);
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }
  void control_exec(const std::string& sql) {
    auto done = state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }
  control::Model make(const std::string& name, const std::string& sql) {
    auto m = models::insert_model_view(*state_, name, std::nullopt, sql, models::ModelOwner::user());
    EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error().text());
    return m ? *m : control::Model{};
  }
  control::Model read(const std::string& id) { return *control::model(state_->control(), id).value(); }
  bool view_exists(const std::string& slug) {
    auto reader = state_->workspace().reader();
    auto r = reader->query(
        fmt::format("SELECT count(*)::VARCHAR FROM duckdb_views() WHERE schema_name = 'models' AND view_name = {}",
                    sqltext::literal(slug)));
    return r && **r->text(0, 0) == "1";
  }
  void add_destination_sync(const std::string& destination, const std::string& model_id) {
    control_exec(fmt::format(
        "INSERT OR IGNORE INTO destinations (id, name, connector, created_at, updated_at) VALUES ({0}, {1}, 'x', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); "
        "INSERT INTO destination_syncs (id, destination_id, name, model_id, settings, created_at, updated_at) VALUES "
        "({2}, {0}, 'sync', {3}, '{{}}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        sqltext::literal(destination), sqltext::literal("Destination " + destination),
        sqltext::literal(destination + "-" + model_id), sqltext::literal(model_id)));
  }
};

TEST_F(ModelEnablement, OffDropsTheViewAndOnMakesItAgain) {
  auto a = make("Orders", "SELECT * FROM raw.orders");
  auto off = models::set_enabled(*state_, a.id, false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(view_exists("orders"));
  auto same = models::set_enabled(*state_, a.id, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->updated_at, off->updated_at) << "the value it has changes nothing";
  auto reader = make("Weekly", "SELECT 1 AS x");
  ASSERT_TRUE(models::apply_definition(*state_, reader.id, std::nullopt, std::nullopt, "SELECT 1 AS x"));
  auto on = models::set_enabled(*state_, a.id, true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->status, "valid");
  EXPECT_TRUE(view_exists("orders"));
  EXPECT_EQ(on->inputs, a.inputs);
}

TEST_F(ModelEnablement, RefusalsNameWhatStandsInTheWay) {
  auto orders = make("Orders", "SELECT * FROM raw.orders");
  auto weekly = make("Weekly", "SELECT * FROM models.orders");
  auto quiet = make("Quiet", "SELECT * FROM models.orders");
  ASSERT_TRUE(models::set_enabled(*state_, quiet.id, false));
  auto refused = models::set_enabled(*state_, orders.id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StudioError::Kind::Conflict);
  EXPECT_EQ(refused.error().text(), "Disable or reconnect what reads this model first: the model \u201cWeekly\u201d.");
  EXPECT_TRUE(view_exists("orders")) << "a refusal changes nothing";

  ASSERT_TRUE(models::set_enabled(*state_, weekly.id, false));
  ASSERT_TRUE(models::set_enabled(*state_, orders.id, false));
  auto again = models::set_enabled(*state_, weekly.id, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Enable the models it reads first: Orders.");

  auto kept =
      models::insert_model_view(*state_, "Ads", std::nullopt, "SELECT 1 AS x", models::ModelOwner::built_in("ads"));
  ASSERT_TRUE(kept);
  auto builtin = models::set_enabled(*state_, kept->id, true);
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().text(), "qel keeps this model in step with your sources, so it is always enabled.");
  auto missing = models::set_enabled(*state_, "nope", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StudioError::Kind::NotFound);
}

// A model whose table is being written is neither deleted nor switched off
// under its run; both answered 500 with DuckDB's write-write conflict.
TEST_F(ModelEnablement, ARunningModelIsNeitherDeletedNorSwitchedOff) {
  auto orders = make("Orders", "SELECT * FROM raw.orders");
  ASSERT_TRUE(control::create_model_job(state_->control(), "job-1", orders.id, "manual"));
  auto deleted = models::delete_model(*state_, orders.id);
  EXPECT_TRUE(deleted) << "a queued run goes with its model";
  auto kept = make("Orders", "SELECT * FROM raw.orders");
  ASSERT_TRUE(control::create_model_job(state_->control(), "job-2", kept.id, "manual"));
  ASSERT_TRUE(control::claim_model_job(state_->control(), "job-2").value());
  auto gone = models::delete_model(*state_, kept.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), StudioError::Kind::Conflict);
  EXPECT_EQ(gone.error().text(), "This model is running. Delete it when the run ends.");
  auto off = models::set_enabled(*state_, kept.id, false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), StudioError::Kind::Conflict);
  EXPECT_EQ(off.error().text(), "This model is running. Disable it when the run ends.");
  EXPECT_TRUE(read(kept.id).enabled);
  EXPECT_TRUE(view_exists("orders"));
}

TEST_F(ModelEnablement, SevenBlockersShowThreeAndTheCountOfTheRest) {
  auto orders = make("Orders", "SELECT * FROM raw.orders");
  std::vector<std::pair<std::string, std::string>> readers;  // id, name
  for (int i = 1; i <= 6; ++i) {
    auto r = make(fmt::format("Reader {}", i), "SELECT * FROM models.orders");
    readers.emplace_back(r.id, r.name);
  }
  add_destination_sync("d1", orders.id);
  std::sort(readers.begin(), readers.end());
  auto refused = models::set_enabled(*state_, orders.id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("Disable or reconnect what reads this model first: the model \u201c{}\u201d, the model "
                        "\u201c{}\u201d, the model \u201c{}\u201d and 4 more.",
                        readers[0].second, readers[1].second, readers[2].second));
  // Only the sync left: it is named.
  for (const auto& [id, name] : readers) ASSERT_TRUE(models::set_enabled(*state_, id, false));
  auto sync = models::set_enabled(*state_, orders.id, false);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().text(), "Disable or reconnect what reads this model first: a sync of Destination d1.");
}

TEST_F(ModelEnablement, TheLastEventModelOfAllSourcesIsProtectedByTheEventsModelsReaders) {
  const std::string id = "abcd1111-2222-3333-4444-555566667777";
  ASSERT_TRUE(
      control::sources::insert_source(state_->control(), id, "Shop", "woocommerce", Json::object(), std::nullopt));
  warehouse(fmt::format(
      "CREATE TABLE raw.{} AS SELECT 1 AS id, '1' AS number, 'completed' AS status, 'eur' AS currency, 10.0 AS "
      "total, 7 AS customer_id, 'card' AS payment_method, '{{}}'::JSON AS billing, TIMESTAMP '2026-01-01' AS "
      "date_created_gmt, TIMESTAMP '2026-01-01' AS date_paid_gmt",
      sqltext::identifier(tarvo_ingest::duckdb::raw_table_name("woocommerce", id, "orders"))));
  auto connector = tarvo_engine::connectors::Connector::resolve(state_->control(), "woocommerce");
  auto added =
      models::ensure_connector_models(*state_, *control::sources::source(state_->control(), id).value(), *connector);
  ASSERT_TRUE(added && added->added.size() == 1u);
  ASSERT_TRUE(models::ensure_tarvo_models_for(*state_, models::ModelScope::source(id)));
  make("Purchases", "SELECT * FROM models.events");
  auto shipped = control::source_models(state_->control(), id).value().at(0);
  auto role = models::connector_model_role(*state_, shipped);
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, "event");
  auto refused = models::set_enabled(*state_, shipped.id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Disable or reconnect what reads this model first: the model \u201cPurchases\u201d (it reads Events).");
}

TEST_F(ModelEnablement, LineageAndGraphFollowTheRecordedInputs) {
  const std::string source = "abcd2222-2222-3333-4444-555566667777";
  ASSERT_TRUE(
      control::sources::insert_source(state_->control(), source, "Shop", "shopify", Json::object(), std::nullopt));
  const auto prefix = tarvo_ingest::duckdb::raw_table_name("shopify", source, "");
  warehouse(
      fmt::format("CREATE TABLE raw.{} (id INTEGER); CREATE TABLE raw.{} (id INTEGER); CREATE SCHEMA tarvo; "
                  "CREATE TABLE tarvo.canonical_events (id INTEGER)",
                  sqltext::identifier(prefix + "orders"), sqltext::identifier(prefix + "refunds")));
  auto orders = make("orders", "SELECT id FROM raw.orders");
  auto m = make("Mixed", fmt::format("SELECT o.id FROM raw.{0} o JOIN raw.{1} r USING (id) JOIN models.orders m "
                                     "USING (id) JOIN tarvo.canonical_events e USING (id)",
                                     sqltext::identifier(prefix + "orders"), sqltext::identifier(prefix + "refunds")));
  auto l = models::lineage(*state_, m.id);
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_EQ(l->upstream.size(), 4u);
  EXPECT_EQ(l->upstream[0], (models::LineageNode{"models", "orders", "model", orders.id, "orders"}));
  EXPECT_EQ(l->upstream[1], (models::LineageNode{"raw", prefix + "orders", "source", source, "Shop"}));
  EXPECT_EQ(l->upstream[2].kind, "source");
  EXPECT_EQ(l->upstream[3],
            (models::LineageNode{"tarvo", "canonical_events", "table", std::nullopt, "canonical_events"}));
  EXPECT_TRUE(l->downstream.empty());
  EXPECT_EQ(models::to_json(l->upstream[3]).dump(),
            R"({"schema":"tarvo","table":"canonical_events","kind":"table","id":null,"name":"canonical_events"})");
  auto down = models::lineage(*state_, orders.id);
  ASSERT_EQ(down->downstream.size(), 1u);
  EXPECT_EQ(down->downstream[0].name, "Mixed");
  auto unknown = models::lineage(*state_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "No model with this id.");

  add_destination_sync("d1", m.id);
  control_exec("INSERT INTO destination_inputs (destination_id, source_id) VALUES ('d1', '" + source + "')");
  auto g = tarvo_engine::graph::graph(*state_);
  ASSERT_TRUE(g) << g.error().chain();
  std::vector<std::string> kinds;
  for (const auto& n : g->nodes) kinds.push_back(n.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"source", "model", "model", "destination"}));
  // Two inputs of one source give one edge; edges sort by their `from`, then `to`.
  EXPECT_TRUE(std::is_sorted(g->edges.begin(), g->edges.end()));
  std::vector<tarvo_engine::graph::GraphEdge> expected = {
      {{"model", orders.id}, {"model", m.id}},
      {{"model", m.id}, {"destination", "d1"}},
      {{"source", source}, {"model", m.id}},
      {{"source", source}, {"destination", "d1"}},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(g->edges, expected) << tarvo_engine::graph::to_json(*g).dump();
  // A destination that names a model no longer there adds no edge.
  control_exec(
      "INSERT INTO destinations (id, name, connector, created_at, updated_at) VALUES ('d2', 'D2', 'x', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  control_exec(
      "PRAGMA foreign_keys = OFF; INSERT INTO destination_inputs (destination_id, model_id) VALUES ('d2', "
      "'gone'); PRAGMA foreign_keys = ON");
  auto again = tarvo_engine::graph::graph(*state_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->edges, expected);
}

TEST_F(ModelEnablement, AStoredTableIsQueuedToRunRatherThanMadeAView) {
  auto m = make("Stored", "SELECT * FROM raw.orders");
  ASSERT_TRUE(control::set_model_table(state_->control(), m.id,
                                       Json{{"materialization", "table"}, {"write_mode", "replace"}}, std::nullopt,
                                       Json{{"kind", "manual"}}));
  ASSERT_TRUE(models::set_enabled(*state_, m.id, false));
  EXPECT_FALSE(view_exists("stored"));
  auto on = models::set_enabled(*state_, m.id, true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_FALSE(view_exists("stored")) << "its run makes the table";
  auto jobs = [&] {
    return state_->control().with([&](sqlite::Connection& c) -> std::expected<std::string, errs::Error> {
      // In the order the jobs were made: group_concat alone keeps no order.
      auto st = c.cached(
          "SELECT group_concat(job, ', ') FROM (SELECT trigger || ' ' || status AS job FROM jobs WHERE model_id = ?1 "
          "ORDER BY rowid)");
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto b = (*st)->bind(1, m.id); !b) return std::unexpected(std::move(b.error()));
      auto row = (*st)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      return (*st)->column_text(0).value_or("");
    });
  };
  EXPECT_EQ(jobs().value_or("?"), "manual queued");
  // Its status waits for the run, which records it from the table it made;
  // the table that switching off dropped made it "invalid" for good.
  EXPECT_EQ(on->status, "valid");
  control_exec("UPDATE models SET status = 'invalid' WHERE id = " + sqltext::literal(m.id));
  auto queued = control::active_model_job(state_->control(), m.id);
  ASSERT_TRUE(queued && *queued);
  auto ran = tarvo_engine::model_tables::run_job(*state_, m.id, (*queued)->first);
  ASSERT_TRUE(ran && *ran) << (ran ? "not completed" : ran.error().chain());
  EXPECT_EQ(read(m.id).status, "valid");
  EXPECT_EQ(read(m.id).error, std::nullopt);
  // New SQL of a stored table queues a run too; the same SQL does not.
  ASSERT_TRUE(models::apply_definition(*state_, m.id, std::nullopt, std::nullopt, "SELECT id FROM raw.orders"));
  ASSERT_TRUE(models::apply_definition(*state_, m.id, std::nullopt, std::nullopt, "SELECT id FROM raw.orders"));
  EXPECT_EQ(jobs().value_or("?"), "manual completed, manual queued");
}

TEST_F(ModelEnablement, AnEmptyWorkspaceGraphHasNothing) {
  auto g = tarvo_engine::graph::graph(*state_);
  ASSERT_TRUE(g);
  EXPECT_EQ(tarvo_engine::graph::to_json(*g).dump(), R"({"nodes":[],"edges":[]})");
}

}  // namespace
