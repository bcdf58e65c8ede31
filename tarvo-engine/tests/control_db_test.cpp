#include "engine/control/control_db.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "engine/control/migrations.hpp"
#include "engine/control/neighbours.hpp"
#include "engine/control/settings.hpp"
#include "slog/slog.hpp"
#include "support/temp_dir.hpp"

namespace tarvo_engine::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder for a control database that the test opens itself.
class ControlDbTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "control.sqlite"; }

  sqlite::Connection raw() {
    auto c = sqlite::Connection::open(path());
    EXPECT_TRUE(c) << (c ? "" : c.error().chain());
    return std::move(*c);
  }

  ::test::TempDir folder_;
  const fs::path dir_ = folder_.path();
};

std::int64_t scalar(sqlite::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().chain());
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->column_int64(0).value_or(-1);
}

std::string text(sqlite::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st || !*st->step()) return "";
  return st->column_text(0).value_or("");
}

std::string tables(sqlite::Connection& c) {
  return text(c,
              "SELECT COALESCE(group_concat(name, ','), '') FROM "
              "(SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)");
}

std::string schema(sqlite::Connection& c) {
  return text(c,
              "SELECT COALESCE(group_concat(sql, ';'), '') FROM "
              "(SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name)");
}

// ---- migrate ----

TEST_F(ControlDbTest, MigrateRunsTheMissingStepsUpToTheTarget) {
  struct Case {
    const char* name;
    int found;  // user_version before, with the steps up to it already applied
    std::string tables;
  } cases[] = {
      {"new file", 0, "a,b,c"},
      {"resumes after step 1", 1, "a,b,c"},
      {"already current", 3, "a,b,c"},
  };
  const std::string_view steps[] = {
      "CREATE TABLE a (x)",
      "CREATE TABLE b (x); INSERT INTO a VALUES (2)",
      "CREATE TABLE c (x)",
  };
  for (const auto& k : cases) {
    fs::remove(path());
    auto c = raw();
    for (int n = 1; n <= k.found; ++n) ASSERT_TRUE(c.exec(steps[n - 1]));
    ASSERT_TRUE(c.exec(fmt::format("PRAGMA user_version = {}", k.found)));
    // A step that ran twice would fail on its CREATE TABLE.
    auto r = migrate(c, steps, 3);
    ASSERT_TRUE(r) << k.name << ": " << r.error().chain();
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), 3) << k.name;
    EXPECT_EQ(tables(c), k.tables) << k.name;
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM a"), 1) << k.name;
    EXPECT_FALSE(c.in_transaction()) << k.name;
  }
}

TEST_F(ControlDbTest, MigrateRefusesANewerFileUntouched) {
  auto c = raw();
  ASSERT_TRUE(c.exec("CREATE TABLE kept (x); INSERT INTO kept VALUES (1); PRAGMA user_version = 4"));
  std::string before = schema(c);
  const std::string_view steps[] = {"CREATE TABLE a (x)", "CREATE TABLE b (x)", "CREATE TABLE c (x)"};
  auto r = migrate(c, steps, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "control.sqlite is at schema version 4, newer than this engine (3); update qel");
  EXPECT_EQ(schema(c), before);
  EXPECT_EQ(scalar(c, "PRAGMA user_version"), 4);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM kept"), 1);
}

TEST_F(ControlDbTest, FailingStepLeavesTheVersionBeforeItAndNoTrace) {
  auto c = raw();
  const std::string_view steps[] = {
      "CREATE TABLE a (x)",
      "CREATE TABLE b (x)",
      "CREATE TABLE c (x); INSERT INTO a VALUES (1); INSERT INTO nope VALUES (1)",
      "CREATE TABLE d (x)",
  };
  auto r = migrate(c, steps, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "applying control migration 3");
  EXPECT_EQ(r.error().chain(), "applying control migration 3: no such table: nope");
  EXPECT_TRUE(sqlite::code(r.error()).has_value());
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(scalar(c, "PRAGMA user_version"), 2);
  EXPECT_EQ(tables(c), "a,b");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM a"), 0);

  // The next run resumes at the failed step.
  const std::string_view fixed[] = {"CREATE TABLE a (x)", "CREATE TABLE b (x)", "CREATE TABLE c (x)",
                                    "CREATE TABLE d (x)"};
  ASSERT_TRUE(migrate(c, fixed, 4));
  EXPECT_EQ(tables(c), "a,b,c,d");
}

TEST_F(ControlDbTest, MigrateRefusesAnUnreadableVersionAndAMissingStep) {
  auto c = raw();
  ASSERT_TRUE(c.exec("PRAGMA user_version = -1"));
  const std::string_view steps[] = {"CREATE TABLE a (x)"};
  auto r = migrate(c, steps, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "reading the control schema version");

  ASSERT_TRUE(c.exec("PRAGMA user_version = 0"));
  auto short_table = migrate(c, steps, 2);
  ASSERT_FALSE(short_table);
  EXPECT_EQ(short_table.error().chain(), "control migration 2 is missing from this engine");
  EXPECT_EQ(tables(c), "");
}

// ---- open ----

TEST_F(ControlDbTest, OpenBuildsANewFileAndConfiguresTheConnection) {
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  (*db)->with([](sqlite::Connection& c) {
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(text(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(c, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(scalar(c, "PRAGMA cache_size"), -16000);
    EXPECT_EQ(scalar(c, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(scalar(c,
                     "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('workspace', 'settings', 'jobs', "
                     "'sources', 'destinations', 'chats', 'provider_usage', 'job_events')"),
              8);
  });
  // The counter starts from what the migration itself changed.
  EXPECT_EQ((*db)->changes(), (*db)->with([](sqlite::Connection& c) { return c.total_changes(); }));
}

TEST_F(ControlDbTest, ReopeningACurrentFileChangesNoSchema) {
  { ASSERT_TRUE(ControlDb::open(path())); }
  std::int64_t before = 0;
  {
    auto c = raw();
    before = scalar(c, "PRAGMA schema_version");
  }
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_EQ((*db)->with([](sqlite::Connection& c) { return scalar(c, "PRAGMA schema_version"); }), before);
}

TEST_F(ControlDbTest, OpenRefusesAFileNewerThanTheEngine) {
  {
    auto c = raw();
    ASSERT_TRUE(c.exec("CREATE TABLE kept (x); INSERT INTO kept VALUES (1); PRAGMA user_version = 78"));
  }
  auto db = ControlDb::open(path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().chain(), "control.sqlite is at schema version 78, newer than this engine (77); update qel");
  auto c = raw();
  EXPECT_EQ(scalar(c, "PRAGMA user_version"), 78);
  EXPECT_EQ(tables(c), "kept");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM kept"), 1);
}

// Each failure names the file with SQLite's sentence; a damaged file said
// only "file is not a database", and the engine stopped without saying which.
TEST_F(ControlDbTest, OpenFailuresNameTheFileWithSqlitesError) {
  auto missing = ControlDb::open(dir_ / "no" / "control.sqlite");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            fmt::format("opening {}: unable to open database file", (dir_ / "no" / "control.sqlite").string()));

  std::ofstream(path()) << "this is not a database, only some text that is long enough to be read";
  auto garbage = ControlDb::open(path());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().chain(), fmt::format("opening {}: file is not a database", path().string()));
}

// SQLite keeps a database in write-ahead mode beside two files of its own;
// when it cannot write them it opens the database for reading alone (a
// directory here stands for a file another user owns). The engine served
// such a database and answered every write with SQLite's "attempt to write a
// readonly database"; it is refused when it opens, named by its file, and
// loses nothing.
TEST_F(ControlDbTest, ADatabaseWhoseFilesBesideItCannotBeWrittenIsRefused) {
  for (const char* beside : {"control.sqlite-shm", "control.sqlite-wal"}) {
    SCOPED_TRACE(beside);
    ::test::TempDir folder;
    const auto file = folder.path() / "control.sqlite";
    {
      auto db = ControlDb::open(file);
      ASSERT_TRUE(db) << db.error().chain();
      ASSERT_TRUE(set_setting(**db, "time_zone", "Europe/Tallinn"));
    }
    ASSERT_FALSE(fs::exists(folder.path() / beside));
    fs::create_directories(folder.path() / beside / "kept");

    auto refused = ControlDb::open(file);
    ASSERT_FALSE(refused) << "opened, and a write: "
                          << (set_setting(**refused, "time_zone", "UTC") ? "went in" : "failed");
    EXPECT_EQ(refused.error().message(), fmt::format("opening {}", file.string()));

    fs::remove_all(folder.path() / beside);
    auto db = ControlDb::open(file);
    ASSERT_TRUE(db) << db.error().chain();
    auto zone = setting(**db, "time_zone");
    ASSERT_TRUE(zone && *zone);
    EXPECT_EQ(**zone, "Europe/Tallinn");
  }
}

// An engine that ended without closing its database leaves the last writes
// in control.sqlite-wal beside its -shm: the next opening takes them up and
// writes on, and the check that the files beside it take writes does not
// refuse them.
TEST_F(ControlDbTest, WritesLeftInTheWalByAnEngineThatEndedAreKept) {
  ::test::TempDir copy;
  {
    auto db = ControlDb::open(path());
    ASSERT_TRUE(db) << db.error().chain();
    ASSERT_TRUE(set_setting(**db, "time_zone", "Europe/Tallinn"));
    ASSERT_GT(fs::file_size(dir_ / "control.sqlite-wal"), 0u);
    // The files as they are while the engine runs, as an ended one leaves them.
    for (const char* name : {"control.sqlite", "control.sqlite-wal", "control.sqlite-shm"}) {
      fs::copy_file(dir_ / name, copy.path() / name);
    }
  }
  const auto file = copy.path() / "control.sqlite";
  {
    auto db = ControlDb::open(file);
    ASSERT_TRUE(db) << db.error().chain();
    auto zone = setting(**db, "time_zone");
    ASSERT_TRUE(zone && *zone);
    EXPECT_EQ(**zone, "Europe/Tallinn");
    ASSERT_TRUE(set_setting(**db, "time_zone", "UTC"));
  }
  auto db = ControlDb::open(file);
  ASSERT_TRUE(db) << db.error().chain();
  auto zone = setting(**db, "time_zone");
  ASSERT_TRUE(zone && *zone);
  EXPECT_EQ(**zone, "UTC");
}

// ---- lock and change counter ----

TEST_F(ControlDbTest, CounterGrowsAfterWritesOnly) {
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  ControlDb& d = **db;
  std::int64_t start = d.changes();

  ASSERT_TRUE(set_setting(d, "time_zone", "Europe/Tallinn"));
  std::int64_t after_write = d.changes();
  EXPECT_GT(after_write, start);

  ASSERT_TRUE(setting(d, "time_zone"));
  ASSERT_TRUE(clear_setting(d, "no_such_key"));
  EXPECT_EQ(d.changes(), after_write);

  // An uncounted release leaves the counter; the next counted one catches up.
  d.with_uncounted([](sqlite::Connection& c) { ASSERT_TRUE(c.exec("DELETE FROM settings")); });
  EXPECT_EQ(d.changes(), after_write);
  ASSERT_TRUE(setting(d, "time_zone"));
  EXPECT_GT(d.changes(), after_write);
}

TEST_F(ControlDbTest, AbandonedHoldLeavesTheLockUsable) {
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  ControlDb& d = **db;
  EXPECT_THROW(d.with([](sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("BEGIN DEFERRED; INSERT INTO settings VALUES ('k', 'v', 'now')"));
    throw std::runtime_error("gave up");
  }),
               std::runtime_error);
  // Neither the lock nor the transaction stays behind.
  ASSERT_TRUE(set_setting(d, "other", "x"));
  auto k = setting(d, "k");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, std::nullopt);
  d.with([](sqlite::Connection& c) { EXPECT_FALSE(c.in_transaction()); });
}

// An operation called inside another's transaction runs in it: its hold
// ending neither undoes the outer work nor leaves the rest to commit on its
// own. One that leaves its own transaction open is still undone.
TEST_F(ControlDbTest, AHoldWithinATransactionLeavesItToItsHolder) {
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  ControlDb& d = **db;
  auto done = in_transaction<int, errs::Error>(
      d, [](errs::Error e) { return e; },
      [&](sqlite::Connection& c) -> std::expected<int, errs::Error> {
        EXPECT_TRUE(c.exec("INSERT INTO settings VALUES ('a', '1', 'now')"));
        auto inner = setting(d, "a");
        EXPECT_TRUE(inner && *inner == std::optional<std::string>("1"));
        EXPECT_TRUE(c.in_transaction()) << "the inner hold ended the outer transaction";
        EXPECT_TRUE(c.exec("INSERT INTO settings VALUES ('b', '2', 'now')"));
        return 1;
      });
  ASSERT_TRUE(done) << done.error().chain();
  auto file = raw();
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM settings WHERE key IN ('a', 'b')"), 2);

  // Rolled back whole: nothing of it stays, the inner read included.
  auto failed = in_transaction<int, errs::Error>(
      d, [](errs::Error e) { return e; },
      [&](sqlite::Connection& c) -> std::expected<int, errs::Error> {
        EXPECT_TRUE(c.exec("INSERT INTO settings VALUES ('c', '3', 'now')"));
        (void)setting(d, "c");
        EXPECT_TRUE(c.exec("INSERT INTO settings VALUES ('d', '4', 'now')"));
        return std::unexpected(errs::Error("stopped"));
      });
  ASSERT_FALSE(failed);
  auto c = setting(d, "c");
  auto dd = setting(d, "d");
  ASSERT_TRUE(c && dd);
  EXPECT_EQ(*c, std::nullopt);
  EXPECT_EQ(*dd, std::nullopt);

  // Within a claim, a holder that gave up is still undone when its hold ends.
  {
    ControlDb::Claim claim(d);
    ASSERT_TRUE(claim);
    d.with([](sqlite::Connection& c) { ASSERT_TRUE(c.exec("BEGIN; INSERT INTO settings VALUES ('e', '5', 'now')")); });
    d.with([](sqlite::Connection& c) { EXPECT_FALSE(c.in_transaction()); });
  }
  auto e = setting(d, "e");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, std::nullopt);
}

TEST_F(ControlDbTest, AClaimIsTakenOnlyWhenTheLockIsFreeAndTheHoldsWithinItDoNotWait) {
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  ControlDb& d = **db;
  std::int64_t start = d.changes();
  {
    ControlDb::Claim claim(d);
    ASSERT_TRUE(claim);
    // Operations of several steps take their holds inside it; a counted
    // release still stores the counter at once.
    ASSERT_TRUE(set_setting(d, "time_zone", "Europe/Tallinn"));
    EXPECT_GT(d.changes(), start);
    auto read = setting(d, "time_zone");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "Europe/Tallinn");
    // A second claim on the same thread takes nothing.
    ControlDb::Claim again(d);
    EXPECT_FALSE(again);
    // Another thread finds the lock taken, and its operations wait.
    bool elsewhere = true;
    std::thread([&] { elsewhere = static_cast<bool>(ControlDb::Claim(d)); }).join();
    EXPECT_FALSE(elsewhere);
  }
  // While another thread holds the lock, no claim is taken.
  std::promise<void> held, release;
  std::thread holder([&] {
    d.with([&](sqlite::Connection&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  {
    ControlDb::Claim claim(d);
    EXPECT_FALSE(claim);
  }
  release.set_value();
  holder.join();
  // Once given back, the lock is free for claims and holds alike.
  ControlDb::Claim claim(d);
  EXPECT_TRUE(claim);
  ASSERT_TRUE(clear_setting(d, "time_zone"));
}

// A read runs beside a writer that holds the lock and sees only finished
// writes; within a hold of its own thread it sees that holder's unfinished
// ones; its connection refuses to write.
TEST_F(ControlDbTest, AReadWaitsForNoWriterAndSeesOnlyFinishedWrites) {
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  ControlDb& d = **db;
  ASSERT_TRUE(set_setting(d, "k", "finished"));
  auto value = [](sqlite::Connection& c) { return text(c, "SELECT value FROM settings WHERE key = 'k'"); };

  std::promise<void> held, release;
  std::thread writer([&] {
    d.with([&](sqlite::Connection& c) {
      ASSERT_TRUE(c.exec("BEGIN; UPDATE settings SET value = 'unfinished' WHERE key = 'k'"));
      held.set_value();
      release.get_future().wait();
      ASSERT_TRUE(c.exec("COMMIT"));
    });
  });
  held.get_future().wait();
  EXPECT_EQ(d.read(value), "finished");
  release.set_value();
  writer.join();
  EXPECT_EQ(d.read(value), "unfinished");

  d.with([&](sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("BEGIN; UPDATE settings SET value = 'mine' WHERE key = 'k'"));
    EXPECT_EQ(d.read(value), "mine");
    ASSERT_TRUE(c.exec("ROLLBACK"));
  });

  auto write = d.read([](sqlite::Connection& c) { return c.exec("DELETE FROM settings"); });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().chain(), "attempt to write a readonly database");
  EXPECT_EQ(d.read(value), "unfinished");
}

// More reads at once than there are readers: the one past them runs under the
// lock, and every one of them reads.
TEST_F(ControlDbTest, ReadsPastTheReadersRunUnderTheLock) {
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  ControlDb& d = **db;
  ASSERT_TRUE(set_setting(d, "k", "v"));
  constexpr std::size_t kAtOnce = ControlDb::kReaders + 1;
  std::latch inside(kAtOnce);
  std::vector<std::string> seen(kAtOnce);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = d.read([&](sqlite::Connection& c) {
        EXPECT_TRUE(c.exec("BEGIN"));
        auto v = text(c, "SELECT value FROM settings WHERE key = 'k'");
        // Every read is open at once here, one of them under the lock.
        inside.arrive_and_wait();
        return v;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, std::vector<std::string>(kAtOnce, "v"));
  // The read under the lock left no transaction open, nor did the readers.
  d.with([](sqlite::Connection& c) { EXPECT_FALSE(c.in_transaction()); });
  ASSERT_TRUE(set_setting(d, "k", "w"));
  EXPECT_EQ(d.read([](sqlite::Connection& c) { return text(c, "SELECT value FROM settings WHERE key = 'k'"); }), "w");
}

// ---- durable write ----

TEST_F(ControlDbTest, DurableWriteFlushesFullyAndRestores) {
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  (*db)->with([](sqlite::Connection& c) {
    auto ok = durable_write(c, [&]() -> std::expected<int, errs::Error> {
      EXPECT_EQ(scalar(c, "PRAGMA synchronous"), 2);  // FULL
      EXPECT_EQ(scalar(c, "PRAGMA fullfsync"), 1);
      return 7;
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(scalar(c, "PRAGMA synchronous"), 1);
    EXPECT_EQ(scalar(c, "PRAGMA fullfsync"), 0);

    // The write's own failure is returned and the pragmas still restored.
    auto failed =
        durable_write(c, [&]() -> std::expected<void, errs::Error> { return c.exec("INSERT INTO nope VALUES (1)"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "no such table: nope");
    EXPECT_EQ(scalar(c, "PRAGMA synchronous"), 1);
  });
}

TEST_F(ControlDbTest, DurableWriteReportsPragmaFailures) {
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  (*db)->with([](sqlite::Connection& c) {
    // SQLite refuses to change the safety level inside a transaction, which
    // makes both the start and the end of a durable write fail.
    ASSERT_TRUE(c.exec("BEGIN"));
    bool ran = false;
    auto skipped = durable_write(c, [&]() -> std::expected<void, errs::Error> {
      ran = true;
      return {};
    });
    ASSERT_FALSE(skipped);
    EXPECT_FALSE(ran);
    EXPECT_EQ(skipped.error().chain(), "Safety level may not be changed inside a transaction");
    ASSERT_TRUE(c.exec("ROLLBACK"));

    slog::Capture cap;
    auto kept = durable_write(c, [&]() -> std::expected<int, errs::Error> {
      if (auto r = c.exec("BEGIN"); !r) return std::unexpected(r.error());
      return 3;
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 3);
    auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, slog::Level::Warn);
    EXPECT_EQ(records[0].message, "could not return the control database to synchronous = NORMAL");
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].name, "error");
    ASSERT_TRUE(c.exec("ROLLBACK"));
  });
}

// ---- neighbouring readers ----

TEST_F(ControlDbTest, SourcesDestinationsAndChatsReadEveryColumnInOrder) {
  auto db = ControlDb::open(path());
  ASSERT_TRUE(db) << db.error().chain();
  ControlDb& d = **db;
  d.with([](sqlite::Connection& c) {
    auto r = c.exec(R"sql(
INSERT INTO sources (id, name, connector, state, created_at, updated_at, config, schedule_minutes, auth_failed_at, access, model_problem, no_data_alerts_enabled) VALUES
 ('old', 'Shop', 'shopify', 'paused', '2025-01-01T00:00:00Z', '2025-01-02T00:00:00Z', 'not json', NULL, '2025-01-03T00:00:00Z', '["a"]', 'broken model', 0),
 ('new', 'Ads', 'google_ads', 'active', '2025-02-01T00:00:00Z', '2025-02-01T00:00:00Z', ' {"b": 1, "a": 2} ', 60, NULL, '[]', NULL, 1);
INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES
 ('d-old', 'Sheet', 'sheets', '{"x": true}', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'),
 ('d-new', 'Crm', 'hubspot', '[]', '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z');
INSERT INTO chats (id, title, engine, status, cost_usd, created_at, updated_at, model) VALUES
 ('c1', 'First', 'claude', 'idle', 0.25, '2025-01-01T00:00:00Z', '2025-01-05T00:00:00Z', 'opus'),
 ('c2', 'Second', 'codex', 'running', 0, '2025-01-02T00:00:00Z', '2025-01-05T00:00:00Z', NULL),
 ('c3', 'Third', 'openai', 'error', 1.5, '2025-01-03T00:00:00Z', '2025-01-04T00:00:00Z', NULL);
)sql");
    ASSERT_TRUE(r) << r.error().chain();
  });

  auto all = source_rows(d);
  ASSERT_TRUE(all) << all.error().chain();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "new");
  EXPECT_EQ((*all)[0].config, R"({"b":1,"a":2})");
  EXPECT_EQ((*all)[0].schedule_minutes, 60);
  EXPECT_EQ((*all)[1], (SourceRow{.id = "old",
                                  .name = "Shop",
                                  .connector = "shopify",
                                  .state = "paused",
                                  .created_at = "2025-01-01T00:00:00Z",
                                  .updated_at = "2025-01-02T00:00:00Z",
                                  .config = "{}",
                                  .schedule_minutes = std::nullopt,
                                  .auth_failed_at = "2025-01-03T00:00:00Z",
                                  .access = R"(["a"])",
                                  .model_problem = "broken model",
                                  .no_data_alerts_enabled = false}));
  auto one = source(d, "old");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (*all)[1]);
  auto none = source(d, "nope");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  auto dests = destination_rows(d);
  ASSERT_TRUE(dests) << dests.error().chain();
  ASSERT_EQ(dests->size(), 2u);
  EXPECT_EQ((*dests)[0].id, "d-new");
  EXPECT_EQ((*dests)[0].config, "{}");
  EXPECT_EQ((*dests)[1].state, "active");
  auto dest = destination(d, "d-old");
  ASSERT_TRUE(dest);
  ASSERT_TRUE(dest->has_value());
  EXPECT_EQ((*dest)->connector, "sheets");
  EXPECT_EQ((*dest)->config, R"({"x":true})");
  auto no_dest = destination(d, "nope");
  ASSERT_TRUE(no_dest);
  EXPECT_EQ(*no_dest, std::nullopt);

  auto list = chats(d);
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 3u);
  // Equal update times: the later created first.
  EXPECT_EQ((*list)[0].id, "c2");
  EXPECT_EQ((*list)[0].status, "running");
  EXPECT_EQ((*list)[1].id, "c1");
  EXPECT_EQ((*list)[1].cost_usd, 0.25);
  EXPECT_EQ((*list)[1].model, "opus");
  EXPECT_EQ((*list)[2].id, "c3");
}

// ---- times and JSON columns ----

TEST(ControlTimes, TimestampDropsTheFraction) {
  using namespace std::chrono;
  struct Case {
    sys_time<nanoseconds> t;
    const char* text;
  } cases[] = {
      {sys_days{2025y / January / 31} + 12h + 999ms, "2025-01-31T12:00:00Z"},
      {sys_days{1970y / January / 1}, "1970-01-01T00:00:00Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999999ns, "2024-02-29T23:59:59Z"},
      {sys_days{1970y / January / 1} - 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto at = time_point_cast<system_clock::duration>(c.t);
    EXPECT_EQ(timestamp(at), c.text);
    EXPECT_EQ(timestamp(at).size(), 20u);
  }
}

TEST(ControlTimes, FullTimestampKeepsTheFewestExactDigits) {
  using namespace std::chrono;
  auto base = sys_days{2025y / January / 31} + 12h;
  struct Case {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {0ns, "2025-01-31T12:00:00+00:00"},
      {250ms, "2025-01-31T12:00:00.250+00:00"},
      {1us, "2025-01-31T12:00:00.000001+00:00"},
      {123456789ns, "2025-01-31T12:00:00.123456789+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(full_timestamp(time_point_cast<system_clock::duration>(base + c.fraction)), c.text);
  }
}

TEST(ControlJson, ObjectOrEmpty) {
  struct Case {
    std::string text;
    const char* dumped;
  } cases[] = {
      {"", "{}"},
      {"   ", "{}"},
      {"[1, 2]", "{}"},
      {"\"text\"", "{}"},
      {"null", "{}"},
      {"42", "{}"},
      {"{\"a\": 1} x", "{}"},
      {"{}{}", "{}"},
      {"{\"a\":", "{}"},
      {"\f{}", "{}"},
      {"\xEF\xBB\xBF{\"a\": 1}", "{}"},
      {" \t\r\n{\"b\": 1, \"a\": {\"z\": [true], \"y\": null}}\n", R"({"b":1,"a":{"z":[true],"y":null}})"},
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_object_or_empty(c.text).dump(), c.dumped) << c.text;
}

}  // namespace
}  // namespace tarvo_engine::control
