// Stored models: becoming a table, the writes of each write mode, runs from
// queue to finish with their health and events, cancels, the readers of
// changed data, and the scheduled runs of the scheduler pass on a clock the
// test moves.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/control/computed.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/quality.hpp"
#include "engine/disk/full.hpp"
#include "engine/jobs/start.hpp"
#include "engine/models/kept.hpp"
#include "engine/models/store.hpp"
#include "engine/quality/quality.hpp"
#include "engine/scheduler/scheduler.hpp"
#include "engine/studio/error.hpp"
#include "model_tables_support.hpp"
#include "slog/slog.hpp"
#include "support/stopped_warehouse.hpp"
#include "support/workflow_subscription.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;
namespace mt = tarvo_engine::model_tables;

class ModelTables : public test::StoredModels<test::ApiFixture> {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start_engine();
    add_source("s1");
    orders = raw_table("s1", "orders");
    warehouse(fmt::format(
        "CREATE TABLE raw.{} (id INTEGER, day DATE, seen_at TIMESTAMP, at_tz TIMESTAMPTZ, amount DOUBLE, note "
        "VARCHAR); "
        "INSERT INTO raw.{} VALUES (1, DATE '2026-12-01', TIMESTAMP '2026-12-01 10:00:00', "
        "TIMESTAMPTZ '2026-12-01 10:00:00+00', 10.0, 'a'), (2, DATE '2026-12-02', TIMESTAMP '2026-12-02 10:00:00', "
        "TIMESTAMPTZ '2026-12-02 10:00:00+00', 20.0, 'b')",
        sqltext::identifier(orders), sqltext::identifier(orders)));
  }

  std::string from_orders() const { return "raw." + sqltext::identifier(orders); }

  // A model over the orders, stored as a table by its first run.
  void orders_model(const std::string& id, mt::TableSettings settings = {}, const std::string& select = "*") {
    add_model(id, fmt::format("SELECT {} FROM {}", select, from_orders()), {{"raw", orders}});
    auto made = job(make_table(id, settings));
    ASSERT_TRUE(made) << id;
    EXPECT_EQ(made->status, "completed");
  }

  void set_schedule(const std::string& id, mt::RunPolicy policy) {
    auto stored = mt::set_policy(*state_, id, policy);
    ASSERT_TRUE(stored) << stored.error().text();
  }

  struct BothSources {
    std::string refunds;  // the raw table of the source s2
    std::string sql;      // the model's
  };
  // A second source s2 with its refunds, and the model `both` over the
  // orders and those refunds, stored as a table and run once every source
  // it reads has synced.
  BothSources both_sources_model() {
    add_source("s2", "shop");
    BothSources made{.refunds = raw_table("s2", "refunds")};
    warehouse(fmt::format("CREATE TABLE raw.{} (id INTEGER)", sqltext::identifier(made.refunds)));
    made.sql =
        "SELECT o.id FROM " + from_orders() + " o LEFT JOIN raw." + sqltext::identifier(made.refunds) + " r USING (id)";
    add_model("both", made.sql, {{"raw", orders}, {"raw", made.refunds}});
    make_table("both");
    set_schedule("both", {mt::PolicyKind::UpstreamAll, std::nullopt});
    return made;
  }

  // A sync of `source` made and completed at `at`.
  void synced(const std::string& source, const std::string& at) {
    exec(
        fmt::format("INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at) VALUES "
                    "('sync-{0}-{1}', '{0}', 'source_sync', 'completed', 'manual', '{1}', '{1}')",
                    source, at));
  }

  // The write of the model `id` into its own name, on a reader of its own.
  std::expected<std::int64_t, errs::Error> write(const std::string& id, mt::WriteMode mode,
                                                 std::vector<std::string> keys = {},
                                                 std::optional<std::string> partition = std::nullopt,
                                                 std::optional<std::string> incremental = std::nullopt) {
    auto model = control::model(state_->control(), id);
    EXPECT_TRUE(model && *model);
    auto reader = state_->workspace().reader();
    EXPECT_TRUE(reader);
    return mt::write_output(*reader, **model, sqltext::qualified("models", id), incremental, mode, keys, partition);
  }

  void set_sql(const std::string& id, const std::string& sql) {
    exec(fmt::format("UPDATE models SET sql = {} WHERE id = {}", sqltext::literal(sql), sqltext::literal(id)));
  }

  // SQL for the model `id` that runs until it is stopped.
  void make_slow(const std::string& id) {
    set_sql(id, "SELECT a.range AS id, sum(b.range) AS n FROM range(100000000) a, range(100000) b, " + from_orders() +
                    " GROUP BY a.range");
  }

  // An orders model as one the source s1 ships.
  void source_orders_model(const std::string& id) {
    orders_model(id);
    exec(
        fmt::format("UPDATE models SET source_id = 's1', source_model = 'orders' WHERE id = {}", sqltext::literal(id)));
  }

  // Waits up to two minutes until nothing of the job is under way; whether
  // it came to that.
  bool settled(const std::string& job) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (mt::under_way(job) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !mt::under_way(job);
  }

  // Removes the source s1 through the API while the run `job` of its model
  // goes on; the status answered. An answer not there within 30 seconds
  // fails the test, and the run is stopped so that it comes.
  unsigned remove_source_during(const std::string& job) {
    auto removal = std::async(std::launch::async, [&] { return ask("DELETE", "/v1/sources/s1"); });
    const bool answered = removal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the removal waited for the run";
    if (!answered) mt::interrupt(job);
    return removal.get().status;
  }

  std::string orders;
};

// A run the engine's stop left running is failed at the next start on its
// model too: the model showed the run before as its last, completed and
// healthy, while its table had missed the run.
TEST_F(ModelTables, ARunLeftByAStopIsTheModelsLastRunFailed) {
  orders_model("m1");
  const auto before = table_row("m1");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->last_run_status, "completed");
  ASSERT_TRUE(control::create_model_job(state_->control(), "left-running", "m1", "manual"));
  auto claimed = control::claim_model_job(state_->control(), "left-running");
  ASSERT_TRUE(claimed && *claimed);
  start_engine();
  const auto after = table_row("m1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->last_run_status, "failed");
  EXPECT_EQ(after->last_run_job_id, "left-running");
  EXPECT_EQ(after->last_error, "The engine stopped while this job was running.");
  EXPECT_EQ(job("left-running")->status, "failed");
}

TEST_F(ModelTables, RefusalsOfSetTableChangeNothing) {
  add_model("plain", "SELECT * FROM " + from_orders(), {{"raw", orders}});
  add_model("off", "SELECT * FROM " + from_orders(), {{"raw", orders}}, /*enabled=*/false);
  add_model("builtin", "SELECT * FROM " + from_orders(), {{"raw", orders}}, /*enabled=*/false, "ads");
  add_model("since", "SELECT * FROM " + from_orders() + " WHERE at > {INCREMENTAL_SINCE}", {{"raw", orders}});
  warehouse("CREATE SCHEMA IF NOT EXISTS tarvo; CREATE OR REPLACE VIEW tarvo.ads AS SELECT 1 AS spend");
  add_model("tarvo_only", "SELECT * FROM tarvo.ads", {{"tarvo", "ads"}});
  add_model("not_select", "SELECT * FROM " + from_orders(), {{"raw", orders}});
  set_sql("not_select", "DELETE FROM " + from_orders());
  using K = tarvo_engine::studio::StudioError::Kind;
  using S = mt::TableSettings;
  auto merge = [](std::vector<std::string> keys, std::optional<std::string> inc = std::nullopt) {
    return S{.write_mode = mt::WriteMode::Merge, .unique_keys = std::move(keys), .incremental_column = std::move(inc)};
  };
  auto dates = [](std::optional<std::string> field) {
    return S{.write_mode = mt::WriteMode::PartitionReplace, .partition_field = std::move(field)};
  };
  struct Case {
    std::string model;
    S settings;
    K kind;
    std::string message;
  } cases[] = {
      {"nobody", {}, K::NotFound, "No model with this id."},
      {"builtin", {}, K::Conflict, "qel keeps this model in step with your sources, so it stays as it is."},
      {"off", {}, K::Conflict, "Enable the model before changing it to a table."},
      {"since", merge({"id"}), K::Invalid, "{INCREMENTAL_SINCE} needs Incremental merge with an incremental column."},
      {"tarvo_only", {}, K::Invalid, "A table must read at least one source."},
      {"not_select", {}, K::Invalid, "Only SELECT statements are allowed."},
      {"plain", merge({}), K::Invalid, "Incremental merge needs at least one unique key."},
      {"plain", merge({"id", "ID"}), K::Invalid, "ID is not a column of this model."},
      {"plain", merge({"id", "missing"}), K::Invalid, "missing is not a column of this model."},
      {"plain", dates(std::nullopt), K::Invalid, "Replace returned dates needs a date partition column."},
      {"plain", dates("seen_at"), K::Invalid, "seen_at is not a DATE column of this model."},
      {"plain", dates("nothing"), K::Invalid, "nothing is not a DATE column of this model."},
      {"plain", S{.incremental_column = "seen_at"}, K::Invalid, "An incremental column is only for Incremental merge."},
      {"plain", merge({"id"}, "note"), K::Invalid, "note is not a DATE or TIMESTAMP column of this model."},
      {"plain", merge({"id"}, "gone"), K::Invalid, "gone is not a DATE or TIMESTAMP column of this model."},
  };
  for (const auto& c : cases) {
    auto stored = mt::set_table(*state_, c.model, c.settings);
    ASSERT_FALSE(stored) << c.model;
    EXPECT_EQ(stored.error().kind(), c.kind) << c.model;
    EXPECT_EQ(stored.error().text(), c.message) << c.model;
    EXPECT_FALSE(table_row(c.model)) << c.model;
    EXPECT_TRUE(jobs_of(c.model).empty()) << c.model;
  }
  EXPECT_EQ(kind_of("plain"), "VIEW");
}

// A computed property's view is built over the events: a model that reads
// only the view reads the sources the events read, and can be a table.
TEST_F(ModelTables, AModelOverAComputedPropertyReadsTheEventsSources) {
  add_model("events", "SELECT id, amount FROM " + from_orders(), {{"raw", orders}});
  control::ComputedProperty doubled{.id = "cp1",
                                    .name = "Doubled",
                                    .view_name = "doubled",
                                    .config = Json::object(),
                                    .status = "live",
                                    .error = std::nullopt,
                                    .created_at = "2026-01-01T00:00:00Z",
                                    .updated_at = "2026-01-01T00:00:00Z"};
  ASSERT_TRUE(control::save_computed_property(state_->control(), doubled));
  warehouse("CREATE VIEW models.doubled AS SELECT id, amount * 2 AS doubled FROM models.events");
  add_model("via_property", "SELECT * FROM models.doubled WHERE doubled > 25", {{"models", "doubled"}});
  const auto first = make_table("via_property");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(job(first)->status, "completed");
  EXPECT_EQ(rows("SELECT id, doubled FROM models.via_property"), std::vector<std::string>{"2|40.0"});
  auto sources = mt::upstream_sources(*state_, *control::model(state_->control(), "via_property").value());
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources, std::vector<std::string>{orders});
  // A name in the models schema that is neither a model nor a property's
  // view reads no source.
  warehouse("CREATE VIEW models.loose AS SELECT 1 AS id");
  add_model("over_loose", "SELECT * FROM models.loose", {{"models", "loose"}});
  auto refused = mt::set_table(*state_, "over_loose", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "A table must read at least one source.");
}

TEST_F(ModelTables, SetTableStoresTheModesSettingsAndItsFirstRunReplacesTheView) {
  add_model("base", "SELECT id, day FROM " + from_orders(), {{"raw", orders}});
  // Reads only another model, which reads a raw table: it reads a source.
  add_model("daily", "SELECT * FROM models.base", {{"models", "base"}});
  auto first = make_table("daily", {.write_mode = mt::WriteMode::Replace, .unique_keys = {"id"}});
  auto row = table_row("daily");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->output_config.dump(), R"({"materialization":"table","write_mode":"replace"})");
  EXPECT_EQ(row->trigger.dump(), R"({"kind":"upstream_any"})");
  EXPECT_EQ(row->last_run_status, "completed");
  EXPECT_EQ(row->last_run_job_id, first);
  EXPECT_EQ(job(first)->trigger, "manual");
  EXPECT_EQ(kind_of("daily"), "BASE TABLE");
  EXPECT_EQ(rows("SELECT count(*) FROM models.daily"), std::vector<std::string>{"2"});

  // A policy is kept when the settings change again; health and the last
  // run stay, and a new manual run is queued.
  set_schedule("daily", {mt::PolicyKind::Manual, std::nullopt});
  exec("UPDATE model_tables SET health_state = 'unhealthy' WHERE model_id = 'daily'");
  auto stored =
      mt::set_table(*state_, "daily",
                    {.write_mode = mt::WriteMode::PartitionReplace, .unique_keys = {"id"}, .partition_field = "day"});
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->id, "daily");
  row = table_row("daily");
  EXPECT_EQ(row->output_config.dump(),
            R"({"materialization":"table","write_mode":"partition_replace","partition_field":"day"})");
  EXPECT_EQ(row->trigger.dump(), R"({"kind":"manual"})");
  EXPECT_EQ(row->health_state, "unhealthy");
  auto jobs = jobs_of("daily");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], "manual completed");

  // Merge keeps its keys; a TIMESTAMP WITH TIME ZONE column bounds increments.
  add_model("merged", "SELECT * FROM " + from_orders(), {{"raw", orders}});
  make_table("merged",
             {.write_mode = mt::WriteMode::Merge, .unique_keys = {"id", "day"}, .incremental_column = "at_tz"});
  row = table_row("merged");
  EXPECT_EQ(row->output_config.dump(),
            R"({"materialization":"table","write_mode":"merge","unique_keys":["id","day"]})");
  EXPECT_EQ(row->incremental_column, "at_tz");
}

TEST_F(ModelTables, PoliciesAreCheckedAndOnlyTablesHaveThem) {
  orders_model("stored");
  add_model("view", "SELECT * FROM " + from_orders(), {{"raw", orders}});
  auto live = mt::set_policy(*state_, "view", {mt::PolicyKind::Manual, std::nullopt});
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().kind(), tarvo_engine::studio::StudioError::Kind::Conflict);
  EXPECT_EQ(live.error().text(), "A live view always reads current data and has no run policy.");
  auto wrong = mt::set_policy(*state_, "stored", {mt::PolicyKind::Schedule, std::nullopt});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), tarvo_engine::studio::StudioError::Kind::Invalid);
  EXPECT_EQ(wrong.error().text(), "A scheduled model needs a frequency.");

  mt::RunPolicy daily{mt::PolicyKind::Schedule, mt::Schedule{{1, mt::Unit::Days}, mt::Overlap::BufferOne, "06:30"}};
  set_schedule("stored", daily);
  EXPECT_EQ(table_row("stored")->trigger.dump(),
            R"({"kind":"schedule","spec":{"interval":{"value":1,"unit":"days"},"overlap":"buffer_one","at":"06:30"}})");
  EXPECT_EQ(*mt::policy(*state_, "stored"), daily);
  EXPECT_EQ(*mt::policy(*state_, "view"), std::nullopt);
  EXPECT_TRUE(*tarvo_engine::models::is_stored_table(*state_, "stored"));
  EXPECT_FALSE(*tarvo_engine::models::is_stored_table(*state_, "view"));
  exec("UPDATE model_tables SET trigger = 'not json' WHERE model_id = 'stored'");
  EXPECT_EQ(table_row("stored")->trigger, Json(nullptr));
  EXPECT_EQ(*mt::policy(*state_, "stored"), std::nullopt);
  EXPECT_EQ(jobs_of("stored").size(), 1u) << "storing a policy starts no run";
}

TEST_F(ModelTables, WritesFollowTheirModeInOneTransaction) {
  const std::string staged =
      "SELECT * FROM (VALUES (1, DATE '2026-12-01', 'one'), (2, DATE '2026-12-02', 'two')) AS v(id, day, label)";
  add_model("w", staged, {{"raw", orders}});
  auto both = [&](const std::string& values) {
    set_sql("w", "SELECT * FROM (VALUES " + values + ") AS v(id, day, label)");
  };
  struct Case {
    std::string what;
    std::string values;  // the model's new rows
    mt::WriteMode mode;
    std::vector<std::string> keys;
    std::optional<std::string> partition;
    std::string error;                  // empty: the write succeeds
    std::vector<std::string> contents;  // the table after it, by id and day
  } cases[] = {
      {"a first merge drops the view and makes the table",
       "(1, DATE '2026-12-01', 'one'), (2, DATE '2026-12-02', 'two')",
       mt::WriteMode::Merge,
       {"id"},
       std::nullopt,
       "",
       {"1|2026-12-01|one", "2|2026-12-02|two"}},
      {"merge replaces the rows of its keys and adds the others",
       "(2, DATE '2026-12-02', 'TWO'), (3, DATE '2026-12-03', 'three')",
       mt::WriteMode::Merge,
       {"id"},
       std::nullopt,
       "",
       {"1|2026-12-01|one", "2|2026-12-02|TWO", "3|2026-12-03|three"}},
      {"three rows without a key",
       "(NULL, DATE '2026-12-05', 'x'), (4, NULL, 'y'), (NULL, NULL, 'z'), (5, DATE '2026-12-05', 'w')",
       mt::WriteMode::Merge,
       {"id", "day"},
       std::nullopt,
       "3 rows have no value in a unique key (id, day)",
       {"1|2026-12-01|one", "2|2026-12-02|TWO", "3|2026-12-03|three"}},
      {"keys that repeat",
       "(7, DATE '2026-12-07', 'a'), (7, DATE '2026-12-07', 'b'), (8, DATE '2026-12-08', 'c'), "
       "(8, DATE '2026-12-08', 'd'), (9, DATE '2026-12-09', 'e')",
       mt::WriteMode::Merge,
       {"id"},
       std::nullopt,
       "2 unique keys (id) appear more than once",
       {"1|2026-12-01|one", "2|2026-12-02|TWO", "3|2026-12-03|three"}},
      {"returned dates replace theirs",
       "(10, DATE '2026-12-02', 'ten'), (11, DATE '2026-12-04', 'eleven')",
       mt::WriteMode::PartitionReplace,
       {},
       "day",
       "",
       {"1|2026-12-01|one", "3|2026-12-03|three", "10|2026-12-02|ten", "11|2026-12-04|eleven"}},
      {"rows without a date",
       "(12, NULL, 'x'), (13, NULL, 'y'), (14, DATE '2026-12-01', 'z')",
       mt::WriteMode::PartitionReplace,
       {},
       "day",
       "2 rows have no day",
       {"1|2026-12-01|one", "3|2026-12-03|three", "10|2026-12-02|ten", "11|2026-12-04|eleven"}},
      {"no partition field",
       "(15, DATE '2026-12-01', 'x')",
       mt::WriteMode::PartitionReplace,
       {},
       std::nullopt,
       "no partition field",
       {"1|2026-12-01|one", "3|2026-12-03|three", "10|2026-12-02|ten", "11|2026-12-04|eleven"}},
      {"replace takes the new rows whole",
       "(20, DATE '2026-12-20', 'twenty')",
       mt::WriteMode::Replace,
       {},
       std::nullopt,
       "",
       {"20|2026-12-20|twenty"}},
  };
  for (const auto& c : cases) {
    both(c.values);
    auto written = write("w", c.mode, c.keys, c.partition);
    if (c.error.empty()) {
      EXPECT_TRUE(written) << c.what << ": " << written.error().chain();
    } else {
      ASSERT_FALSE(written) << c.what;
      EXPECT_EQ(written.error().chain(), c.error) << c.what;
    }
    EXPECT_EQ(rows("SELECT id, day, label FROM models.w ORDER BY id"), c.contents) << c.what;
    EXPECT_EQ(kind_of("w"), "BASE TABLE") << c.what;
    EXPECT_TRUE(
        rows("SELECT table_name FROM information_schema.tables WHERE table_name = '_qel_model_incoming'").empty())
        << c.what;
  }

  // A merge or a replace of dates whose SQL gained a column keeps the table
  // and adds the column, empty in the rows written before it.
  set_sql("w", "SELECT * FROM (VALUES (20, DATE '2026-12-20', 'twenty', 'T')) AS v(id, day, label, code)");
  auto merged = write("w", mt::WriteMode::Merge, {"id"});
  ASSERT_TRUE(merged) << merged.error().chain();
  set_sql("w", "SELECT * FROM (VALUES (21, DATE '2026-12-21', 'x', 'U', 2.5)) AS v(id, day, label, code, weight)");
  auto by_day = write("w", mt::WriteMode::PartitionReplace, {}, std::string("day"));
  ASSERT_TRUE(by_day) << by_day.error().chain();
  EXPECT_EQ(rows("SELECT id, label, code, weight FROM models.w ORDER BY id"),
            (std::vector<std::string>{"20|twenty|T|-", "21|x|U|2.5"}));
  // A column whose type changed takes the new one, the rows before
  // converted, where 12.5 was written into it as 12.
  set_sql("w", "SELECT * FROM (VALUES (22, DATE '2026-12-22', 'y', 'V', 12.5)) AS v(id, day, label, code, weight)");
  ASSERT_TRUE(write("w", mt::WriteMode::Merge, {"id"}));
  set_sql("w", "SELECT * FROM (VALUES (23, DATE '2026-12-23', 'z', 'W', 7)) AS v(id, day, label, code, weight)");
  ASSERT_TRUE(write("w", mt::WriteMode::Merge, {"id"}));
  set_sql("w",
          "SELECT * FROM (VALUES (24, DATE '2026-12-24', 'q', 'X', 1.25::DOUBLE)) AS v(id, day, label, code, weight)");
  ASSERT_TRUE(write("w", mt::WriteMode::Merge, {"id"}));
  EXPECT_EQ(rows("SELECT id, weight FROM models.w WHERE id >= 22 ORDER BY id"),
            (std::vector<std::string>{"22|12.5", "23|7.0", "24|1.25"}));

  // A replace whose result has new columns takes the new shape.
  set_sql("w", "SELECT 1 AS id, 'x' AS extra, 2.5 AS weight");
  ASSERT_TRUE(write("w", mt::WriteMode::Replace));
  EXPECT_EQ(rows("SELECT * FROM models.w"), std::vector<std::string>{"1|x|2.5"});
}

// The kept table's columns are matched to the SQL's as DuckDB names them:
// Code and code are one column, Été and été two. The two spellings of the
// accented name were taken for one column, none was added, and every later
// write failed on a column the table lacked.
TEST_F(ModelTables, AKeptTableMatchesColumnsAsTheWarehouseNamesThem) {
  add_model("w", "SELECT 1 AS id, 'a' AS \"\u00C9t\u00E9\", 'x' AS \"Code\"", {{"raw", orders}});
  ASSERT_TRUE(write("w", mt::WriteMode::Merge, {"id"}));
  set_sql("w", "SELECT 2 AS id, 'b' AS \"\u00E9t\u00E9\", 'y' AS code");
  auto merged = write("w", mt::WriteMode::Merge, {"id"});
  ASSERT_TRUE(merged) << merged.error().chain();
  set_sql("w", "SELECT 3 AS id, DATE '2026-12-03' AS day, 'c' AS \"\u00C9T\u00C9\"");
  auto by_day = write("w", mt::WriteMode::PartitionReplace, {}, std::string("DAY"));
  ASSERT_TRUE(by_day) << by_day.error().chain();
  EXPECT_EQ(rows("SELECT string_agg(column_name, ',' ORDER BY column_index) FROM duckdb_columns() WHERE "
                 "schema_name = 'models' AND table_name = 'w'"),
            std::vector<std::string>{"id,\u00C9t\u00E9,Code,\u00E9t\u00E9,day,\u00C9T\u00C9"});
  EXPECT_EQ(rows("SELECT id, \"\u00C9t\u00E9\", \"\u00E9t\u00E9\", \"\u00C9T\u00C9\", code FROM models.w ORDER BY id"),
            (std::vector<std::string>{"1|a|-|-|x", "2|-|b|-|y", "3|-|-|c|-"}));
}

TEST_F(ModelTables, AFailedFirstMergeLeavesTheView) {
  add_model("v", "SELECT * FROM (VALUES (1, 'a'), (1, 'b')) AS v(id, label)", {{"raw", orders}});
  auto written = write("v", mt::WriteMode::Merge, {"id"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain(), "1 unique keys (id) appear more than once");
  EXPECT_EQ(kind_of("v"), "VIEW");
  EXPECT_EQ(rows("SELECT count(*) FROM models.v"), std::vector<std::string>{"2"});
}

TEST_F(ModelTables, IncrementalMergesReadFromTheTablesLatestValue) {
  // The model's SQL keeps only rows after the table's latest `seen_at`, so what it
  // writes shows what the placeholder became.
  add_model(
      "inc",
      "SELECT id, seen_at, {INCREMENTAL_SINCE} AS since FROM " + from_orders() + " WHERE seen_at > {INCREMENTAL_SINCE}",
      {{"raw", orders}});
  warehouse("CREATE VIEW models.inc AS SELECT 1 AS id");
  ASSERT_TRUE(write("inc", mt::WriteMode::Merge, {"id"}, std::nullopt, "seen_at"));
  EXPECT_EQ(kind_of("inc"), "BASE TABLE");
  EXPECT_EQ(rows("SELECT id, since FROM models.inc ORDER BY id"),
            (std::vector<std::string>{"1|1970-01-01 00:00:00", "2|1970-01-01 00:00:00"}));

  warehouse(fmt::format("INSERT INTO raw.{} (id, seen_at) VALUES (3, TIMESTAMP '2026-12-03 10:00:00')",
                        sqltext::identifier(orders)));
  auto rows_written = write("inc", mt::WriteMode::Merge, {"id"}, std::nullopt, "seen_at");
  ASSERT_TRUE(rows_written);
  EXPECT_EQ(*rows_written, 1) << "only the row after the latest one came";
  EXPECT_EQ(rows("SELECT id, since FROM models.inc ORDER BY id"),
            (std::vector<std::string>{"1|1970-01-01 00:00:00", "2|1970-01-01 00:00:00", "3|2026-12-02 10:00:00"}));

  // An empty table gives the epoch again.
  warehouse("DELETE FROM models.inc");
  ASSERT_TRUE(write("inc", mt::WriteMode::Merge, {"id"}, std::nullopt, "seen_at"));
  EXPECT_EQ(rows("SELECT DISTINCT since FROM models.inc"), std::vector<std::string>{"1970-01-01 00:00:00"});
}

// A table written before its SQL had the incremental column reads every
// row the first time, as an empty one does: the column's name bound to the
// model's own column in the read of the latest value, and every run failed
// ("WHERE clause cannot contain aggregates!").
TEST_F(ModelTables, AnIncrementalColumnTheTableLacksReadsEveryRowOnce) {
  add_model("late", "SELECT id FROM " + from_orders(), {{"raw", orders}});
  ASSERT_TRUE(write("late", mt::WriteMode::Replace));
  set_sql("late", "SELECT id, seen_at FROM " + from_orders() + " WHERE seen_at > {INCREMENTAL_SINCE}");
  auto first = write("late", mt::WriteMode::Merge, {"id"}, std::nullopt, "seen_at");
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, 2);
  EXPECT_EQ(rows("SELECT id, seen_at FROM models.late ORDER BY id"),
            (std::vector<std::string>{"1|2026-12-01 10:00:00", "2|2026-12-02 10:00:00"}));
  auto second = write("late", mt::WriteMode::Merge, {"id"}, std::nullopt, "seen_at");
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(*second, 0) << "the next run reads after the latest value";
}

// Dates are replaced only by dates: SQL changed after the mode was chosen
// that gives the partition column another type fails the run and keeps the
// table, where its values replaced nothing and were written beside the
// stored days.
TEST_F(ModelTables, ReplacingDatesByAColumnNoLongerOfDatesFailsAndKeepsTheTable) {
  add_model("days", "SELECT id, day FROM " + from_orders(), {{"raw", orders}});
  ASSERT_TRUE(write("days", mt::WriteMode::PartitionReplace, {}, std::string("day")));
  for (const char* day : {"CAST(seen_at AS TIMESTAMP)", "CAST(day AS VARCHAR)"}) {
    set_sql("days", fmt::format("SELECT id, {} AS day FROM {}", day, from_orders()));
    auto written = write("days", mt::WriteMode::PartitionReplace, {}, std::string("day"));
    ASSERT_FALSE(written) << day;
    EXPECT_EQ(written.error().chain(), "day is not a DATE column of this model.") << day;
    EXPECT_EQ(rows("SELECT id, day FROM models.days ORDER BY id"),
              (std::vector<std::string>{"1|2026-12-01", "2|2026-12-02"}))
        << day;
  }
}

TEST_F(ModelTables, ARunRecordsItsOutcomeHealthAndEvent) {
  orders_model("m");
  auto first = jobs_of("m");
  ASSERT_EQ(first.size(), 1u);
  auto row = table_row("m");
  auto job_id = *row->last_run_job_id;
  auto done = job(job_id);
  EXPECT_EQ(done->kind, "sql_model");
  EXPECT_EQ(done->model_id, "m");
  EXPECT_EQ(done->rows_written, 2);
  EXPECT_EQ(done->stats, R"({"m":2})");
  EXPECT_EQ(done->error, std::nullopt);
  EXPECT_EQ(row->last_error, std::nullopt);
  EXPECT_EQ(published(), std::vector<std::string>{fmt::format("model.published|model:m|model:m:job:{}", job_id)});

  // Three failures in a row make it unhealthy and mark the third job; a
  // completed run afterwards marks its job recovered, and the next none.
  set_sql("m", "SELECT error('the feed broke') AS x FROM " + from_orders());
  std::vector<std::string> failed;
  for (int i = 0; i < 3; ++i) {
    set_now(now() + std::chrono::seconds(20));
    auto id = tarvo_engine::models::queue_stored_run(*state_, "m", "manual");
    ASSERT_TRUE(id && *id);
    auto ran = mt::run_job(*state_, "m", **id);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(*ran);
    failed.push_back(**id);
  }
  auto last = job(failed.back());
  EXPECT_EQ(last->status, "failed");
  EXPECT_NE(last->error->find("the feed broke"), std::string::npos) << *last->error;
  EXPECT_EQ(last->stats, R"({"m":0})");
  EXPECT_EQ(last->health_alert, "unhealthy");
  EXPECT_EQ(job(failed[1])->health_alert, std::nullopt);
  row = table_row("m");
  EXPECT_EQ(row->health_state, "unhealthy");
  EXPECT_EQ(row->last_run_status, "failed");
  EXPECT_EQ(row->last_error, last->error);

  set_sql("m", "SELECT * FROM " + from_orders());
  std::vector<std::string> completed;
  for (int i = 0; i < 2; ++i) {
    set_now(now() + std::chrono::seconds(20));
    auto id = tarvo_engine::models::queue_stored_run(*state_, "m", "manual");
    ASSERT_TRUE(ok(mt::run_job(*state_, "m", **id)));
    completed.push_back(**id);
  }
  EXPECT_EQ(job(completed[0])->health_alert, "recovered");
  EXPECT_EQ(job(completed[1])->health_alert, std::nullopt);
  EXPECT_EQ(table_row("m")->health_state, "healthy");
  EXPECT_EQ(table_row("m")->last_error, std::nullopt);
  EXPECT_EQ(published().size(), 3u) << "an event for each completed run, none for the failures";
}

// A workflow subscription to a model's events, its mark a job id as an
// older engine's events carried: each later completed run reaches it, in
// order, whatever ids its jobs draw.
TEST_F(ModelTables, RunsInARowEachReachAWorkflowSubscription) {
  orders_model("m");
  ASSERT_NO_FATAL_FAILURE(test::add_workflow_subscription(folder() / "brain.sqlite", state_->workspace().id(),
                                                          "model.published", "model:m"));
  std::vector<std::string> completed;
  for (int i = 0; i < 3; ++i) {
    set_now(now() + std::chrono::seconds(20));
    auto id = tarvo_engine::models::queue_stored_run(*state_, "m", "manual");
    ASSERT_TRUE(id && *id);
    ASSERT_TRUE(ok(mt::run_job(*state_, "m", **id)));
    completed.push_back(**id);
  }
  // The first event is the run that stored the model, before the subscription.
  test::expect_each_reached_the_subscription(folder() / "brain.sqlite", 1, completed);
}

TEST_F(ModelTables, AnErrorThatSaysInterruptedFailsTheRun) {
  orders_model("m");
  set_sql("m", "SELECT error('the upstream export was INTERRUPTED') AS x FROM " + from_orders());
  auto id = tarvo_engine::models::queue_stored_run(*state_, "m", "manual");
  ASSERT_FALSE(ok(mt::run_job(*state_, "m", **id)));
  auto row = job(**id);
  EXPECT_EQ(row->status, "failed");
  EXPECT_NE(row->error->find("the upstream export was INTERRUPTED"), std::string::npos);
}

TEST_F(ModelTables, ARunOnAStoppedWarehouseKeepsTheSentenceTheApiAnswers) {
  orders_model("m");
  warehouse("CREATE TABLE raw.filler AS SELECT i, repeat('x', 100) AS s FROM range(100000) t(i)");
  ASSERT_TRUE(test::stop_by_failed_checkpoint(*state_->workspace().warehouse()));
  set_now(now() + std::chrono::seconds(20));
  auto id = tarvo_engine::models::queue_stored_run(*state_, "m", "manual");
  ASSERT_TRUE(id && *id);
  EXPECT_FALSE(ok(mt::run_job(*state_, "m", **id)));
  const std::string sentence(tarvo_engine::disk::kWarehouseStoppedSentence);
  EXPECT_EQ(job(**id)->status, "failed");
  EXPECT_EQ(job(**id)->error, sentence) << "not DuckDB's text with the warehouse's path";
  EXPECT_EQ(table_row("m")->last_error, sentence);
}

TEST_F(ModelTables, RunsThatCannotStartEndFailedOrNotAtAll) {
  add_model("view", "SELECT * FROM " + from_orders(), {{"raw", orders}});
  ASSERT_TRUE(control::create_model_job(state_->control(), "j-view", "view", "manual"));
  // The job ends failed; a model without a table row has no health to
  // record, which the run reports as its error.
  auto unrecorded = mt::run_job(*state_, "view", "j-view");
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error().chain(), "no stored table for the model view");
  EXPECT_EQ(job("j-view")->status, "failed");
  EXPECT_EQ(job("j-view")->error, "the model is not a table");

  orders_model("m");
  // Queuing needs a stored, enabled model.
  EXPECT_EQ(ok(tarvo_engine::models::queue_stored_run(*state_, "view", "manual")), std::nullopt);
  EXPECT_EQ(ok(tarvo_engine::models::queue_stored_run(*state_, "nobody", "manual")), std::nullopt);
  auto queued = ok(tarvo_engine::models::queue_stored_run(*state_, "m", "manual"));
  ASSERT_TRUE(queued);
  // A job canceled while queued is not claimed.
  ASSERT_TRUE(control::finish_job(state_->control(), *queued, "canceled", Json::object(), "Canceled by user."));
  EXPECT_FALSE(ok(mt::run_job(*state_, "m", *queued)));
  EXPECT_EQ(job(*queued)->status, "canceled");

  // A job queued before the model was disabled still runs.
  auto before = ok(tarvo_engine::models::queue_stored_run(*state_, "m", "manual"));
  exec("UPDATE models SET enabled = 0 WHERE id = 'm'");
  EXPECT_EQ(ok(tarvo_engine::models::queue_stored_run(*state_, "m", "manual")), std::nullopt);
  EXPECT_TRUE(ok(mt::run_job(*state_, "m", *before)));

  // A failing blocking check on the data it reads fails the run.
  control::NewCheck check{.source_id = "s1",
                          .stream = "orders",
                          .subject_id = "raw." + orders,
                          .name = "orders kept",
                          .kind = "row_count",
                          .config = Json{{"min", 10}, {"on_failure", "block"}}};
  auto check_id = control::add_check(state_->control(), check);
  ASSERT_TRUE(check_id && *check_id);
  ASSERT_TRUE(
      tarvo_engine::quality::check_now(*state_, *control::quality_check(state_->control(), **check_id).value()));
  exec("UPDATE models SET enabled = 1 WHERE id = 'm'");
  auto blocked = ok(tarvo_engine::models::queue_stored_run(*state_, "m", "manual"));
  ASSERT_FALSE(ok(mt::run_job(*state_, "m", *blocked)));
  auto row = job(*blocked);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error, "This data is blocked by check \"orders kept\". A passing check restores access.");
}

TEST_F(ModelTables, OfTwoStartersOfOneJobOnlyOneRunsIt) {
  orders_model("m");
  auto id = ok(tarvo_engine::models::queue_stored_run(*state_, "m", "manual"));
  std::atomic<int> completed{0}, passed{0};
  auto start = [&] {
    auto ran = mt::run_job(*state_, "m", *id);
    ASSERT_TRUE(ran);
    (*ran ? completed : passed)++;
  };
  std::thread a(start), b(start);
  a.join();
  b.join();
  EXPECT_EQ(completed.load(), 1);
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(jobs_of("m"), (std::vector<std::string>{"manual completed", "manual completed"}));
  EXPECT_EQ(published().size(), 2u) << "one event for the first run and one for this job";
  EXPECT_FALSE(mt::under_way(*id));
}

// A model deleted as its run starts leaves no table behind. The delete found
// no run under way and dropped the table, while a run claimed just after its
// look wrote the table again: a table of no model, under the model's name.
TEST_F(ModelTables, AModelDeletedAsItsRunStartsLeavesNoTableOfNoModel) {
  for (int i = 0; i < 24; ++i) {
    const auto id = fmt::format("m{}", i);
    orders_model(id);
    auto queued = ok(tarvo_engine::models::queue_stored_run(*state_, id, "manual"));
    ASSERT_TRUE(queued);
    std::barrier both(2);
    std::optional<bool> gone;
    std::thread run([&] {
      both.arrive_and_wait();
      (void)mt::run_job(*state_, id, *queued);
    });
    std::thread remove([&] {
      both.arrive_and_wait();
      gone = tarvo_engine::models::delete_model(*state_, id).has_value();
    });
    run.join();
    remove.join();
    auto model = control::model(state_->control(), id);
    ASSERT_TRUE(model && gone);
    if (*gone) {
      EXPECT_FALSE(*model) << "try " << i;
      EXPECT_EQ(kind_of(id), "none") << "try " << i;
    } else {
      EXPECT_TRUE(*model) << "try " << i;
      EXPECT_EQ(kind_of(id), "BASE TABLE") << "try " << i;
    }
  }
}

// A model made a table at the moment its SQL changes ends as a table of the
// new SQL, and both are answered. The change read whether the model was a
// table before the warehouse lock, and the table's save took no lock: the
// change replaced the view with the new SQL while the first run built the
// table from the old one, and queued no run for the new SQL; or it answered
// DuckDB's refusal to replace the table the run had made with a view.
TEST_F(ModelTables, AModelMadeATableAsItsSqlChangesEndsATableOfTheNewSql) {
  // An SQL that takes a while to check, so that the table's save falls
  // between the change's first reads and its write.
  std::string slow = "SELECT id FROM (";
  for (int i = 0; i < 300; ++i) slow += fmt::format("{}SELECT id FROM {}", i == 0 ? "" : " UNION ALL ", from_orders());
  slow += ")";
  for (int round = 0; round < 4; ++round) {
    const auto id = fmt::format("m{}", round);
    add_model(id, "SELECT id, amount FROM " + from_orders(), {{"raw", orders}});
    std::barrier start(2);
    std::thread table([&] {
      start.arrive_and_wait();
      auto stored = mt::set_table(*state_, id, {});
      EXPECT_TRUE(stored) << (stored ? "" : stored.error().text());
    });
    std::thread change([&] {
      start.arrive_and_wait();
      auto changed = tarvo_engine::models::apply_definition(*state_, id, std::nullopt, std::nullopt, slow);
      EXPECT_TRUE(changed) << (changed ? "" : changed.error().text());
    });
    table.join();
    change.join();
    // Every run to its end, the queued ones started as the scheduler pass
    // starts them.
    for (int pass = 0; pass < 10; ++pass) {
      auto active = control::active_model_job(state_->control(), id);
      ASSERT_TRUE(active);
      if (!*active) break;
      if ((*active)->second == "queued") mt::tick(*state_, now());
      EXPECT_NE(ended((*active)->first), "still running");
    }
    EXPECT_EQ(kind_of(id), "BASE TABLE") << "round " << round;
    EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM (DESCRIBE models.{})", id)), std::vector<std::string>{"1"})
        << "round " << round << ": the table has the old SQL's columns";
    if (HasFailure()) return;
  }
}

TEST_F(ModelTables, ACanceledRunLeavesTheTableAndPublishesNothing) {
  orders_model("m");
  auto before = rows("SELECT id FROM models.m ORDER BY id");
  auto events = published();
  make_slow("m");
  auto id = mt::request_run(*state_, "m", "manual");
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(running(**id));
  EXPECT_TRUE(mt::interrupt(**id));
  EXPECT_EQ(ended(**id), "canceled");
  EXPECT_EQ(job(**id)->error, "Canceled by user.");
  EXPECT_EQ(job(**id)->stats, R"({"m":0})");
  EXPECT_EQ(rows("SELECT id FROM models.m ORDER BY id"), before);
  EXPECT_EQ(published(), events);
  auto row = table_row("m");
  EXPECT_EQ(row->last_run_status, "canceled");
  EXPECT_EQ(row->health_state, "healthy");
  EXPECT_FALSE(mt::interrupt(**id)) << "nothing runs any more";
}

// The engine's stop stops a model's run as a cancel does, saying why: the
// run went on holding the engine (its socket gone, its lock held) until its
// statement ended.
TEST_F(ModelTables, TheEnginesStopStopsARunningModel) {
  orders_model("m");
  make_slow("m");
  auto id = mt::request_run(*state_, "m", "manual");
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(running(**id));
  EXPECT_TRUE(tarvo_engine::jobs::stop_everything(*state_, std::chrono::seconds(5)));
  EXPECT_EQ(ended(**id), "canceled");
  EXPECT_EQ(job(**id)->error, "The engine stopped before this job ended.");
  EXPECT_EQ(table_row("m")->last_run_status, "canceled");
}

// A source removed while its stored model's run writes takes the model and
// its table after the run: the drop met the run's write and the model
// stayed behind with no source to remove it by, or went first and the run
// made the table again for a model that was gone.
TEST_F(ModelTables, ASourceRemovedUnderItsModelsRunTakesTheModelAndItsTable) {
  source_orders_model("m");
  // Long enough to be under way when the source goes; it ends by itself.
  set_sql("m", "SELECT a.range AS id, sum(b.range) AS n FROM range(20000000) a, range(20) b, " + from_orders() +
                   " GROUP BY a.range");
  auto id = mt::request_run(*state_, "m", "manual");
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(running(**id));
  ASSERT_TRUE(tarvo_engine::models::remove_connector_models(*state_, "s1"));
  auto gone = control::model(state_->control(), "m");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "the source's model went with it";
  EXPECT_EQ(kind_of("m"), "none");
  EXPECT_TRUE(settled(**id));
  EXPECT_EQ(kind_of("m"), "none") << "no table of no model";
}

// A source removed while one of its stored models runs a statement that
// would go on for hours stops that run, whose table goes with the source:
// the removal waited for the run to end by itself and the request hung as
// long, holding the source's sync slot.
TEST_F(ModelTables, RemovingASourceStopsItsModelsRun) {
  source_orders_model("m");
  make_slow("m");
  auto id = mt::request_run(*state_, "m", "manual");
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(running(**id));
  EXPECT_EQ(remove_source_during(**id), 204u);
  EXPECT_TRUE(settled(**id));
  EXPECT_FALSE(job(**id)) << "the job went with its model";
  auto gone = control::model(state_->control(), "m");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(kind_of("m"), "none");
}

// A run under way behind a run still queued, made earlier, is the one the
// removal stops and waits for: it looked at the first active job alone, saw
// it queued, and dropped the model while the later run wrote its table.
TEST_F(ModelTables, RemovingASourceStopsItsModelsRunBehindAQueuedOne) {
  source_orders_model("m");
  make_slow("m");
  auto first = tarvo_engine::models::queue_stored_run(*state_, "m", "scheduled");
  ASSERT_TRUE(first && *first);
  auto id = mt::request_run(*state_, "m", "manual");
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(running(**id));
  EXPECT_EQ(remove_source_during(**id), 204u);
  const bool stopped_before = !mt::writing(**id);
  mt::interrupt(**id);
  settled(**id);
  EXPECT_TRUE(stopped_before) << "the run wrote on after the removal";
  auto gone = control::model(state_->control(), "m");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(kind_of("m"), "none");
}

TEST_F(ModelTables, AJobWhoseEndCouldNotBeRecordedIsFailedLater) {
  orders_model("m");
  auto id = ok(tarvo_engine::models::queue_stored_run(*state_, "m", "manual"));
  exec(fmt::format(
      "CREATE TRIGGER refuse_end BEFORE UPDATE OF status ON jobs WHEN OLD.id = '{}' AND NEW.status <> 'running' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
      *id));
  auto ran = mt::run_job(*state_, "m", *id);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().chain().find("disk I/O error"), std::string::npos);
  EXPECT_EQ(job(*id)->status, "running");
  // While the database still refuses, the next pass tries again.
  EXPECT_EQ(mt::finish_unrecorded(*state_), 0u);
  exec("DROP TRIGGER refuse_end");
  mt::tick(*state_, now());
  auto row = job(*id);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error, "The run's end could not be recorded.");
  EXPECT_EQ(table_row("m")->last_run_status, "failed");
  EXPECT_EQ(*control::active_model_job(state_->control(), "m"), std::nullopt) << "the model is free to run again";
  EXPECT_EQ(mt::finish_unrecorded(*state_), 0u);
}

// A run whose end the database refused is written by every scheduler pass,
// online or not (the model tick, which wrote it, waits for the network), and
// by the engine's stop as it ended. Offline it held its model as running, and
// the stop wrote it as "Canceled by user.".
TEST_F(ModelTables, ARefusedEndIsWrittenByEveryPassAndAtTheStop) {
  auto stuck = [&](const std::string& model) {
    orders_model(model);
    auto id = ok(tarvo_engine::models::queue_stored_run(*state_, model, "manual"));
    exec(fmt::format(
        "CREATE TRIGGER refuse_end BEFORE UPDATE OF status ON jobs WHEN OLD.id = '{}' AND NEW.status <> 'running' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
        *id));
    EXPECT_FALSE(mt::run_job(*state_, model, *id));
    EXPECT_EQ(job(*id)->status, "running");
    exec("DROP TRIGGER refuse_end");
    return *id;
  };
  const auto passed = stuck("m");
  tarvo_engine::scheduler::pieces(state_).endings();
  EXPECT_EQ(job(passed)->status, "failed");
  EXPECT_EQ(job(passed)->error, "The run's end could not be recorded.");
  EXPECT_EQ(table_row("m")->last_run_status, "failed");

  const auto stopped = stuck("n");
  EXPECT_TRUE(tarvo_engine::jobs::stop_everything(*state_, std::chrono::seconds(5)));
  EXPECT_EQ(job(stopped)->status, "failed");
  EXPECT_EQ(job(stopped)->error, "The run's end could not be recorded.");
  EXPECT_EQ(table_row("n")->last_run_status, "failed");
}

std::vector<std::string> pushes_asked(const slog::Capture& cap);

// A sync the engine's stop broke off may have written its rows before the
// stored models that read them ran, and a sync of the same file again writes
// none: the next start runs them on what the tables hold. They kept what they
// held before the broken-off sync until its source wrote again.
TEST_F(ModelTables, AStartRunsTheStoredModelsOfASyncTheLastStopBrokeOff) {
  orders_model("m");
  add_source("s2");
  const auto other = raw_table("s2", "orders");
  warehouse(fmt::format("CREATE TABLE raw.{} (id INTEGER)", sqltext::identifier(other)));
  add_model("apart", "SELECT id FROM raw." + sqltext::identifier(other), {{"raw", other}});
  make_table("apart");
  const auto apart_jobs = jobs_of("apart").size();
  warehouse(fmt::format("INSERT INTO raw.{} (id) VALUES (3)", sqltext::identifier(orders)));
  ASSERT_TRUE(control::create_job(state_->control(), "broken", "s1", "source_sync", "manual"));
  exec("UPDATE jobs SET status = 'running' WHERE id = 'broken'");

  exec(
      "INSERT INTO destinations (id, name, connector, state, created_at, updated_at) VALUES "
      "('d_m', 'M', 'bigquery', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('d_apart', 'A', 'bigquery', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('d_raw', 'R', 'bigquery', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); "
      "INSERT INTO destination_inputs (destination_id, model_id) VALUES ('d_m', 'm'), ('d_apart', 'apart'); "
      "INSERT INTO destination_inputs (destination_id, source_id) VALUES ('d_raw', 's1')");

  start_engine();
  EXPECT_EQ(job("broken")->status, "failed");
  EXPECT_EQ(rows("SELECT count(*) FROM models.m"), std::vector<std::string>{"2"});
  {
    // Their destinations are sent what they hold now, as after the sync.
    slog::Capture cap;
    ASSERT_TRUE(tarvo_engine::jobs::keep_models_at_start(*state_));
    EXPECT_EQ(pushes_asked(cap), (std::vector<std::string>{"d_m", "d_raw"})) << "the source's own tables too";
  }
  EXPECT_EQ(rows("SELECT count(*) FROM models.m"), std::vector<std::string>{"3"});
  EXPECT_EQ(jobs_of("apart").size(), apart_jobs) << "a source no sync of which was broken off";

  // The start after that has nothing to catch up.
  const auto m_jobs = jobs_of("m").size();
  start_engine();
  ASSERT_TRUE(tarvo_engine::jobs::keep_models_at_start(*state_));
  EXPECT_EQ(jobs_of("m").size(), m_jobs);

  // A run for changed data that the stop left queued (behind a run going on)
  // runs at the next start; it was failed as interrupted and never ran.
  warehouse(fmt::format("INSERT INTO raw.{} (id) VALUES (4)", sqltext::identifier(orders)));
  ASSERT_TRUE(control::create_model_job(state_->control(), "owed", "m", "upstream"));
  start_engine();
  EXPECT_EQ(job("owed")->status, "failed");
  ASSERT_TRUE(tarvo_engine::jobs::keep_models_at_start(*state_));
  auto again = *control::active_model_job(state_->control(), "m");
  if (again) EXPECT_EQ(ended(again->first), "completed");
  EXPECT_EQ(rows("SELECT count(*) FROM models.m"), std::vector<std::string>{"4"});
}

// The engine's stop during a sync's model step cancels the reader going on
// and comes before the readers after it: each leaves a run queued, which the
// next start runs on what the tables hold. The sync read "completed" and
// nothing ran them again, so their tables kept what they held before.
TEST_F(ModelTables, AStopDuringTheReadersLeavesTheirRunsToTheNextStart) {
  orders_model("first");
  orders_model("second");
  make_slow("first");
  warehouse(fmt::format("INSERT INTO raw.{} (id) VALUES (3)", sqltext::identifier(orders)));
  std::optional<std::string> going;
  std::jthread readers([&] { EXPECT_TRUE(mt::run_due_readers(*state_, {{"raw", orders}})); });
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !going && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    auto active = control::active_model_job(state_->control(), "first");
    if (active && *active) going = (*active)->first;
  }
  ASSERT_TRUE(going && running(*going));
  EXPECT_TRUE(tarvo_engine::jobs::stop_everything(*state_, std::chrono::seconds(5)));
  readers.join();
  EXPECT_EQ(job(*going)->status, "canceled");
  for (const char* model : {"first", "second"}) {
    auto owed = *control::queued_model_job(state_->control(), model);
    ASSERT_TRUE(owed) << model;
    EXPECT_EQ(owed->second, "upstream") << model;
  }
  EXPECT_EQ(rows("SELECT count(*) FROM models.second"), std::vector<std::string>{"2"});

  set_sql("first", "SELECT * FROM " + from_orders());
  start_engine();
  ASSERT_TRUE(tarvo_engine::jobs::keep_models_at_start(*state_));
  for (const char* model : {"first", "second"}) {
    auto again = *control::active_model_job(state_->control(), model);
    if (again) EXPECT_EQ(ended(again->first), "completed") << model;
    EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM models.{}", model)), std::vector<std::string>{"3"}) << model;
  }
  // Owed once: the start after that runs nothing.
  const auto second_jobs = jobs_of("second").size();
  start_engine();
  ASSERT_TRUE(tarvo_engine::jobs::keep_models_at_start(*state_));
  EXPECT_EQ(jobs_of("second").size(), second_jobs);
}

// The runs a stop left owed run at the next start each after those of them
// it reads: started all at once, a model waiting for every source it reads
// ran before the one it reads had its new rows, and kept the old ones (the
// other's run after it passed it over, no source having synced since).
TEST_F(ModelTables, TheRunsAStopLeftRunAtStartInTheirOrder) {
  add_model("b_table",
            "SELECT (SELECT count(*) FROM " + from_orders() +
                ") AS n FROM (SELECT sum(range % 7) AS s FROM range(300000000)) WHERE s >= 0",
            {{"raw", orders}});
  make_table("b_table");
  add_model("a_reader", "SELECT n FROM models.b_table", {{"models", "b_table"}});
  make_table("a_reader");
  set_schedule("a_reader", {mt::PolicyKind::UpstreamAll, std::nullopt});
  warehouse(fmt::format("INSERT INTO raw.{} (id) VALUES (3)", sqltext::identifier(orders)));
  ASSERT_TRUE(control::create_model_job(state_->control(), "owed-a", "a_reader", "upstream"));
  ASSERT_TRUE(control::create_model_job(state_->control(), "owed-b", "b_table", "upstream"));
  start_engine();
  ASSERT_TRUE(tarvo_engine::jobs::keep_models_at_start(*state_));
  for (const char* model : {"b_table", "a_reader"}) {
    auto again = *control::active_model_job(state_->control(), model);
    if (again) EXPECT_EQ(ended(again->first), "completed") << model;
  }
  EXPECT_EQ(rows("SELECT n FROM models.b_table"), std::vector<std::string>{"3"});
  EXPECT_EQ(rows("SELECT n FROM models.a_reader"), std::vector<std::string>{"3"});
}

// The run queued behind a running one starts as that one ends, with no
// pass of the model tick (none comes while the Mac is offline): it stayed
// queued, the model answered "already running" and its table stayed stale.
TEST_F(ModelTables, ARunQueuedBehindARunningOneStartsAsItEnds) {
  orders_model("m");
  make_slow("m");
  auto first = mt::request_run(*state_, "m", "manual");
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(running(**first));
  warehouse(fmt::format("INSERT INTO raw.{} (id) VALUES (3)", sqltext::identifier(orders)));
  EXPECT_TRUE(mt::run_readers(*state_, {{"raw", orders}}).empty());
  auto behind = *control::queued_model_job(state_->control(), "m");
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->second, "upstream");
  ASSERT_TRUE(tarvo_engine::jobs::cancel(*state_, **first));
  EXPECT_EQ(ended(**first), "canceled");
  ASSERT_TRUE(running(behind->first)) << "started with no pass of the tick";
  ASSERT_TRUE(tarvo_engine::jobs::cancel(*state_, behind->first));
  EXPECT_EQ(ended(behind->first), "canceled");

  // At the engine's stop the one behind is left queued, for the next start
  // (it began as the stop ended the one going on).
  auto third = mt::request_run(*state_, "m", "manual");
  ASSERT_TRUE(third && *third);
  ASSERT_TRUE(running(**third));
  EXPECT_TRUE(mt::run_readers(*state_, {{"raw", orders}}).empty());
  auto left = *control::queued_model_job(state_->control(), "m");
  ASSERT_TRUE(left);
  EXPECT_TRUE(tarvo_engine::jobs::stop_everything(*state_, std::chrono::seconds(5)));
  EXPECT_EQ(ended(**third), "canceled");
  EXPECT_EQ(job(left->first)->status, "queued");
}

TEST_F(ModelTables, ReadersOfChangedDataRunAfterWhatTheyRead) {
  orders_model("a");
  add_model("b", "SELECT id FROM models.a", {{"models", "a"}});
  make_table("b");
  add_model("manual", "SELECT id FROM " + from_orders(), {{"raw", orders}});
  make_table("manual");
  set_schedule("manual", {mt::PolicyKind::Manual, std::nullopt});
  add_model("off", "SELECT id FROM " + from_orders(), {{"raw", orders}});
  make_table("off");
  exec("UPDATE models SET enabled = 0 WHERE id = 'off'");

  warehouse(fmt::format("INSERT INTO raw.{} (id) VALUES (3)", sqltext::identifier(orders)));
  auto ran = mt::run_due_readers(*state_, {{"raw", orders}});
  ASSERT_TRUE(ran) << ran.error().chain();
  ASSERT_EQ(ran->size(), 2u);
  EXPECT_EQ((*ran)[0].model_id, "a");
  EXPECT_EQ((*ran)[1].model_id, "b");
  EXPECT_TRUE((*ran)[0].completed && (*ran)[1].completed);
  EXPECT_EQ(job((*ran)[1].job_id)->trigger, "upstream");
  EXPECT_EQ(rows("SELECT count(*) FROM models.b"), std::vector<std::string>{"3"});
  EXPECT_EQ(jobs_of("manual").size(), 1u);
  EXPECT_EQ(jobs_of("off").size(), 1u);
  EXPECT_TRUE(mt::run_due_readers(*state_, {})->empty());
  EXPECT_EQ(mt::run_readers(*state_, {{"models", "a"}}), std::vector<std::string>{"b"});

  // A model with a queued job is passed over: that run reads the change.
  auto waiting = ok(tarvo_engine::models::queue_stored_run(*state_, "b", "manual"));
  EXPECT_TRUE(mt::run_readers(*state_, {{"models", "a"}}).empty());
  EXPECT_EQ(job(*waiting)->status, "queued");
  const auto jobs_before = jobs_of("b").size();

  // A model whose run is going on may have read the tables before they
  // changed: one more run waits behind it, once, and the tick starts it when
  // the run ends. The change was passed over, and the table kept what the
  // run going on had read.
  ASSERT_TRUE(*control::claim_model_job(state_->control(), *waiting));
  warehouse(fmt::format("INSERT INTO raw.{} (id) VALUES (4)", sqltext::identifier(orders)));
  EXPECT_EQ(mt::run_readers(*state_, {{"raw", orders}}), std::vector<std::string>{"a"});
  EXPECT_TRUE(mt::run_readers(*state_, {{"models", "a"}}).empty());
  EXPECT_EQ(jobs_of("b").size(), jobs_before + 1) << "one run behind the one going on";
  ASSERT_TRUE(*control::queued_model_job(state_->control(), "b"));
  EXPECT_EQ((*control::queued_model_job(state_->control(), "b"))->second, "upstream");
  exec(fmt::format("UPDATE jobs SET status = 'completed' WHERE id = {}", sqltext::literal(*waiting)));
  const auto started = mt::tick(*state_, now());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(ended(started[0]), "completed");
  EXPECT_EQ(job(started[0])->trigger, "upstream");
  EXPECT_EQ(rows("SELECT count(*) FROM models.b"), std::vector<std::string>{"4"});
}

// A run that changes a stored table's columns checks the models reading
// it: a view over a column the new SQL no longer makes read "valid" and
// failed on every read.
TEST_F(ModelTables, ARunThatDropsAColumnMarksTheViewsOverItInvalid) {
  orders_model("base");
  add_model("over", "SELECT note FROM models.base", {{"models", "base"}});
  set_sql("base", "SELECT id FROM " + from_orders());
  auto id = mt::request_run(*state_, "base", "manual");
  ASSERT_TRUE(id && *id);
  ASSERT_EQ(ended(**id), "completed");
  auto over = tarvo_engine::control::model(state_->control(), "over").value();
  EXPECT_EQ(over->status, "invalid");
  EXPECT_NE(over->error.value_or("").find("note"), std::string::npos) << over->error.value_or("");
}

// A stored table that reads another through a view runs after it: read
// through the view, it ran first whenever its id sorted first, and kept
// what the other table held before the sync.
TEST_F(ModelTables, AReaderThroughAViewRunsAfterTheTableUnderIt) {
  add_model("b_table", "SELECT count(*) AS n FROM " + from_orders(), {{"raw", orders}});
  make_table("b_table");
  add_model("view_b", "SELECT n FROM models.b_table", {{"models", "b_table"}});
  add_model("a_reader",
            "SELECT (SELECT count(*) FROM " + from_orders() + ") AS raw_n, (SELECT n FROM models.view_b) AS table_n",
            {{"raw", orders}, {"models", "view_b"}});
  make_table("a_reader");
  warehouse(fmt::format("INSERT INTO raw.{} (id) VALUES (3)", sqltext::identifier(orders)));
  auto ran = mt::run_due_readers(*state_, {{"raw", orders}});
  ASSERT_TRUE(ran) << ran.error().chain();
  ASSERT_EQ(ran->size(), 2u);
  EXPECT_EQ((*ran)[0].model_id, "b_table");
  EXPECT_EQ((*ran)[1].model_id, "a_reader");
  EXPECT_EQ(rows("SELECT raw_n || ' ' || table_n FROM models.a_reader"), std::vector<std::string>{"3 3"});
}

// A model whose run for changed data waits behind one going on runs later,
// and so do the models reading it, with the readers of that later run: run
// at once, they read its table from before the change and kept it.
TEST_F(ModelTables, TheReadersOfAModelWhoseRunWaitsRunAfterIt) {
  orders_model("slow");
  add_model("after_it", "SELECT count(*) AS n FROM models.slow", {{"models", "slow"}});
  make_table("after_it");
  make_slow("slow");
  auto going = mt::request_run(*state_, "slow", "manual");
  ASSERT_TRUE(going && *going);
  ASSERT_TRUE(running(**going));
  set_sql("slow", "SELECT * FROM " + from_orders());
  warehouse(fmt::format("INSERT INTO raw.{} (id) VALUES (3)", sqltext::identifier(orders)));
  auto ran = mt::run_due_readers(*state_, {{"raw", orders}});
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_TRUE(ran->empty()) << "the reader waits for the run behind the one going on";
  auto behind = *control::queued_model_job(state_->control(), "slow");
  ASSERT_TRUE(behind);
  ASSERT_TRUE(tarvo_engine::jobs::cancel(*state_, **going));
  EXPECT_EQ(ended(**going), "canceled");
  EXPECT_EQ(ended(behind->first), "completed");
  EXPECT_EQ(rows("SELECT count(*) FROM models.slow"), std::vector<std::string>{"3"});
  EXPECT_EQ(rows("SELECT n FROM models.after_it"), std::vector<std::string>{"3"});
}

TEST_F(ModelTables, UpstreamAllWaitsForEverySourceItReads) {
  const auto refunds = both_sources_model().refunds;
  // The first run finished at 10:00:00.
  synced("s1", "2026-12-28T11:00:00Z");
  synced("s2", "2026-12-28T09:00:00Z");
  EXPECT_TRUE(mt::run_due_readers(*state_, {{"raw", orders}})->empty()) << "s2 synced before the last run";
  synced("s2", "2026-12-28T11:30:00Z");
  set_now("2026-12-28T12:00:00Z");
  auto ran = mt::run_due_readers(*state_, {{"raw", orders}});
  ASSERT_EQ(ran->size(), 1u);
  EXPECT_TRUE(ran->front().completed);
  EXPECT_TRUE(mt::run_due_readers(*state_, {{"raw", refunds}})->empty()) << "neither synced since 12:00";

  // The models of a sync run before its job ends: the source being synced
  // counts as synced, or the model ran one sync late. s2's sync after 12:00
  // is the one going on.
  synced("s1", "2026-12-28T12:30:00Z");
  set_now("2026-12-28T12:45:00Z");
  ran = mt::run_due_readers(*state_, {{"raw", refunds}});
  ASSERT_EQ(ran->size(), 1u);
  EXPECT_EQ(ran->front().model_id, "both");
  EXPECT_TRUE(mt::run_due_readers(*state_, {{"raw", orders}})->empty()) << "s2 not synced since 12:45";
  // Times are whole seconds: a sync that ended in the second of the last run
  // is since it, or the model waited for a sync that had come.
  synced("s1", "2026-12-28T12:45:00Z");
  set_now("2026-12-28T13:00:00Z");
  ran = mt::run_due_readers(*state_, {{"raw", refunds}});
  ASSERT_EQ(ran->size(), 1u) << "s1 ended in the second of the last run";

  // A model that never completed a run is due at once.
  add_model("fresh", "SELECT id FROM raw." + sqltext::identifier(refunds), {{"raw", refunds}});
  exec(
      "INSERT INTO model_tables (model_id, output_config, trigger, created_at, updated_at) VALUES ('fresh', "
      "'{\"materialization\":\"table\",\"write_mode\":\"replace\"}', '{\"kind\":\"upstream_all\"}', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  ran = mt::run_due_readers(*state_, {{"raw", refunds}});
  ASSERT_EQ(ran->size(), 1u);
  EXPECT_EQ(ran->front().model_id, "fresh");
}

// After the clock is put back the times of the jobs stamped while it ran
// ahead no longer say what came later: the order the jobs were made does.
// A model whose last success was stamped ahead ran again once every source
// synced after it, where it waited until the clock caught up; a sync stamped
// ahead before a model's run did not count as one since it.
TEST_F(ModelTables, UpstreamAllTakesTheSyncsMadeAfterItsRunWhenTheClockIsPutBack) {
  const auto both = both_sources_model();
  const auto& refunds = both.refunds;
  const auto& sql = both.sql;
  auto due = [&](const std::string& changed) {
    auto ran = mt::run_due_readers(*state_, {{"raw", changed}});
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().chain());
    std::vector<std::string> ids;
    for (const auto& r : ran ? *ran : std::vector<mt::Ran>{}) {
      EXPECT_TRUE(r.completed) << r.model_id;
      ids.push_back(r.model_id);
    }
    std::ranges::sort(ids);
    return ids;
  };
  using Ids = std::vector<std::string>;

  // Half a year ahead both sources sync and the model runs.
  set_now("2027-06-28T10:00:00Z");
  synced("s1", "2027-06-28T09:00:00Z");
  synced("s2", "2027-06-28T09:30:00Z");
  ASSERT_EQ(due(orders), Ids{"both"});

  // Put back, s2 syncs, then s1: the model runs with s1's sync.
  set_now("2026-12-28T11:00:00Z");
  synced("s2", "2026-12-28T11:00:00Z");
  EXPECT_EQ(due(refunds), Ids{}) << "s1 last synced before the run stamped ahead";
  set_now("2026-12-28T11:30:00Z");
  EXPECT_EQ(due(orders), Ids{"both"}) << "s2 synced after the run stamped ahead";
  // That run is the last: s2's sync before it no longer counts.
  set_now("2026-12-28T11:45:00Z");
  EXPECT_EQ(due(orders), Ids{}) << "s2 not synced since the run at 11:30";
  synced("s2", "2026-12-28T11:50:00Z");
  set_now("2026-12-28T12:00:00Z");
  EXPECT_EQ(due(orders), Ids{"both"});

  // A model first run after the clock was put back: each source's sync
  // stamped ahead came before that run.
  add_model("after", sql, {{"raw", orders}, {"raw", refunds}});
  make_table("after");
  set_schedule("after", {mt::PolicyKind::UpstreamAll, std::nullopt});
  set_schedule("both", {mt::PolicyKind::Manual, std::nullopt});
  set_now("2026-12-28T12:15:00Z");
  EXPECT_EQ(due(orders), Ids{}) << "s2's syncs, the one stamped ahead too, came before the model's run";
  synced("s2", "2026-12-28T12:20:00Z");
  set_now("2026-12-28T12:30:00Z");
  EXPECT_EQ(due(orders), Ids{"after"});
}

TEST_F(ModelTables, SchedulesComeDueOnThePassesClock) {
  orders_model("m");  // its first job was created at 10:00:00
  set_schedule("m", {mt::PolicyKind::Schedule, mt::Schedule{{15, mt::Unit::Minutes}}});
  EXPECT_TRUE(mt::tick(*state_, time("2026-12-28T10:14:50Z")).empty());
  set_now("2026-12-28T10:15:00Z");
  auto started = mt::tick(*state_, now());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(ended(started[0]), "completed");
  EXPECT_EQ(job(started[0])->trigger, "scheduled");

  // A manual run restarts the interval.
  set_now("2026-12-28T10:20:00Z");
  ASSERT_TRUE(ok(mt::run_job(*state_, "m", *ok(tarvo_engine::models::queue_stored_run(*state_, "m", "manual")))));
  EXPECT_TRUE(mt::tick(*state_, time("2026-12-28T10:30:00Z")).empty());
  set_now("2026-12-28T10:35:00Z");
  started = mt::tick(*state_, now());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(ended(started[0]), "completed");

  // A disabled model is not scheduled, yet a job queued for it starts.
  exec("UPDATE models SET enabled = 0 WHERE id = 'm'");
  set_now("2026-12-28T12:00:00Z");
  EXPECT_TRUE(mt::tick(*state_, now()).empty());
  ASSERT_TRUE(control::create_model_job(state_->control(), "j-left", "m", "manual"));
  EXPECT_EQ(mt::tick(*state_, now()), std::vector<std::string>{"j-left"});
  EXPECT_EQ(ended("j-left"), "completed");
}

TEST_F(ModelTables, ATimeOfDayFollowsTheTimeZoneSetting) {
  orders_model("m");  // its first job was created at 10:00 UTC, 20:00 in Brisbane (UTC+10)
  ASSERT_TRUE(control::set_setting(state_->control(), "time_zone", "Australia/Brisbane"));
  set_schedule("m", {mt::PolicyKind::Schedule, mt::Schedule{{1, mt::Unit::Days}, mt::Overlap::Skip, "06:00"}});
  // 06:00 the next morning there comes only ten hours after that job.
  EXPECT_TRUE(mt::tick(*state_, time("2026-12-28T20:00:00Z")).empty());
  EXPECT_TRUE(mt::tick(*state_, time("2026-12-29T19:59:00Z")).empty());
  set_now("2026-12-29T20:00:00Z");
  auto started = mt::tick(*state_, now());
  ASSERT_EQ(started.size(), 1u);
  ended(started[0]);
  EXPECT_TRUE(mt::tick(*state_, time("2026-12-29T23:00:00Z")).empty());

  // Unknown zones schedule in UTC.
  ASSERT_TRUE(control::set_setting(state_->control(), "time_zone", "Nowhere/Land"));
  set_schedule("m", {mt::PolicyKind::Schedule, mt::Schedule{{1, mt::Unit::Days}, mt::Overlap::Skip, "21:00"}});
  EXPECT_TRUE(mt::tick(*state_, time("2026-12-29T21:00:00Z")).empty()) << "an hour after the last job";
  EXPECT_TRUE(mt::tick(*state_, time("2026-12-30T20:59:00Z")).empty());
  set_now("2026-12-30T21:00:00Z");
  started = mt::tick(*state_, now());
  ASSERT_EQ(started.size(), 1u);
  ended(started[0]);
}

// A clock put back after it ran ahead leaves the jobs made meanwhile
// stamped in the future: the schedule runs once and keeps its period from
// there, rather than waiting for the clock to catch up. A clock that jumps
// ahead brings one run for the time missed, not one per missed period.
TEST_F(ModelTables, SchedulesKeepTheirPeriodWhenTheClockIsPutBackOrJumps) {
  struct Pass {
    const char* at;
    bool runs;
  };
  struct Case {
    const char* what;
    const char* zone;  // the time_zone setting; empty: none
    mt::Schedule schedule;
    const char* first;  // the first run, while the clock ran ahead
    std::vector<Pass> passes;
  } cases[] = {
      {"daily, put back an hour",
       "",
       {{1, mt::Unit::Days}},
       "2026-12-28T10:00:00Z",
       {{"2026-12-28T09:00:00Z", true}, {"2026-12-28T09:00:30Z", false}, {"2026-12-29T09:00:00Z", true}}},
      {"daily, put back a day",
       "",
       {{1, mt::Unit::Days}},
       "2026-12-28T10:00:00Z",
       {{"2026-12-27T10:00:00Z", true}, {"2026-12-27T10:00:30Z", false}, {"2026-12-28T10:00:00Z", true}}},
      {"every 15 minutes, put back 30 days",
       "",
       {{15, mt::Unit::Minutes}},
       "2026-12-28T10:00:00Z",
       {{"2026-11-28T10:00:00Z", true}, {"2026-11-28T10:14:30Z", false}, {"2026-11-28T10:15:00Z", true}}},
      {"06:00, put back an hour after the run",
       "",
       {{1, mt::Unit::Days}, mt::Overlap::Skip, "06:00"},
       "2026-12-28T06:00:00Z",
       {{"2026-12-28T05:00:00Z", false},
        {"2026-12-28T06:00:00Z", false},
        {"2026-12-28T12:00:00Z", false},
        {"2026-12-29T06:00:00Z", true}}},
      {"06:00, put back a day",
       "",
       {{1, mt::Unit::Days}, mt::Overlap::Skip, "06:00"},
       "2026-12-28T06:00:00Z",
       {{"2026-12-27T05:59:30Z", false},
        {"2026-12-27T06:00:00Z", true},
        {"2026-12-27T07:00:00Z", false},
        {"2026-12-28T06:00:00Z", true}}},
      {"06:00 in Brisbane, put back 30 days",
       "Australia/Brisbane",
       {{1, mt::Unit::Days}, mt::Overlap::Skip, "06:00"},
       "2026-12-27T20:00:00Z",
       {{"2026-11-27T20:00:00Z", true}, {"2026-11-28T19:00:00Z", false}, {"2026-11-28T20:00:00Z", true}}},
      {"daily, five days ahead",
       "",
       {{1, mt::Unit::Days}},
       "2026-12-28T10:00:00Z",
       {{"2027-01-02T12:00:00Z", true}, {"2027-01-02T12:00:30Z", false}, {"2027-01-03T12:00:00Z", true}}},
      {"06:00, five days ahead",
       "",
       {{1, mt::Unit::Days}, mt::Overlap::Skip, "06:00"},
       "2026-12-28T06:00:00Z",
       {{"2027-01-02T15:00:00Z", true}, {"2027-01-02T15:30:00Z", false}, {"2027-01-03T14:00:00Z", true}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto id = fmt::format("clock{}", n++);
    ASSERT_TRUE(control::set_setting(state_->control(), "time_zone", c.zone));
    add_model(id, "SELECT * FROM " + from_orders(), {{"raw", orders}});
    ASSERT_TRUE(control::set_model_table(state_->control(), id, Json::parse(R"({"write_mode":"replace"})"),
                                         std::nullopt, mt::to_json({mt::PolicyKind::Schedule, c.schedule})));
    auto pass = [&](const char* at) {
      set_now(at);
      auto started = mt::tick(*state_, now());
      for (const auto& s : started) EXPECT_EQ(ended(s), "completed") << c.what << " at " << at;
      return started.size();
    };
    ASSERT_EQ(pass(c.first), 1u) << c.what;
    for (const auto& p : c.passes) {
      EXPECT_EQ(pass(p.at), p.runs ? 1u : 0u) << c.what << " at " << p.at;
    }
    exec(fmt::format("DELETE FROM models WHERE id = '{}'", id));
  }
}

TEST_F(ModelTables, EachOverlapRuleActsOnAnActiveRun) {
  struct Case {
    mt::Overlap overlap;
    bool running;                    // the active job runs, else it waits queued
    std::vector<std::string> after;  // the model's jobs after the pass
  } cases[] = {
      {mt::Overlap::Skip, true, {"manual running", "scheduled canceled Skipped: the previous run was still running."}},
      {mt::Overlap::Skip, false, {"manual queued", "scheduled canceled Skipped: the previous run was still running."}},
      {mt::Overlap::BufferOne, true, {"manual running", "scheduled queued"}},
      {mt::Overlap::BufferOne,
       false,
       {"manual queued", "scheduled canceled Skipped: the previous run was still running."}},
      {mt::Overlap::BufferAll, true, {"manual running", "scheduled queued"}},
      {mt::Overlap::BufferAll, false, {"manual queued", "scheduled queued"}},
      {mt::Overlap::CancelOther, false, {"manual queued", "scheduled queued"}},
      {mt::Overlap::AllowAll, true, {"manual running", "scheduled queued"}},
      {mt::Overlap::AllowAll, false, {"manual queued", "scheduled queued"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto id = fmt::format("m{}", n++);
    set_now("2026-12-28T10:00:00Z");
    add_model(id, "SELECT * FROM " + from_orders(), {{"raw", orders}});
    ASSERT_TRUE(control::set_model_table(
        state_->control(), id, Json::parse(R"({"write_mode":"replace"})"), std::nullopt,
        mt::to_json({mt::PolicyKind::Schedule, mt::Schedule{{15, mt::Unit::Minutes}, c.overlap}})));
    ASSERT_TRUE(control::create_model_job(state_->control(), "active-" + id, id, "manual"));
    if (c.running) {
      ASSERT_TRUE(*control::claim_model_job(state_->control(), "active-" + id));
    }
    set_now("2026-12-28T10:15:00Z");
    // Nothing of this model starts while its job is active; only the
    // queued job of a model with nothing running starts.
    auto started = mt::tick(*state_, now());
    for (const auto& s : started) ended(s);
    auto jobs = jobs_of(id);
    if (!c.running && !started.empty()) {
      // The waiting manual job started and finished on this pass.
      ASSERT_FALSE(jobs.empty());
      EXPECT_TRUE(jobs[0] == "manual completed") << jobs[0];
      jobs[0] = "manual queued";
    }
    EXPECT_EQ(jobs, c.after) << mt::name(c.overlap) << (c.running ? " running" : " queued");
    exec(fmt::format("DELETE FROM models WHERE id = '{}'", id));
  }
}

TEST_F(ModelTables, ASkippedRunRestartsTheInterval) {
  orders_model("m");
  set_schedule("m", {mt::PolicyKind::Schedule, mt::Schedule{{15, mt::Unit::Minutes}, mt::Overlap::Skip}});
  ASSERT_TRUE(control::create_model_job(state_->control(), "long", "m", "manual"));
  ASSERT_TRUE(*control::claim_model_job(state_->control(), "long"));
  set_now("2026-12-28T10:15:00Z");
  EXPECT_TRUE(mt::tick(*state_, now()).empty());
  EXPECT_TRUE(mt::tick(*state_, time("2026-12-28T10:29:00Z")).empty());
  set_now("2026-12-28T10:30:00Z");
  EXPECT_TRUE(mt::tick(*state_, now()).empty());
  auto skip = std::string("scheduled canceled ") + std::string(mt::kSkipped);
  EXPECT_EQ(jobs_of("m"), (std::vector<std::string>{"manual completed", "manual running", skip, skip}));
}

TEST_F(ModelTables, CancelOtherStopsTheRunningJobAndStartsAfterIt) {
  orders_model("m");
  auto before = rows("SELECT id FROM models.m ORDER BY id");
  set_schedule("m", {mt::PolicyKind::Schedule, mt::Schedule{{15, mt::Unit::Minutes}, mt::Overlap::CancelOther}});
  make_slow("m");
  auto slow = ok(mt::request_run(*state_, "m", "manual"));
  ASSERT_TRUE(running(*slow));
  set_now("2026-12-28T10:15:00Z");
  EXPECT_TRUE(mt::tick(*state_, now()).empty()) << "the new run waits for the canceled one";
  EXPECT_EQ(ended(*slow), "canceled");
  EXPECT_EQ(job(*slow)->error, "Canceled by user.");
  EXPECT_EQ(rows("SELECT id FROM models.m ORDER BY id"), before);
  set_sql("m", "SELECT * FROM " + from_orders());
  auto started = mt::tick(*state_, now());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(ended(started[0]), "completed");
  EXPECT_EQ(job(started[0])->trigger, "scheduled");
}

// The destinations asked to push, from the log of the pushes that could
// not start (no destination delivery in this engine).
std::vector<std::string> pushes_asked(const slog::Capture& cap) {
  std::vector<std::string> asked;
  for (const auto& r : cap.records()) {
    if (r.message != "push queued") continue;
    for (const auto& f : r.fields) {
      if (f.name == "destination") asked.push_back(f.value.text);
    }
  }
  std::sort(asked.begin(), asked.end());
  return asked;
}

TEST_F(ModelTables, ACompletedRunPushesItselfAndTheReadersThatRanAfterIt) {
  orders_model("a");
  add_model("b", "SELECT id FROM models.a", {{"models", "a"}});
  make_table("b");
  add_model("lonely", "SELECT id FROM " + from_orders(), {{"raw", orders}});
  make_table("lonely");
  set_schedule("lonely", {mt::PolicyKind::Manual, std::nullopt});
  exec(
      "INSERT INTO destinations (id, name, connector, state, created_at, updated_at) VALUES "
      "('d_a', 'A', 'bigquery', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('d_b', 'B', 'bigquery', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('d_lonely', 'L', 'bigquery', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); "
      "INSERT INTO destination_inputs (destination_id, model_id) VALUES ('d_a', 'a'), ('d_b', 'b'), "
      "('d_lonely', 'lonely')");
  {
    slog::Capture cap;
    mt::run_and_follow(*state_, "a", *ok(tarvo_engine::models::queue_stored_run(*state_, "a", "manual")));
    EXPECT_EQ(pushes_asked(cap), (std::vector<std::string>{"d_a", "d_b"}));
    EXPECT_EQ(jobs_of("b").back(), "upstream completed");
  }
  {
    slog::Capture cap;
    mt::run_and_follow(*state_, "lonely", *ok(tarvo_engine::models::queue_stored_run(*state_, "lonely", "manual")));
    EXPECT_EQ(pushes_asked(cap), std::vector<std::string>{"d_lonely"}) << "nothing reads it: only itself";
  }
  {
    slog::Capture cap;
    set_sql("a", "SELECT error('broken') AS id FROM " + from_orders());
    mt::run_and_follow(*state_, "a", *ok(tarvo_engine::models::queue_stored_run(*state_, "a", "manual")));
    EXPECT_TRUE(pushes_asked(cap).empty()) << "a failed run starts no readers and no push";
    EXPECT_EQ(jobs_of("b").size(), 2u);
  }
}

TEST_F(ModelTables, AChangedLiveViewRunsItsStoredReadersInTheBackground) {
  add_model("view", "SELECT id FROM " + from_orders(), {{"raw", orders}});
  add_model("reader", "SELECT id FROM models.view", {{"models", "view"}});
  make_table("reader");
  add_model("alone", "SELECT id FROM " + from_orders(), {{"raw", orders}});
  slog::Capture cap;
  // A stored model's own change queues its own run elsewhere: nothing here.
  mt::after_definition_change(*state_, "reader");
  mt::after_definition_change(*state_, "alone");
  mt::after_definition_change(*state_, "view");
  const std::string line = "stored models ran after a change to a model they read";
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (cap.count(line) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(cap.count(line), 1u);
  EXPECT_EQ(jobs_of("reader"), (std::vector<std::string>{"manual completed", "upstream completed"}));
}

TEST_F(ModelTables, OutputRefsAndTheRawTablesAModelReads) {
  add_model("a", "SELECT 1", {{"raw", "t1"}, {"models", "b"}});
  add_model("b", "SELECT 1", {{"raw", "t2"}, {"models", "a"}, {"tarvo", "ads"}});
  auto a = control::model(state_->control(), "a");
  auto raw = mt::upstream_sources(*state_, **a);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(mt::output_ref(*state_, "a"), (tarvo_engine::models::TableRef{"models", "a"}));
  EXPECT_EQ(mt::output_ref(*state_, "gone"), (tarvo_engine::models::TableRef{"models", "gone"}));
  auto reader = state_->workspace().reader();
  EXPECT_EQ(*mt::output_kind(*reader, "a"), mt::OutputKind::View);
  ASSERT_TRUE(tarvo_engine::models::drop_output(*reader, "a"));
  EXPECT_EQ(*mt::output_kind(*reader, "a"), mt::OutputKind::None);
  ASSERT_TRUE(tarvo_engine::models::drop_output(*reader, "a"));
  ASSERT_TRUE(reader->query("CREATE TABLE models.a AS SELECT 1 AS x"));
  EXPECT_EQ(*mt::output_kind(*reader, "a"), mt::OutputKind::Table);
  ASSERT_TRUE(tarvo_engine::models::drop_output(*reader, "a"));
  EXPECT_EQ(*mt::output_kind(*reader, "a"), mt::OutputKind::None);
}

}  // namespace

namespace {

class ModelTableRecords : public test::StoredModels<test::ApiFixture> {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start_engine();
    add_model("m", "SELECT 1 AS x", {});
    ASSERT_TRUE(control::set_model_table(state_->control(), "m", Json::parse(R"({"write_mode":"replace"})"),
                                         std::nullopt, mt::to_json(mt::default_policy())));
  }

  // A finished run of the model, created and finished at `at`.
  void finished(const std::string& id, const std::string& status, const std::string& at) {
    exec(
        fmt::format("INSERT INTO jobs (id, model_id, kind, status, trigger, created_at, finished_at) VALUES "
                    "('{}', 'm', 'sql_model', '{}', 'manual', '{}', '{}')",
                    id, status, at, at));
  }
  control::HealthChange finish(const std::string& id, const std::string& status, const std::string& at) {
    finished(id, status, at);
    auto change = control::finish_model_run(state_->control(), "m", id, status, "boom", time(at));
    EXPECT_TRUE(change) << change.error().chain();
    return change ? *change : control::HealthChange::None;
  }
};

TEST_F(ModelTableRecords, HealthMovesOnlyOnAFlip) {
  using H = control::HealthChange;
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> earlier;  // (status, at), oldest first
    std::string status;
    std::string at;
    H change;
    std::string state;
  } cases[] = {
      {"two failures, the older 23 hours before",
       {{"failed", "2026-12-27T13:00:00Z"}},
       "failed",
       "2026-12-28T12:00:00Z",
       H::None,
       "healthy"},
      {"two failures, the older 25 hours before",
       {{"failed", "2026-12-27T11:00:00Z"}},
       "failed",
       "2026-12-28T12:00:00Z",
       H::BecameUnhealthy,
       "unhealthy"},
      {"three failures within a minute",
       {{"failed", "2026-12-28T11:59:00Z"}, {"failed", "2026-12-28T11:59:30Z"}},
       "failed",
       "2026-12-28T12:00:00Z",
       H::BecameUnhealthy,
       "unhealthy"},
      {"a canceled run in between does not count",
       {{"failed", "2026-12-28T11:59:00Z"}, {"canceled", "2026-12-28T11:59:10Z"}, {"failed", "2026-12-28T11:59:30Z"}},
       "failed",
       "2026-12-28T12:00:00Z",
       H::BecameUnhealthy,
       "unhealthy"},
      {"a single failure after a warning",
       {{"warning", "2026-12-28T11:00:00Z"}},
       "failed",
       "2026-12-28T12:00:00Z",
       H::None,
       "healthy"},
  };
  int n = 0;
  for (const auto& c : cases) {
    exec("DELETE FROM jobs; UPDATE model_tables SET health_state = 'healthy'");
    for (const auto& [status, at] : c.earlier) finished(fmt::format("e{}", n++), status, at);
    auto id = fmt::format("j{}", n++);
    EXPECT_EQ(finish(id, c.status, c.at), c.change) << c.what;
    auto row = table_row("m");
    EXPECT_EQ(row->health_state, c.state) << c.what;
    EXPECT_EQ(row->last_run_job_id, id) << c.what;
    EXPECT_EQ(row->last_error, "boom") << c.what;
    EXPECT_EQ(job(id)->health_alert,
              c.change == H::BecameUnhealthy ? std::optional<std::string>("unhealthy") : std::nullopt)
        << c.what;
  }
  // Recovery marks the completed job; the next changes nothing. A completed
  // run clears the error even when one is passed.
  exec("UPDATE model_tables SET health_state = 'unhealthy'");
  EXPECT_EQ(finish("ok1", "completed", "2026-12-28T13:00:00Z"), H::Recovered);
  EXPECT_EQ(job("ok1")->health_alert, "recovered");
  EXPECT_EQ(table_row("m")->last_error, std::nullopt);
  EXPECT_EQ(finish("ok2", "completed", "2026-12-28T13:01:00Z"), H::None);
  EXPECT_EQ(job("ok2")->health_alert, std::nullopt);
  // A model without a row fails and keeps nothing.
  EXPECT_FALSE(control::finish_model_run(state_->control(), "nobody", "ok2", "failed", "x", now()));
}

TEST_F(ModelTableRecords, HealthFollowsTheRunsMadeLastAfterTheClockWasPutBack) {
  using H = control::HealthChange;
  // The runs are made in the order given; those stamped in 2027 were made
  // while the clock ran a month ahead, the rest after it was put back. The
  // run finishing now is made last, at 2026-12-28T12:00:00Z.
  struct Case {
    std::string what;
    std::string from;
    std::vector<std::pair<std::string, std::string>> earlier;  // (status, at), in the order made
    std::string status;
    H change;
    std::string state;
  } cases[] = {
      {"a success recovers from failures stamped ahead",
       "unhealthy",
       {{"failed", "2027-01-28T11:00:00Z"}, {"failed", "2027-01-28T11:30:00Z"}, {"failed", "2027-01-28T11:59:00Z"}},
       "completed",
       H::Recovered,
       "healthy"},
      {"a third failure in a row after a success stamped ahead",
       "healthy",
       {{"completed", "2027-01-28T11:00:00Z"}, {"failed", "2026-12-28T11:58:00Z"}, {"failed", "2026-12-28T11:59:00Z"}},
       "failed",
       H::BecameUnhealthy,
       "unhealthy"},
  };
  int n = 0;
  for (const auto& c : cases) {
    exec(fmt::format("DELETE FROM jobs; UPDATE model_tables SET health_state = '{}'", c.from));
    for (const auto& [status, at] : c.earlier) finished(fmt::format("e{}", n++), status, at);
    auto id = fmt::format("j{}", n++);
    EXPECT_EQ(finish(id, c.status, "2026-12-28T12:00:00Z"), c.change) << c.what;
    EXPECT_EQ(table_row("m")->health_state, c.state) << c.what;
  }
}

TEST_F(ModelTableRecords, TheQueueOffersEachModelsOldestJobWhileNothingRuns) {
  auto& db = state_->control();
  add_model("n", "SELECT 1 AS x", {});
  set_now("2026-12-28T10:05:00Z");
  ASSERT_TRUE(control::create_model_job(db, "m-1005", "m", "manual"));
  set_now("2026-12-28T10:00:00Z");
  ASSERT_TRUE(control::create_model_job(db, "m-1000", "m", "scheduled"));
  ASSERT_TRUE(control::create_model_job(db, "n-1000", "n", "manual"));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*control::queued_model_jobs(db), (Pairs{{"m-1000", "m"}, {"n-1000", "n"}}));
  EXPECT_EQ(*control::active_model_job(db, "m"), (std::pair<std::string, std::string>{"m-1000", "queued"}));
  // The job made last stands for the model's last, though the clock was put
  // back between the two: the earlier job's later stamp does not.
  EXPECT_EQ(*control::last_model_job_created(db, "m"), "2026-12-28T10:00:00Z");

  // Of two claims of one job only the first wins; while it runs the model
  // is not offered.
  EXPECT_TRUE(*control::claim_model_job(db, "m-1000"));
  EXPECT_FALSE(*control::claim_model_job(db, "m-1000"));
  EXPECT_EQ(job("m-1000")->started_at, "2026-12-28T10:00:00Z");
  EXPECT_EQ(*control::queued_model_jobs(db), (Pairs{{"n-1000", "n"}}));
  EXPECT_EQ(*control::active_model_job(db, "m"), (std::pair<std::string, std::string>{"m-1000", "running"}));
  ASSERT_TRUE(control::finish_job(db, "m-1000", "completed", Json::object(), std::nullopt));
  EXPECT_EQ(*control::queued_model_jobs(db), (Pairs{{"n-1000", "n"}, {"m-1005", "m"}})) << "oldest first";
  EXPECT_EQ(*control::jobs_filtered_model_success(db, "m"), "2026-12-28T10:00:00Z");
  EXPECT_EQ(*control::jobs_filtered_model_success(db, "n"), std::nullopt);

  // A job canceled while queued cannot be claimed.
  ASSERT_TRUE(control::finish_job(db, "n-1000", "canceled", Json::object(), "Canceled by user."));
  EXPECT_FALSE(*control::claim_model_job(db, "n-1000"));

  // The record's JSON form leaves the model id out.
  auto row = table_row("m");
  EXPECT_EQ(control::to_json(*row).dump(),
            R"({"outputConfig":{"write_mode":"replace"},"incrementalColumn":null,"runPolicy":{"kind":"upstream_any"},)"
            R"("healthState":"healthy","lastRunStatus":null,"lastRunAt":null,"lastRunJobId":null,"lastError":null})");
}

}  // namespace
