// What follows a sync or a removal of a source outside the sync itself: the
// readers of tables and their statuses, a source's connector models, the
// data-quality summary, stored models and the pushes after an import; and
// the removal's model steps through the route.
#include <filesystem>
#include <set>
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
#include "engine/control/stream_state.hpp"
#include "engine/destinations/push.hpp"
#include "engine/identity/runner.hpp"
#include "engine/jobs/follow_ups.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/models/builtin.hpp"
#include "engine/models/kept.hpp"
#include "engine/models/readers.hpp"
#include "engine/quality/quality.hpp"
#include "engine/rates/rates.hpp"
#include "engine/scheduler/scheduler.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "slog/slog.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;
namespace models = tarvo_engine::models;

class ModelUpkeep : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
  }

  void exec(const std::string& sql) {
    auto done = state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }

  void warehouse(const std::string& sql) {
    auto conn = state_->workspace().warehouse();
    auto done = conn->query(sql);
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }

  void add_source(const std::string& id) {
    ASSERT_TRUE(control::sources::insert_source(state_->control(), id, "Shop " + id.substr(0, 2), "shop",
                                                Json::object(), std::nullopt));
  }

  static std::string raw_table(const std::string& source, const std::string& stream) {
    return tarvo_ingest::duckdb::raw_table_name("shop", source, stream);
  }

  // A model row with one input per given table; `source` binds it to a
  // source's connector.
  void add_model(const std::string& id, const std::vector<models::TableRef>& inputs,
                 const std::optional<std::string>& source = std::nullopt, bool enabled = true) {
    exec(fmt::format(
        "INSERT INTO models (id, name, slug, sql, source_id, source_model, enabled, created_at, updated_at) VALUES "
        "('{0}', 'Model {0}', '{0}', 'SELECT 1', {1}, {2}, {3}, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        id, source ? "'" + *source + "'" : "NULL", source ? "'" + id + "'" : "NULL", enabled ? 1 : 0));
    for (const auto& t : inputs) {
      exec(fmt::format("INSERT INTO model_inputs (model_id, input_schema, input_table) VALUES ('{}', '{}', '{}')", id,
                       t.schema, t.table));
    }
  }

  std::optional<control::Model> model(const std::string& id) {
    auto m = control::model(state_->control(), id);
    EXPECT_TRUE(m);
    return m ? *m : std::nullopt;
  }

  // Whether the warehouse holds a table or view of that name.
  bool exists_in(const std::string& schema, const std::string& name) {
    auto reader = state_->workspace().reader();
    EXPECT_TRUE(reader);
    if (!reader) return false;
    auto r = reader->query(fmt::format(
        "SELECT count(*)::VARCHAR FROM information_schema.tables WHERE table_schema = '{}' AND table_name = '{}'",
        schema, name));
    EXPECT_TRUE(r);
    if (!r) return false;
    auto n = r->text(0, 0);
    return n && *n && **n == "1";
  }
  bool view_exists(const std::string& slug) { return exists_in("models", slug); }

  tarvo_engine::connectors::Connector csv() {
    auto c = tarvo_engine::connectors::Connector::resolve(state_->control(), "csv_upload");
    EXPECT_TRUE(c);
    return std::move(*c);
  }
};

TEST_F(ModelUpkeep, ReadersAreFoundBreadthFirstThroughOtherModelsEachOnce) {
  add_model("m_b", {{"raw", "t"}, {"models", "m_a"}});
  add_model("m_a", {{"raw", "t"}});
  add_model("m_c", {{"models", "m_b"}});
  add_model("m_loop", {{"models", "m_c"}, {"models", "m_loop"}});
  add_model("m_elsewhere", {{"raw", "u"}});
  struct Case {
    std::vector<models::TableRef> tables;
    std::vector<std::string> readers;
  } cases[] = {
      {{{"raw", "t"}}, {"m_a", "m_b", "m_c", "m_loop"}},
      {{{"models", "m_b"}}, {"m_c", "m_loop"}},
      {{{"raw", "u"}, {"raw", "t"}}, {"m_elsewhere", "m_a", "m_b", "m_c", "m_loop"}},
      {{{"raw", "nobody_reads_it"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto ids = models::readers_closure(*state_, c.tables);
    ASSERT_TRUE(ids) << ids.error().chain();
    EXPECT_EQ(*ids, c.readers) << ::testing::PrintToString(c.readers);
  }
}

// A source that lists its tables syncs a stream per table, named by it: the
// models that read one of those tables follow its sync.
TEST_F(ModelUpkeep, TheReadersOfAListedTableFollowItsSync) {
  auto supabase = tarvo_engine::connectors::Connector::resolve(state_->control(), "supabase");
  ASSERT_TRUE(supabase);
  const std::string source = "a1b2c3d4-0000-4000-8000-00000000000b";
  auto listed = [&](const std::string& table) {
    return models::TableRef{"raw", tarvo_ingest::duckdb::raw_table_name("supabase", source, table)};
  };
  add_model("m_customers", {listed("customers")});
  add_model("m_plans", {listed("plans")});
  add_model("m_also", {listed("customers")});
  auto csv_upload = csv();
  struct Case {
    const char* what;
    const tarvo_engine::connectors::Connector& connector;
    std::vector<std::string> written;
    std::set<std::string> readers;
  } cases[] = {
      {"one listed table", *supabase, {"customers"}, {"m_also", "m_customers"}},
      {"two listed tables", *supabase, {"customers", "plans"}, {"m_also", "m_customers", "m_plans"}},
      {"a connector without listed tables has no such stream", csv_upload, {"customers"}, {}},
  };
  for (const auto& c : cases) {
    auto found = tarvo_engine::jobs::written_readers(*state_, c.connector, source, c.written);
    ASSERT_TRUE(found) << found.error().chain();
    EXPECT_EQ(found->models, c.readers) << c.what;
  }
}

TEST_F(ModelUpkeep, RevalidationRecordsWhetherEachReadersViewStillWorks) {
  warehouse(
      "CREATE SCHEMA IF NOT EXISTS models; CREATE TABLE raw.t (id INTEGER); "
      "CREATE VIEW models.m_works AS SELECT * FROM raw.t; CREATE VIEW models.m_off AS SELECT * FROM raw.t");
  add_model("m_works", {{"raw", "t"}});
  add_model("m_missing", {{"raw", "t"}});
  add_model("m_off", {{"raw", "t"}}, std::nullopt, false);
  add_model("m_unrelated", {{"raw", "other"}});
  ASSERT_TRUE(models::revalidate_readers(*state_, {{"raw", "t"}}));
  EXPECT_EQ(model("m_works")->status, "valid");
  EXPECT_EQ(model("m_works")->error, std::nullopt);
  EXPECT_TRUE(model("m_works")->last_validated_at);
  EXPECT_EQ(model("m_missing")->status, "invalid");
  EXPECT_NE(model("m_missing")->error.value_or("").find("m_missing"), std::string::npos) << *model("m_missing")->error;
  EXPECT_EQ(model("m_off")->status, "not_validated") << "a disabled model keeps its status";
  EXPECT_EQ(model("m_unrelated")->status, "not_validated");

  warehouse(
      "DROP VIEW models.m_works; DROP VIEW models.m_off; DROP TABLE raw.t; CREATE VIEW models.m_works AS "
      "SELECT 1 AS one");
  ASSERT_TRUE(models::revalidate_readers(*state_, {{"raw", "t"}}));
  EXPECT_EQ(model("m_works")->status, "valid");
}

TEST_F(ModelUpkeep, AConnectorThatStoppedShippingAModelLeavesItWithTheSource) {
  add_source("s1");
  add_model("m_kept", {}, std::string("s1"));
  exec("UPDATE models SET source_model = NULL WHERE id = 'm_kept'");  // a model the user made for the source
  add_model("m_shipped", {}, std::string("s1"));
  auto source = control::sources::source(state_->control(), "s1");
  ASSERT_TRUE(source && *source);
  auto connector = csv();
  auto report = models::ensure_connector_models(*state_, **source, connector);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_EQ(report->no_longer_shipped, std::vector<std::string>{"Model m_shipped"});
  EXPECT_EQ(model("m_shipped")->source_id, "s1");
  EXPECT_EQ(model("m_shipped")->source_model, std::nullopt);
  EXPECT_EQ(tarvo_engine::jobs::shipped_models_lines(*report, "CSV"),
            std::vector<std::string>{
                "CSV no longer ships Model m_shipped. It stays with this source, and you can delete it in Studio."});
  auto again = models::ensure_connector_models(*state_, **source, connector);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->no_longer_shipped.empty()) << "told once";
}

TEST(ShippedModelsLines, EachKindOfChangeHasItsLine) {
  struct Case {
    models::ConnectorModelsReport report;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {}},
      {{.added = {"Orders"}}, {"Added 1 model that Shop ships, in Studio."}},
      {{.added = {"A", "B", "C"}, .updated = {"Orders", "Refunds"}},
       {"Added 3 models that Shop ships, in Studio.", "Updated 2 models to Shop's newer SQL: Orders, Refunds."}},
      {{.updated = {"Orders"}, .copied = {"Orders \u2192 Orders copy"}, .no_longer_shipped = {"Carts"}},
       {"Updated 1 model to Shop's newer SQL: Orders.",
        "Templates are protected now: your edit moved to a new model (Orders copy), and the template has Shop's "
        "SQL again.",
        "Shop no longer ships Carts. It stays with this source, and you can delete it in Studio."}},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo_engine::jobs::shipped_models_lines(c.report, "Shop"), c.lines);
  EXPECT_EQ(tarvo_engine::jobs::first_line("Binder Error: no column x\r\nLINE 1: SELECT x"),
            "Binder Error: no column x");
  EXPECT_EQ(tarvo_engine::jobs::first_line("one line"), "one line");
}

TEST(QualitySummary, TheLineNamesTheCountsThatAreNotZero) {
  using tarvo_engine::quality::Summary;
  struct Case {
    Summary summary;
    std::optional<std::string> line;
  } cases[] = {
      {{}, std::nullopt},
      {{.passed = 3}, "Data quality: 3 passed"},
      {{.passed = 3, .failed = 1, .warned = 2, .not_checked = 4},
       "Data quality: 3 passed, 1 failed, 2 warned, 4 not checked"},
      {{.failed = 1, .not_checked = 1}, "Data quality: 0 passed, 1 failed, 1 not checked"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.summary.line(), c.line);
}

TEST_F(ModelUpkeep, AQualityRunKeepsTheStreamsLastSuccessAndCountsTheActiveChecks) {
  add_source("s1");
  for (auto [name, active] : {std::pair{"a", 1}, std::pair{"b", 0}}) {
    exec(
        fmt::format("INSERT INTO data_quality_checks (id, integration_id, stream, subject_id, check_name, "
                    "check_kind, check_config, is_active, created_at, updated_at) VALUES ('{0}', 's1', 'orders', "
                    "'orders', '{0}', 'row_count', '{{\"min\": 1}}', {1}, '2026-01-01T00:00:00Z', "
                    "'2026-01-01T00:00:00Z')",
                    name, active));
  }
  auto summary = tarvo_engine::quality::check_source(*state_, csv(), "s1", std::string("job-1"), {"orders"});
  ASSERT_TRUE(summary) << summary.error().chain();
  // The subject names no table, so the one active check is not checked.
  EXPECT_EQ(summary->line(), "Data quality: 0 passed, 1 not checked");
  EXPECT_TRUE(summary->alerts.empty());
  auto at = control::sources::stream_succeeded_at(state_->control(), "s1", "orders");
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->has_value());
  auto other = control::sources::stream_succeeded_at(state_->control(), "s1", "refunds");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

TEST_F(ModelUpkeep, StoredModelsWhosePolicyDoesNotReadDoNotFollowATable) {
  add_model("m_view", {{"raw", "t"}});
  add_model("m_stored", {{"raw", "t"}});
  exec(
      "INSERT INTO model_tables (model_id, output_config, trigger, created_at, updated_at) VALUES "
      "('m_stored', '{}', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  for (const auto& changed : {std::string("u"), std::string("t")}) {
    auto ran = tarvo_engine::model_tables::run_downstream(*state_, {{"raw", changed}});
    ASSERT_TRUE(ran) << ran.error().chain();
    EXPECT_TRUE(ran->empty()) << changed;
  }
  EXPECT_FALSE(tarvo_engine::model_tables::interrupt("job-1"));
  EXPECT_TRUE(tarvo_engine::model_tables::tick(*state_, std::chrono::system_clock::now()).empty());
}

TEST_F(ModelUpkeep, AnImportAsksThePushesOfTheActiveDestinationsThatTakeItsData) {
  add_source("s1");
  add_model("m_top", {});
  exec(
      "INSERT INTO destinations (id, name, connector, state, created_at, updated_at) VALUES "
      "('d_source', 'A', 'bigquery', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('d_model', 'B', 'bigquery', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('d_paused', 'C', 'bigquery', 'paused', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('d_other', 'D', 'bigquery', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); "
      "INSERT INTO destination_inputs (destination_id, source_id) VALUES ('d_source', 's1'), ('d_paused', 's1'); "
      "INSERT INTO destination_inputs (destination_id, model_id) VALUES ('d_model', 'm_top')");
  slog::Capture cap;
  tarvo_engine::destinations::push_after_import(*state_, "s1", {"m_top"});
  std::vector<std::string> asked;
  for (const auto& r : cap.records()) {
    if (r.message != "push queued") continue;
    for (const auto& f : r.fields) {
      if (f.name == "destination") asked.push_back(f.value.text);
    }
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"d_model", "d_source"}));
}

TEST_F(ModelUpkeep, RemovingASourceTakesItsModelsThenChecksTheReadersOfItsTables) {
  add_source("s1-removed");
  add_source("s2-stays");
  auto gone = raw_table("s1-removed", "orders");
  auto kept = raw_table("s2-stays", "orders");
  warehouse(
      fmt::format("CREATE SCHEMA IF NOT EXISTS models; CREATE TABLE raw.\"{0}\" (id INTEGER); "
                  "CREATE TABLE raw.\"{1}\" (id INTEGER); "
                  "CREATE VIEW models.m_own AS SELECT * FROM raw.\"{0}\"; "
                  "CREATE VIEW models.m_reader AS SELECT * FROM raw.\"{0}\"; "
                  "CREATE VIEW models.m_other AS SELECT * FROM raw.\"{1}\"",
                  gone, kept));
  add_model("m_own", {{"raw", gone}}, std::string("s1-removed"));
  add_model("m_reader", {{"raw", gone}});
  add_model("m_other", {{"raw", kept}}, std::string("s2-stays"));

  const auto asked_before = state_->identity().asks();
  auto removed = ask("DELETE", "/v1/sources/s1-removed");
  ASSERT_EQ(removed.status, 204u) << removed.body;
  EXPECT_EQ(model("m_own"), std::nullopt);
  EXPECT_FALSE(view_exists("m_own"));
  EXPECT_EQ(model("m_reader")->status, "invalid") << "it read a table that is gone";
  EXPECT_EQ(model("m_other")->status, "not_validated");
  EXPECT_TRUE(view_exists("m_other"));
  EXPECT_EQ(state_->identity().asks(), asked_before + 1) << "the removal asks for a new identity run";
}

// A view of the source's prefix made by hand is no table of the source: the
// removal leaves it, whether it still reads or reads a table that went before,
// and the models that read it are checked again. A view over a table that
// went made every removal fail, as the removal counted the rows of each name
// of its prefix, the view's among them.
TEST_F(ModelUpkeep, ARemovalLeavesTheViewsOfItsPrefixEvenOneThatNoLongerReads) {
  add_source("s1-removed");
  auto orders = raw_table("s1-removed", "orders");
  auto daily = raw_table("s1-removed", "orders_daily");
  auto refunds = raw_table("s1-removed", "refunds");
  auto stale = raw_table("s1-removed", "refunds_daily");
  warehouse(
      fmt::format("CREATE SCHEMA IF NOT EXISTS models; CREATE TABLE raw.\"{0}\" (id INTEGER); "
                  "CREATE TABLE raw.\"{2}\" (id INTEGER); "
                  "CREATE VIEW raw.\"{1}\" AS SELECT * FROM raw.\"{0}\"; "
                  "CREATE VIEW raw.\"{3}\" AS SELECT * FROM raw.\"{2}\"; DROP TABLE raw.\"{2}\"; "
                  "CREATE VIEW models.m_daily AS SELECT * FROM raw.\"{1}\"",
                  orders, daily, refunds, stale));
  add_model("m_daily", {{"raw", daily}});

  auto removed = ask("DELETE", "/v1/sources/s1-removed");
  ASSERT_EQ(removed.status, 204u) << removed.body;
  auto source = control::sources::source(state_->control(), "s1-removed");
  ASSERT_TRUE(source);
  EXPECT_FALSE(*source);
  EXPECT_FALSE(exists_in("raw", orders));
  EXPECT_TRUE(exists_in("raw", daily)) << "a view made by hand stays";
  EXPECT_TRUE(exists_in("raw", stale)) << "so does one that no longer reads";
  EXPECT_EQ(model("m_daily")->status, "invalid") << "its view reads a table that is gone";
}

TEST_F(ModelUpkeep, ARemovalWhoseModelsCannotBeReadTouchesNothingElse) {
  add_source("s1-removed");
  auto table = raw_table("s1-removed", "orders");
  warehouse(fmt::format("CREATE TABLE raw.\"{}\" (id INTEGER)", table));
  // The models step reads the source's models first; without their table it
  // fails before any table or row goes.
  exec("ALTER TABLE models RENAME TO models_elsewhere");
  auto removed = ask("DELETE", "/v1/sources/s1-removed");
  EXPECT_EQ(removed.status, 500u) << removed.body;
  auto source = control::sources::source(state_->control(), "s1-removed");
  ASSERT_TRUE(source);
  EXPECT_TRUE(*source) << "the source can be removed again";
  EXPECT_TRUE(exists_in("raw", table)) << "no table goes before the models step";
  EXPECT_FALSE(state_->identity().requested());
}

TEST_F(ModelUpkeep, ARemovalWhoseReadersCannotBeCheckedHasDroppedTheRowButKeepsTheSecretAndFiles) {
  add_source("s1-removed");
  auto table = raw_table("s1-removed", "orders");
  warehouse(fmt::format("CREATE TABLE raw.\"{}\" (id INTEGER)", table));
  ASSERT_TRUE(state_->secrets()->save("source:s1-removed", Json{{"api_key", "k"}}));
  auto files = folder() / "files" / "s1-removed";
  std::filesystem::create_directories(files);
  // The readers of the dropped tables are looked up after the row goes.
  exec("ALTER TABLE model_inputs RENAME TO model_inputs_elsewhere");
  auto removed = ask("DELETE", "/v1/sources/s1-removed");
  EXPECT_EQ(removed.status, 500u) << removed.body;
  auto source = control::sources::source(state_->control(), "s1-removed");
  ASSERT_TRUE(source);
  EXPECT_FALSE(*source) << "the row went before the readers were checked";
  EXPECT_FALSE(exists_in("raw", table));
  EXPECT_TRUE(state_->secrets()->load("source:s1-removed")) << "the secret comes after the readers";
  EXPECT_TRUE(std::filesystem::exists(files)) << "so do the files";
  EXPECT_FALSE(state_->identity().requested());
}

TEST_F(ModelUpkeep, TheNeighboursPiecesOfAPassStartNothingAndLeaveADuePostScheduled) {
  exec(
      "INSERT INTO social_posts (id, status, scheduled_at, created_at, updated_at) VALUES ('p1', 'scheduled', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto pieces = tarvo_engine::scheduler::pieces(state_);
  auto now = tarvo_engine::scheduler::Time(std::chrono::seconds(1'790'000'000));
  slog::Capture cap(slog::Level::Warn);
  EXPECT_EQ(pieces.social(now), (std::pair<std::size_t, std::size_t>{0, 0}));
  pieces.chat();
  pieces.alerts(now);
  EXPECT_TRUE(cap.messages().empty()) << ::testing::PrintToString(cap.messages());
  auto status = state_->control().with([](sqlite::Connection& c) -> std::expected<std::string, errs::Error> {
    auto st = c.cached("SELECT status FROM social_posts WHERE id = 'p1'");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return (*st)->column_text(0).value_or("");
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "scheduled");
  // A changed rates stamp brings the built-in models in step (there are none here).
  auto rates = tarvo_engine::models::rates_env(*state_);
  ASSERT_TRUE(rates.rebuild_models);
  EXPECT_TRUE(rates.rebuild_models());
}

}  // namespace
