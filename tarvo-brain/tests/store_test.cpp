/*
 * Runs BrainStore::init on SQLite files in different states (missing, at an older or newer
 * user_version, or not a database) and reads back what the upgrade left behind. The fixture gives
 * each test its own directory; a test that needs an existing file first shapes it through a raw
 * connection, closes that, then calls init. Whole schemas are compared as lists of text lines from
 * fingerprint, single facts as the text of one value. Two tests exercise the foreign keys and
 * unique keys directly, and the last two check the texts and wrapping of StoreError without a
 * file.
 */
#include "brain/store.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "brain/schema.hpp"
#include "brain_fixture.hpp"

using brain_test::exec;
using brain_test::open_raw;
using brain_test::rows;
using brain_test::scalar;
using brain_test::TempDir;
using tarvo_brain::store::BrainStore;
using tarvo_brain::store::StoreError;

namespace {

// Tables with their columns (sorted by name, so that a column added by an
// upgrade compares equal to one created in place) and indexes with their
// columns, uniqueness and partial flag.
std::vector<std::string> fingerprint(sqlite::Connection& c) {
  std::vector<std::string> out;
  for (const auto& t : rows(c,
                            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                            "ORDER BY name")) {
    const auto& table = t[0];
    // A column without a default has NULL in dflt_value, so coalesce turns it into an empty text.
    // The table limits (scope_key TEXT PRIMARY KEY) gives "limits.scope_key TEXT notnull=0
    // default= pk=1": SQLite does not mark a TEXT primary key as NOT NULL by itself.
    for (const auto& col : rows(c,
                                "SELECT name, type, \"notnull\", coalesce(dflt_value, ''), pk FROM "
                                "pragma_table_info('" +
                                    table + "') ORDER BY name")) {
      out.push_back(table + "." + col[0] + " " + col[1] + " notnull=" + col[2] + " default=" + col[3] +
                    " pk=" + col[4]);
    }
    for (const auto& fk :
         rows(c, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + table + "')")) {
      out.push_back(table + " fk " + fk[0] + "->" + fk[1] + "." + fk[2] + " " + fk[3]);
    }
    // Origin 'c' keeps the indexes made by CREATE INDEX. Those SQLite builds for UNIQUE and
    // PRIMARY KEY constraints are left out, so a difference in a UNIQUE constraint does not show
    // in the fingerprint.
    for (const auto& ix : rows(c, "SELECT name, \"unique\", partial FROM pragma_index_list('" + table +
                                      "') WHERE origin = 'c' ORDER BY name")) {
      std::string cols;
      // Rows with key = 0 are the columns SQLite appends to find the table row, not part of the
      // declared index. Unlike table columns these stay in seqno order, because the order of an
      // index's columns changes what it can serve. An indexed expression has no name and appears
      // as an empty text; (a, b DESC) becomes "a,b DESC,".
      for (const auto& k : rows(c, "SELECT coalesce(name, ''), \"desc\" FROM pragma_index_xinfo('" + ix[0] +
                                       "') WHERE key = 1 ORDER BY seqno")) {
        cols += k[0] + (k[1] == "1" ? " DESC," : ",");
      }
      out.push_back(table + " index " + ix[0] + " unique=" + ix[1] + " partial=" + ix[2] + " (" + cols + ")");
    }
  }
  return out;
}

// Automatic indexes have no SQL text in sqlite_master, so the count covers explicitly created
// objects only.
int count_of(sqlite::Connection& c, const std::string& type) {
  return std::stoi(scalar(c, "SELECT count(*) FROM sqlite_master WHERE type = '" + type +
                                 "' AND name NOT LIKE 'sqlite_%' AND sql IS NOT NULL"));
}

// Reads the stamp through a raw connection, without init, so that looking at the version cannot
// itself trigger an upgrade.
std::string version_of(const std::filesystem::path& file) {
  auto c = open_raw(file);
  return scalar(c, "PRAGMA user_version");
}

// GoogleTest builds a new fixture object for each test, so no database file carries over from one
// test to the next.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "brain.sqlite"; }

  // Prepares an older file with the given statements, then closes it.
  void prepare_file(const std::vector<std::string>& statements) {
    // The connection is local and ends with this function, before init opens its own on the same
    // file.
    auto c = open_raw(file());
    for (const auto& s : statements) exec(c, s);
  }

  // Opens a new connection on each call, so a second call within a test acts like a restart on the
  // same file. Check the result before using the store: on failure it holds a StoreError.
  std::expected<BrainStore, StoreError> init() { return BrainStore::init(open_raw(file())); }

  std::vector<std::string> fresh_fingerprint() {
    TempDir other;
    auto s = BrainStore::init(open_raw(other.path() / "brain.sqlite"));
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile
    // in a function that returns one.
    EXPECT_TRUE(s);
    return fingerprint(s->connection());
  }

  TempDir dir_;
};

}  // namespace

TEST_F(StoreTest, CreatesTheWholeSchemaInAMissingFile) {
  ASSERT_FALSE(std::filesystem::exists(file()));
  auto s = init();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(std::filesystem::exists(file()));
  // The counts and the version are those of the current schema; a new table, index or upgrade step
  // has to change them here and in the tests below.
  EXPECT_EQ(count_of(s->connection(), "table"), 16);
  EXPECT_EQ(count_of(s->connection(), "index"), 20);
  EXPECT_EQ(scalar(s->connection(), "PRAGMA user_version"), "9");
  // Checks the declared column order through cid, which fingerprint cannot see because it sorts
  // columns by name.
  EXPECT_EQ(scalar(s->connection(),
                   "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info("
                   "'events_outbox') ORDER BY cid)"),
            "id,workspace_id,event_type,subject,idempotency_key,correlation_id,hop_count,payload_json,"
            "occurred_at,routed_at");
}

TEST_F(StoreTest, SetsTheConnectionSettings) {
  auto s = init();
  ASSERT_TRUE(s);
  // Synchronous, foreign_keys and busy_timeout belong to a connection and not to the file, so they
  // must be read through the store's own one. Synchronous 2 is FULL, and the timeout is in
  // milliseconds.
  auto& c = s->connection();
  EXPECT_EQ(scalar(c, "PRAGMA synchronous"), "2");
  EXPECT_EQ(scalar(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(c, "PRAGMA busy_timeout"), "5000");
}

TEST_F(StoreTest, OpeningAgainChangesNothing) {
  { ASSERT_TRUE(init()); }
  // The reference comes from a new database in another directory, not from this file, so the test
  // also shows that a reopened file has the schema of a fresh one.
  auto before = fresh_fingerprint();
  auto s = init();
  ASSERT_TRUE(s);
  EXPECT_EQ(fingerprint(s->connection()), before);
}

TEST_F(StoreTest, VersionZeroKeepsExistingTablesAndAddsTheRest) {
  // No user_version is set, and SQLite reports 0 for such a file. The one-column limits table
  // stands in the way of the full one.
  prepare_file({"CREATE TABLE limits (scope_key TEXT PRIMARY KEY)", "INSERT INTO limits VALUES ('global')"});
  auto s = init();
  ASSERT_TRUE(s) << s.error().message();
  auto& c = s->connection();
  // Still one column and the old row: the existing table was neither replaced nor extended. It
  // counts as one of the 16 tables, so 15 were added around it.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM pragma_table_info('limits')"), "1");
  EXPECT_EQ(scalar(c, "SELECT scope_key FROM limits"), "global");
  EXPECT_EQ(count_of(c, "table"), 16);
  EXPECT_EQ(count_of(c, "index"), 20);
  EXPECT_EQ(scalar(c, "PRAGMA user_version"), "9");
}

TEST_F(StoreTest, UpgradesFromVersionOneToTheSameSchemaAsANewFile) {
  // Builds the old layout from the current base batch by dropping five columns that the upgrade
  // has to bring back. A column added by ALTER TABLE goes to the end of its table, which is why
  // the comparison below needs the sorted fingerprint.
  prepare_file({std::string(tarvo_brain::schema::kBaseBatch), "ALTER TABLE things DROP COLUMN write_lock_key",
                "ALTER TABLE things DROP COLUMN min_memory_budget_bytes", "ALTER TABLE jobs DROP COLUMN write_lock_key",
                "ALTER TABLE jobs DROP COLUMN spec_override_json", "ALTER TABLE commands DROP COLUMN acked_at",
                "PRAGMA user_version = 1"});
  auto s = init();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(scalar(s->connection(), "PRAGMA user_version"), "9");
  EXPECT_EQ(fingerprint(s->connection()), fresh_fingerprint());
}

TEST_F(StoreTest, ColumnStepsSkipColumnsThatAreThere) {
  // Version 1 with things.write_lock_key present and jobs lacking it.
  prepare_file({std::string(tarvo_brain::schema::kBaseBatch), "ALTER TABLE jobs DROP COLUMN write_lock_key",
                "PRAGMA user_version = 1"});
  auto s = init();
  ASSERT_TRUE(s) << s.error().message();
  auto& c = s->connection();
  // SQLite refuses to add a column that exists, so a step that did not look first would make init
  // fail above. The two tables need opposite treatment: things keeps its column, jobs gains one.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM pragma_table_info('things') WHERE name = 'write_lock_key'"), "1");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'write_lock_key'"), "1");
  EXPECT_EQ(scalar(c, "PRAGMA user_version"), "9");
}

TEST_F(StoreTest, VersionThreeGetsTheWorkflowTablesWithReportedAt) {
  prepare_file({std::string(tarvo_brain::schema::kBaseBatch), "PRAGMA user_version = 3"});
  auto s = init();
  ASSERT_TRUE(s) << s.error().message();
  auto& c = s->connection();
  // Both the column and its index must exist at the end, whichever step puts them there.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM pragma_table_info('workflow_runs') WHERE name = 'reported_at'"), "1");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_workflow_runs_reported'"), "1");
  EXPECT_EQ(count_of(c, "table"), 16);
  EXPECT_EQ(scalar(c, "PRAGMA user_version"), "9");
}

TEST_F(StoreTest, AFailedStepKeepsTheStepsBeforeItAndIsRetriedNextTime) {
  // Version 5 without the jobs table: step 5 creates the alert tables, step
  // 6 cannot alter jobs.
  prepare_file({std::string(tarvo_brain::schema::kBaseBatch), std::string(tarvo_brain::schema::kWorkflowBatch),
                "DROP TABLE jobs", "PRAGMA user_version = 5"});
  {
    auto s = init();
    ASSERT_FALSE(s);
    // The pointer is null when the error is of another kind, so it is checked before the message.
    const auto* sql = s.error().as<StoreError::Sql>();
    ASSERT_NE(sql, nullptr) << s.error().debug();
    EXPECT_EQ(s.error().message(), "sqlite error: no such table: jobs");
  }
  // Started at 5 and stopped at 6: the stamp moves with each finished step and names the next one
  // to run. A single stamp written at the end would still read 5.
  EXPECT_EQ(version_of(file()), "6");
  {
    auto c = open_raw(file());
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_master WHERE name = 'alert_deliveries'"), "1");
    // A bare jobs table is enough for the retry to go on from version 6 and add
    // spec_override_json.
    exec(c, "CREATE TABLE jobs (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL)");
  }
  auto s = init();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(scalar(s->connection(),
                   "SELECT count(*) FROM pragma_table_info('jobs') WHERE name = "
                   "'spec_override_json'"),
            "1");
  EXPECT_EQ(scalar(s->connection(), "PRAGMA user_version"), "9");
}

TEST_F(StoreTest, LeavesANewerDatabaseAlone) {
  // Version 12 is above the current 9. Init must succeed yet neither lower the stamp nor create
  // tables, so future stays the only one.
  prepare_file({"CREATE TABLE future (x INTEGER)", "PRAGMA user_version = 12"});
  auto s = init();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(scalar(s->connection(), "PRAGMA user_version"), "12");
  EXPECT_EQ(count_of(s->connection(), "table"), 1);
}

TEST_F(StoreTest, RefusesAFileThatIsNotADatabase) {
  {
    // The inner scope closes the stream, so the bytes are on file before init. The content
    // matters: SQLite takes an empty file for a new database, but 4096 bytes without its header
    // give SQLITE_NOTADB.
    std::ofstream f(file());
    f << std::string(4096, 'x');
  }
  auto s = init();
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().as<StoreError::Sql>(), nullptr);
  EXPECT_EQ(s.error().as<StoreError::Sql>()->code, SQLITE_NOTADB);
  EXPECT_EQ(s.error().message(), "sqlite error: file is not a database");
}

TEST_F(StoreTest, DeletingAWorkflowRunDeletesItsStepsAndEvents) {
  auto s = init();
  ASSERT_TRUE(s);
  auto& c = s->connection();
  // The run goes in first, because its steps and events refer to it and foreign keys are enforced
  // on this connection.
  exec(c,
       "INSERT INTO workflow_runs (id, workspace_id, task_id, name, definition_json, status, created_at, "
       "updated_at) VALUES ('r1', 'ws', 't', 'n', '{}', 'running', 'x', 'x')");
  exec(c,
       "INSERT INTO workflow_steps (run_id, step_id, step_order, name, kind, memory_budget_bytes, status, "
       "updated_at) VALUES ('r1', 's1', 0, 'n', 'k', 0, 'queued', 'x')");
  exec(c, "INSERT INTO workflow_events (run_id, at, event_type, message) VALUES ('r1', 'x', 'e', 'm')");
  exec(c, "DELETE FROM workflow_runs WHERE id = 'r1'");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM workflow_steps"), "0");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM workflow_events"), "0");
  // An event for a run that does not exist is refused too, so the link is enforced on insert and
  // not only on delete.
  EXPECT_FALSE(
      c.exec("INSERT INTO workflow_events (run_id, at, event_type, message) VALUES ('none', 'x', 'e', "
             "'m')"));
}

TEST_F(StoreTest, UniqueKeys) {
  auto s = init();
  ASSERT_TRUE(s);
  auto& c = s->connection();
  // The request argument is pasted in as SQL, so callers pass either a quoted text or the bare
  // word NULL.
  auto run = [](const char* id, const char* request) {
    return std::string(
               "INSERT INTO workflow_runs (id, workspace_id, task_id, name, request_id, definition_json, "
               "status, created_at, updated_at) VALUES ('") +
           id + "', 'ws', 't', 'n', " + request + ", '{}', 'queued', 'x', 'x')";
  };
  EXPECT_TRUE(c.exec(run("r1", "'req'")));
  EXPECT_FALSE(c.exec(run("r2", "'req'")));
  // NULLs count as distinct in a SQLite unique index, so any number of runs may have no request
  // id, while 'req' is taken once.
  EXPECT_TRUE(c.exec(run("r3", "NULL")));
  EXPECT_TRUE(c.exec(run("r4", "NULL")));

  auto event = [](const char* id, const char* ws) {
    return std::string(
               "INSERT INTO events_outbox (id, workspace_id, event_type, idempotency_key, correlation_id, "
               "payload_json, occurred_at) VALUES ('") +
           id + "', '" + ws + "', 't', 'key', 'c', '{}', 'x')";
  };
  // All three events share the key 'key'. The second is refused within workspace ws and the third
  // accepted in another, so the key is unique per workspace.
  EXPECT_TRUE(c.exec(event("e1", "ws")));
  EXPECT_FALSE(c.exec(event("e2", "ws")));
  EXPECT_TRUE(c.exec(event("e3", "other")));
}

TEST(StoreError, DisplayTexts) {
  struct Case {
    StoreError error;
    const char* message;
  } cases[] = {
      {StoreError{StoreError::Sql{"no such table: x", 1}}, "sqlite error: no such table: x"},
      {StoreError::json("missing field `id` at line 1 column 2"), "json error: missing field `id` at line 1 column 2"},
      {StoreError::timestamp("subscriptions.updated_at", "soon"),
       "invalid timestamp in column subscriptions.updated_at: soon"},
      {StoreError::enum_value("subscriptions.target_kind", "pager"),
       "invalid enum value in column subscriptions.target_kind: pager"},
      {StoreError{StoreError::Cycle{"ws", "t1"}}, "cycle detected when saving links for t1 in workspace ws"},
      {StoreError{StoreError::TerminalJob{"j1", "completed"}},
       "job j1 is already terminal (completed) and cannot change"},
      {StoreError{StoreError::JobNotFound{"j1"}}, "job not found: j1"},
      {StoreError{StoreError::ThingNotFound{"ws", "t1"}}, "thing not found: ws/t1"},
      {StoreError{StoreError::Io{"disk full"}}, "io error: disk full"},
      {StoreError{StoreError::Integrity{"page 3"}}, "database integrity check failed: page 3"},
  };
  // EXPECT lets the loop go on, so one wrong text does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(StoreError, DebugFormAndConversion) {
  StoreError e{StoreError::Cycle{"ws", "t1"}};
  EXPECT_EQ(e.debug(), "Cycle { workspace_id: \"ws\", thing_id: \"t1\" }");
  auto up = e.to_error().context("opening the embedded orchestrator brain");
  EXPECT_EQ(up.chain(),
            "opening the embedded orchestrator brain: cycle detected when saving links for t1 in workspace ws");
  // The typed error can still be found beneath the added context, so a caller can react to its
  // kind without parsing the text.
  const auto* inner = up.find<StoreError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner->as<StoreError::Cycle>(), nullptr);
}
