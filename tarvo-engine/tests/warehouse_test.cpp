#include "engine/warehouse/warehouse.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/studio/deadline.hpp"
#include "ingest/duckdb/window_cursor.hpp"
#include "slog/slog.hpp"
#include "support/warehouse_fixture.hpp"

namespace wh = tarvo_engine::warehouse;
using tarvo_engine::studio::Deadline;
using tarvo_engine::studio::StudioError;

namespace {

constexpr const char* kStudioSentence = "The query took longer than 30 seconds and was stopped.";
constexpr const char* kSlow = "SELECT sum(i) AS n FROM range(1000000000000) t(i)";

// A warehouse file in a folder of its own, opened as the engine opens it,
// with the engine's two schemas.
class Warehouse : public test::WarehouseFixture {
 protected:
  void SetUp() override {
    WarehouseFixture::SetUp();
    run("CREATE SCHEMA IF NOT EXISTS raw; CREATE SCHEMA IF NOT EXISTS models;");
  }
  std::vector<std::string> raw_names() {
    auto r = conn_->query("SELECT schema_name || '.' || table_name FROM duckdb_tables() ORDER BY 1");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < r->row_count(); ++i) out.push_back(r->text(i, 0).value().value());
    return out;
  }
};

std::vector<slog::Capture::Record> at_level(const slog::Capture& cap, slog::Level level) {
  std::vector<slog::Capture::Record> out;
  for (auto& r : cap.records()) {
    if (r.level == level && r.target == "tarvo_engine::warehouse") out.push_back(r);
  }
  return out;
}

const slog::Field* field(const slog::Capture::Record& r, std::string_view name) {
  for (auto& f : r.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

TEST_F(Warehouse, CheckpointLogsItsOutcome) {
  run("CREATE TABLE raw.t AS SELECT 1 AS x");
  slog::Capture cap;
  wh::checkpoint(conn(), "a sync");
  auto debug = at_level(cap, slog::Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "warehouse checkpointed");
  ASSERT_NE(field(debug[0], "after"), nullptr);
  EXPECT_EQ(field(debug[0], "after")->value.text, "a sync");
  EXPECT_NE(field(debug[0], "ms"), nullptr);
  EXPECT_TRUE(at_level(cap, slog::Level::Warn).empty());
}

TEST_F(Warehouse, CheckpointIsDeferredWhileAnotherConnectionWrites) {
  run("CREATE TABLE raw.t AS SELECT 1 AS x");
  auto other = conn().clone();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->query("BEGIN; UPDATE raw.t SET x = 2"));
  slog::Capture cap;
  wh::checkpoint(conn(), "a sync");
  auto debug = at_level(cap, slog::Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message.rfind("warehouse checkpoint deferred: ", 0), 0u) << debug[0].message;
  EXPECT_NE(debug[0].message.find("transactions"), std::string::npos);
  EXPECT_EQ(field(debug[0], "after")->value.text, "a sync");
  EXPECT_TRUE(at_level(cap, slog::Level::Warn).empty());
  ASSERT_TRUE(other->query("ROLLBACK"));
}

TEST_F(Warehouse, CheckpointWarnsOnOtherFailures) {
  run("CREATE TABLE raw.t AS SELECT 1 AS x");
  // The connection's own uncommitted changes make DuckDB refuse for another reason.
  run("BEGIN; INSERT INTO raw.t VALUES (2)");
  slog::Capture cap;
  wh::checkpoint(conn(), "a model build");
  auto warn = at_level(cap, slog::Level::Warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].message.rfind("warehouse checkpoint failed: ", 0), 0u) << warn[0].message;
  EXPECT_EQ(field(warn[0], "after")->value.text, "a model build");
  run("ROLLBACK");
}

TEST_F(Warehouse, RawTablesMatchThePrefixLiterally) {
  run("CREATE TABLE raw.src_a_two AS SELECT * FROM range(2);"
      "CREATE TABLE raw.src_a_empty (x INT);"
      "CREATE TABLE raw.\"srcXa_like\" AS SELECT 1 AS x;"  // LIKE 'src_a%' would match this one
      "CREATE TABLE raw.\"src%a\" AS SELECT * FROM range(3);"
      "CREATE TABLE main.src_a_elsewhere AS SELECT 1 AS x;");
  struct Case {
    const char* prefix;
    std::vector<std::pair<std::string, std::int64_t>> tables;
  } cases[] = {
      {"src_a_", {{"src_a_empty", 0}, {"src_a_two", 2}}},
      {"src%", {{"src%a", 3}}},
      {"", {{"src%a", 3}, {"srcXa_like", 1}, {"src_a_empty", 0}, {"src_a_two", 2}}},
      {"nothing_", {}},
  };
  for (auto& c : cases) {
    auto got = wh::raw_tables(conn(), c.prefix);
    ASSERT_TRUE(got) << got.error().chain();
    std::vector<std::pair<std::string, std::int64_t>> tables;
    for (auto& t : *got) {
      EXPECT_EQ(t.schema, "raw");
      tables.emplace_back(t.name, t.rows);
    }
    EXPECT_EQ(tables, c.tables) << c.prefix;
  }
}

TEST_F(Warehouse, DropRawTablesTakesArchivesAlongAndCountsRawOnly) {
  run("CREATE SCHEMA archive;"
      "CREATE TABLE raw.stripe_abc_charges AS SELECT 1 AS x;"
      "CREATE TABLE raw.stripe_abc_refunds (x INT);"
      "CREATE TABLE archive.stripe_abc_charges AS SELECT 1 AS x;"
      "CREATE TABLE raw.stripe_abd_charges AS SELECT 1 AS x;"
      "CREATE TABLE archive.stripe_abd_charges AS SELECT 1 AS x;");
  auto dropped = wh::drop_raw_tables(conn(), "stripe_abc_");
  ASSERT_TRUE(dropped) << dropped.error().chain();
  EXPECT_EQ(*dropped, 2u);
  EXPECT_EQ(raw_names(), (std::vector<std::string>{"archive.stripe_abd_charges", "raw.stripe_abd_charges"}));

  auto again = wh::drop_raw_tables(conn(), "stripe_abc_");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// A view that carries a source's prefix, made by hand, is no table of the
// source: its tables go and the view stays, where DROP TABLE refused the view
// and the removal failed for good after the tables before it were gone.
TEST_F(Warehouse, DropRawTablesLeavesViewsOfThePrefix) {
  run("CREATE SCHEMA archive;"
      "CREATE TABLE raw.stripe_abc_charges AS SELECT 1 AS x;"
      "CREATE VIEW raw.stripe_abc_daily AS SELECT x FROM raw.stripe_abc_charges;"
      "CREATE TABLE raw.stripe_abc_refunds (x INT);"
      "CREATE TABLE archive.stripe_abc_charges AS SELECT 1 AS x;"
      "CREATE VIEW archive.stripe_abc_kept AS SELECT 1 AS x;");
  auto dropped = wh::drop_raw_tables(conn(), "stripe_abc_");
  ASSERT_TRUE(dropped) << dropped.error().chain();
  EXPECT_EQ(*dropped, 2u);
  auto left = conn_->query(
      "SELECT string_agg(table_schema || '.' || table_name, ',' ORDER BY table_schema, table_name) "
      "FROM information_schema.tables WHERE table_schema IN ('raw', 'archive')");
  ASSERT_TRUE(left) << left.error().chain();
  EXPECT_EQ(left->text(0, 0).value(), "archive.stripe_abc_kept,raw.stripe_abc_daily");
}

// The cursors the windows of a source's tables committed go with the tables;
// another source's stay.
TEST_F(Warehouse, DropRawTablesForgetsTheirWindowCursors) {
  ASSERT_TRUE(tarvo_ingest::duckdb::ensure_cursor_table(conn(), {}));
  run("CREATE TABLE raw.stripe_abc_charges (x INT); CREATE TABLE raw.stripe_abd_charges (x INT);"
      "INSERT INTO _ingest.window_cursors VALUES ('stripe_abc_charges', 'charges', NULL, '5', 'now'),"
      "('stripe_abd_charges', 'charges', '1', '2', 'now');");
  auto dropped = wh::drop_raw_tables(conn(), "stripe_abc_");
  ASSERT_TRUE(dropped) << dropped.error().chain();
  auto left = conn_->query("SELECT string_agg(raw_table, ',') FROM _ingest.window_cursors");
  ASSERT_TRUE(left) << left.error().chain();
  EXPECT_EQ(left->text(0, 0).value(), "stripe_abd_charges");
}

TEST_F(Warehouse, PreviewReadsCellsAsText) {
  run("CREATE TABLE models.t (\"a\"\"b\" INTEGER, d DATE, s VARCHAR, f DOUBLE);"
      "INSERT INTO models.t VALUES (1, DATE '2026-01-05', 'x', 1.5), (NULL, NULL, 'NULL', NULL), (3, NULL, '', 2)");
  auto p = wh::preview(conn(), "models", "t", 2);
  ASSERT_TRUE(p) << p.error().chain();
  ASSERT_TRUE(p->has_value());
  const wh::TablePreview& t = **p;
  EXPECT_EQ(t.schema, "models");
  EXPECT_EQ(t.table, "t");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"a\"b", "d", "s", "f"}));
  using Row = std::vector<std::optional<std::string>>;
  ASSERT_EQ(t.rows.size(), 2u);
  // The table keeps insertion order here; a NULL is absent, the text "NULL" is text.
  EXPECT_EQ(t.rows[0], (Row{"1", "2026-01-05", "x", "1.5"}));
  EXPECT_EQ(t.rows[1], (Row{std::nullopt, std::nullopt, "NULL", std::nullopt}));
}

TEST_F(Warehouse, PreviewEdgeCases) {
  run("CREATE TABLE models.\"Orders\" AS SELECT 1 AS id");
  auto zero = wh::preview(conn(), "models", "Orders", 0);
  ASSERT_TRUE(zero) << zero.error().chain();
  ASSERT_TRUE(zero->has_value());
  EXPECT_EQ((*zero)->columns, (std::vector<std::string>{"id"}));
  EXPECT_TRUE((*zero)->rows.empty());

  for (auto [schema, table] : {std::pair{"models", "missing"}, std::pair{"nope", "Orders"},
                               std::pair{"models", "orders"}}) {  // names are exact
    auto missing = wh::preview(conn(), schema, table, 10);
    ASSERT_TRUE(missing) << missing.error().chain();
    EXPECT_FALSE(missing->has_value()) << schema << "." << table;
  }
}

TEST_F(Warehouse, APreviewPastItsTimeLimitGivesTheStudioError) {
  run(std::string("CREATE VIEW models.slow AS ") + kSlow);
  auto p = wh::preview(conn(), "models", "slow", 10, std::chrono::milliseconds(50));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), kStudioSentence);
  ASSERT_NE(p.error().find<StudioError>(), nullptr);
  EXPECT_EQ(*p.error().find<StudioError>(), StudioError::Interrupted);

  // The deadline went with the preview: the connection works again.
  EXPECT_TRUE(conn().query("SELECT 1"));
}

TEST(AsInterrupted, RecognisesInterruptsAnywhereInTheChain) {
  struct Case {
    errs::Error error;
    bool interrupted;
  } cases[] = {
      {errs::Error("INTERRUPT Error: Interrupted!"), true},
      {errs::Error("INTERRUPT Error: Interrupted!").context("reading the preview").context("studio"), true},
      {errs::Error("Interrupted"), true},
      {errs::Error("INTERRUPT"), true},
      {errs::Error("interrupted"), false},  // the match is case-sensitive
      {errs::Error("Catalog Error: Table with name x does not exist!").context("reading x"), false},
      {errs::Error(kStudioSentence), false},
  };
  for (auto& c : cases) {
    const std::string before = c.error.chain();
    auto after = wh::as_interrupted(c.error);
    if (c.interrupted) {
      EXPECT_EQ(after.chain(), kStudioSentence) << before;
      EXPECT_NE(after.find<StudioError>(), nullptr);
    } else {
      EXPECT_EQ(after.chain(), before);
      EXPECT_EQ(after.find<StudioError>(), nullptr);
    }
  }
}

TEST_F(Warehouse, DeadlineStopsTheStatementOncePassed) {
  {
    auto deadline = Deadline::start(conn(), std::chrono::milliseconds(20));
    auto r = conn().query(kSlow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "INTERRUPT Error: Interrupted!");
    // A statement started after the limit is stopped too.
    auto later = conn().query(kSlow);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "INTERRUPT Error: Interrupted!");
  }
  EXPECT_TRUE(conn().query("SELECT 1"));
}

TEST_F(Warehouse, DroppingADeadlineStopsItsWatchdog) {
  {
    // Dropped long before its hour is up; the destructor does not wait for it.
    auto deadline = Deadline::start(conn(), std::chrono::hours(1));
    EXPECT_TRUE(conn().query("SELECT count(*) FROM range(1000)"));
    auto moved = std::move(deadline);
  }
  auto r = conn().query("SELECT count(*) FROM range(1000)");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->int64(0, 0).value(), 1000);
}

TEST(StudioErrorText, IsTheUserSentence) {
  EXPECT_EQ(tarvo_engine::studio::message(StudioError::Interrupted), kStudioSentence);
}
