#include "sqlite/sqlite.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "sqlite/writable.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sqlite-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  sqlite::Connection open_db(const char* name = "t.db") {
    auto c = sqlite::Connection::open(dir_ / name);
    EXPECT_TRUE(c) << (c ? "" : c.error().chain());
    return std::move(*c);
  }

  fs::path dir_;
};

int live_statements(const sqlite::Connection& c) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) ++n;
  return n;
}

TEST_F(SqliteTest, OpenFailsWithSqlitesSentence) {
  auto c = sqlite::Connection::open(dir_ / "missing" / "t.db");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "unable to open database file");
  EXPECT_EQ(sqlite::code(c.error()), SQLITE_CANTOPEN);
}

TEST_F(SqliteTest, OpenCreatesTheFileAndTakesUrisOnlyWhenAsked) {
  { auto c = open_db(); }
  EXPECT_TRUE(fs::exists(dir_ / "t.db"));

  std::string uri = "file:" + (dir_ / "u.db").string();
  auto c = sqlite::Connection::open(uri, {.uri = true});
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_TRUE(fs::exists(dir_ / "u.db"));
}

// SQLite opens a file it may not write for reading alone, and each write
// failed later; such a file is refused when it opens.
TEST_F(SqliteTest, AFileThatCanOnlyBeReadIsRefused) {
  { auto c = open_db(); }
  auto c = sqlite::Connection::open("file:" + (dir_ / "t.db").string() + "?mode=ro", {.uri = true});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "the file can only be read, and it is opened for writing");
}

// A database in write-ahead mode whose files beside it SQLite cannot write
// (a directory stands here for a file another user owns) opens for reading
// alone; the probe says so, and the database loses nothing. One another
// connection is writing passes, and the probe leaves no transaction open.
TEST_F(SqliteTest, TakesWritesTellsADatabaseThatCanOnlyBeRead) {
  auto make = [&](const char* name) {
    auto c = open_db(name);
    ASSERT_TRUE(c.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  };
  make("t.db");
  {
    auto c = open_db();
    ASSERT_TRUE(sqlite::takes_writes(c));
    EXPECT_EQ(sqlite3_get_autocommit(c.handle()), 1);

    auto other = open_db();
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(c.set_busy_timeout(std::chrono::milliseconds(0)));
    EXPECT_TRUE(sqlite::takes_writes(c));
    EXPECT_EQ(sqlite3_get_autocommit(c.handle()), 1);
    ASSERT_TRUE(other.exec("ROLLBACK"));
  }
  for (const char* beside : {"-shm", "-wal"}) {
    SCOPED_TRACE(beside);
    const std::string name = std::string("r") + beside + ".db";
    make(name.c_str());
    ASSERT_FALSE(fs::exists(dir_ / (name + beside)));
    fs::create_directories(dir_ / (name + beside) / "kept");
    {
      auto c = open_db(name.c_str());
      auto r = sqlite::takes_writes(c);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "it can be read but not written: SQLite cannot write the files it keeps beside it");
      EXPECT_NE(r.error().chain(), r.error().message());  // SQLite's own sentence follows
    }
    fs::remove_all(dir_ / (name + beside));
    auto c = open_db(name.c_str());
    ASSERT_TRUE(sqlite::takes_writes(c));
    auto st = c.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->column_int64(0), 1);
  }
}

TEST_F(SqliteTest, ErrorsCarrySqlitesTextAndExtendedCode) {
  auto c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (k TEXT PRIMARY KEY); INSERT INTO t VALUES ('a')"));

  struct Case {
    const char* sql;
    const char* message;
    int code;
  } cases[] = {
      {"SELECT * FROM x", "no such table: x", SQLITE_ERROR},
      {"INSERT INTO t VALUES ('a')", "UNIQUE constraint failed: t.k", SQLITE_CONSTRAINT_PRIMARYKEY},
      {"SELEC 1", "near \"SELEC\": syntax error", SQLITE_ERROR},
  };
  for (const auto& k : cases) {
    auto e = c.exec(k.sql);
    ASSERT_FALSE(e) << k.sql;
    EXPECT_EQ(e.error().message(), k.message);
    EXPECT_EQ(sqlite::code(e.error()), k.code) << k.sql;

    // The same failure through a prepared statement reads the same.
    auto st = c.prepare(k.sql);
    std::expected<void, errs::Error> r = st ? st->run() : std::unexpected(st.error());
    ASSERT_FALSE(r) << k.sql;
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_EQ(sqlite::code(r.error()), k.code) << k.sql;
  }
  EXPECT_EQ(sqlite::code(errs::Error("not from sqlite")), std::nullopt);
}

TEST_F(SqliteTest, ExecStopsAtTheFirstFailingStatement) {
  auto c = open_db();
  auto r = c.exec("CREATE TABLE a (x); INSERT INTO nope VALUES (1); CREATE TABLE b (x)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such table: nope");
  auto st = c.prepare("SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "a");
}

TEST_F(SqliteTest, BindsAndReadsEveryTypeAndNull) {
  auto c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (i INTEGER, d REAL, s TEXT, b BLOB)"));
  const std::byte bytes[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
  {
    auto ins = c.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(ins->bind(1, std::int64_t{-9007199254740993}));
    ASSERT_TRUE(ins->bind(2, 0.5));
    ASSERT_TRUE(ins->bind(3, std::string_view("a\0b", 3)));
    ASSERT_TRUE(ins->bind_blob(4, bytes));
    ASSERT_TRUE(ins->run());
    ins->reset();
    ASSERT_TRUE(ins->bind_null(1));
    ASSERT_TRUE(ins->bind(2, std::optional<std::int64_t>{}));
    ASSERT_TRUE(ins->bind(3, std::optional<std::string>{}));
    ASSERT_TRUE(ins->bind_blob(4, {}));
    ASSERT_TRUE(ins->run());
  }
  auto q = c.prepare("SELECT i, d, s, b FROM t ORDER BY rowid");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->column_count(), 4);
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->column_int64(0), -9007199254740993);
  EXPECT_EQ(q->column_double(1), 0.5);
  EXPECT_EQ(q->column_text(2), std::string("a\0b", 3));
  EXPECT_EQ(q->column_blob(3), std::vector<std::byte>(std::begin(bytes), std::end(bytes)));
  ASSERT_TRUE(*q->step());
  EXPECT_TRUE(q->column_is_null(0));
  EXPECT_EQ(q->column_int64(0), std::nullopt);
  EXPECT_EQ(q->column_double(1), std::nullopt);
  EXPECT_EQ(q->column_text(2), std::nullopt);
  // An empty blob is a value, not NULL.
  EXPECT_EQ(q->column_blob(3), std::vector<std::byte>{});
  EXPECT_FALSE(*q->step());
}

TEST_F(SqliteTest, TextsBoundInPlaceStoreWhatACopyWould) {
  auto c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (a TEXT, b TEXT)"));
  const std::vector<std::optional<std::string>> cases{{std::nullopt},
                                                      {std::string()},
                                                      {std::string("a\0b", 3)},
                                                      {std::string("caf\xC3\xA9")},
                                                      {std::string(100'000, 'x')}};
  {
    auto ins = c.prepare("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(ins);
    for (const auto& text : cases) {
      ASSERT_TRUE(ins->bind(1, text));
      ASSERT_TRUE(ins->bind_static(2, text));
      ASSERT_TRUE(ins->run());
      ins->reset();
    }
    // The reset unbinds what was bound in place: a run without binding
    // again stores nulls, never the text left behind.
    ASSERT_TRUE(ins->bind_static(2, std::string_view("kept")));
    ASSERT_TRUE(ins->run());
    ins->reset();
    ASSERT_TRUE(ins->run());
  }
  auto q = c.prepare("SELECT a, b, typeof(b) FROM t ORDER BY rowid");
  ASSERT_TRUE(q);
  for (const auto& text : cases) {
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(q->column_text(0), text);
    EXPECT_EQ(q->column_text(1), text);
    EXPECT_EQ(q->column_text(2), text ? "text" : "null");
  }
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->column_text(1), "kept");
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(q->column_text(1), std::nullopt);
  EXPECT_FALSE(*q->step());
}

TEST_F(SqliteTest, PrepareRefusesASecondStatement) {
  auto c = open_db();
  EXPECT_TRUE(c.prepare("SELECT 1;  \n"));
  auto st = c.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "more than one statement in one prepare");
  EXPECT_FALSE(c.prepare("   "));
}

TEST_F(SqliteTest, CachedStatementComesBackResetWithoutBindings) {
  auto c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)"));
  const char* sql = "SELECT x, ?1 FROM t ORDER BY x";
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.cached(sql);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->bind(1, "p"));
    ASSERT_TRUE(*(*st)->step());
    ASSERT_TRUE(*(*st)->step());  // left in the middle of the rows
    first = sqlite3_next_stmt(c.handle(), nullptr);
  }
  auto again = c.cached(sql);
  ASSERT_TRUE(again);
  EXPECT_EQ(sqlite3_next_stmt(c.handle(), nullptr), first);
  EXPECT_EQ(live_statements(c), 1);
  ASSERT_TRUE(*(*again)->step());
  EXPECT_EQ((*again)->column_int64(0), 1);
  EXPECT_EQ((*again)->column_text(1), std::nullopt);
}

TEST_F(SqliteTest, CacheKeepsItsCapacityAndNeverEvictsALentStatement) {
  auto c = open_db();
  auto held = c.cached("SELECT 'held'");
  ASSERT_TRUE(held);
  for (int i = 0; i < static_cast<int>(sqlite::Connection::kCacheCapacity) + 4; ++i) {
    auto st = c.cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(st);
    ASSERT_TRUE(*(*st)->step());
    EXPECT_EQ((*st)->column_int64(0), i);
  }
  // A full cache plus the one still lent.
  EXPECT_EQ(live_statements(c), static_cast<int>(sqlite::Connection::kCacheCapacity) + 1);
  ASSERT_TRUE(*(*held)->step());
  EXPECT_EQ((*held)->column_text(0), "held");
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
  auto c = open_db();
  ASSERT_TRUE(
      c.exec("PRAGMA foreign_keys = ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
             "CREATE TABLE k (p REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)"));
  auto count = [&](const char* table) {
    auto st = c.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(st && *st->step());
    return *st->column_int64(0);
  };
  {
    auto tx = sqlite::Transaction::begin(c);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(c.exec("INSERT INTO p VALUES (1)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(count("p"), 1);
  {
    auto tx = sqlite::Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO p VALUES (2)"));
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count("p"), 1);
  {
    // A commit refused by a deferred constraint leaves the transaction open;
    // the destructor must still roll it back.
    auto tx = sqlite::Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO k VALUES (99)"));
    auto r = tx->commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count("k"), 0);
}

TEST_F(SqliteTest, TransactionsReuseTheirStatementsWithoutTakingCacheRoom) {
  auto c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (x)"));
  for (std::size_t i = 0; i < sqlite::Connection::kCacheCapacity; ++i) {
    ASSERT_TRUE(c.cached("SELECT " + std::to_string(i)));
  }
  for (int round = 0; round < 3; ++round) {
    auto kept = sqlite::Transaction::begin(c);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(kept->commit());
    auto dropped = sqlite::Transaction::begin(c);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (2)"));
  }
  // A full cache plus BEGIN, COMMIT and ROLLBACK, each compiled once.
  EXPECT_EQ(live_statements(c), static_cast<int>(sqlite::Connection::kCacheCapacity) + 3);
  sqlite::Connection moved = std::move(c);
  {
    auto tx = sqlite::Transaction::begin(moved);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(moved.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_FALSE(moved.in_transaction());
  auto st = moved.prepare("SELECT COUNT(*), SUM(x) FROM t");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 4);
  EXPECT_EQ(st->column_int64(1), 4);
}

TEST_F(SqliteTest, TotalChangesCountsWritesNotReads) {
  auto c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (x)"));
  std::int64_t before = c.total_changes();
  ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1), (2)"));
  EXPECT_EQ(c.changes(), 2);
  EXPECT_EQ(c.total_changes(), before + 2);
  ASSERT_TRUE(c.exec("SELECT * FROM t"));
  EXPECT_EQ(c.total_changes(), before + 2);
}

TEST_F(SqliteTest, LastInsertRowidIsTheLatestInsertsRow) {
  auto c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, x)"));
  ASSERT_TRUE(c.exec("INSERT INTO t (x) VALUES (1)"));
  EXPECT_EQ(c.last_insert_rowid(), 1);
  ASSERT_TRUE(c.exec("INSERT INTO t (id, x) VALUES (40, 2)"));
  EXPECT_EQ(c.last_insert_rowid(), 40);
  // An update or a failed insert leaves it.
  ASSERT_TRUE(c.exec("UPDATE t SET x = 3"));
  EXPECT_FALSE(c.exec("INSERT INTO t (id, x) VALUES (1, 4)"));
  EXPECT_EQ(c.last_insert_rowid(), 40);
}

TEST_F(SqliteTest, BusyTimeoutAppliesToAnotherWriter) {
  auto a = open_db();
  auto b = open_db();
  ASSERT_TRUE(a.exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(b.set_busy_timeout(std::chrono::milliseconds(0)));
  ASSERT_TRUE(a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  auto r = b.exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(r);
  EXPECT_EQ(sqlite::code(r.error()), SQLITE_BUSY);
  EXPECT_EQ(sqlite::kind(r.error()), sqlite::ErrorKind::Busy);
  EXPECT_EQ(sqlite::kind(std::move(r.error()).context("saving t")), sqlite::ErrorKind::Busy);
  ASSERT_TRUE(a.exec("COMMIT"));
  EXPECT_TRUE(b.exec("INSERT INTO t VALUES (2)"));
}

TEST_F(SqliteTest, OutOfMemoryIsClassifiedWhereItHappens) {
  auto c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (x)"));
  // A heap limit far below what the statement needs; restored right after.
  sqlite3_int64 before = sqlite3_hard_heap_limit64(-1);
  sqlite3_hard_heap_limit64(1);
  auto r = c.exec("INSERT INTO t SELECT randomblob(1000000) FROM (SELECT 1 UNION ALL SELECT 2)");
  sqlite3_hard_heap_limit64(before);
  ASSERT_FALSE(r);
  EXPECT_EQ(sqlite::kind(r.error()), sqlite::ErrorKind::OutOfMemory) << r.error().chain();

  auto other = c.exec("SELECT * FROM missing");
  ASSERT_FALSE(other);
  EXPECT_EQ(sqlite::kind(other.error()), sqlite::ErrorKind::Other);
  EXPECT_EQ(sqlite::kind(errs::Error("not from sqlite")), sqlite::ErrorKind::Other);
}

TEST_F(SqliteTest, AWriteWithNoRoomLeftIsFull) {
  auto c = open_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (x)"));
  // The page limit is the disk's end as SQLite sees it: the same SQLITE_FULL.
  ASSERT_TRUE(c.exec("PRAGMA max_page_count = 3"));
  auto r = c.exec("INSERT INTO t SELECT randomblob(100000)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database or disk is full");
  EXPECT_EQ(sqlite::kind(r.error()), sqlite::ErrorKind::Full);
  EXPECT_EQ(sqlite::kind(std::move(r.error()).context("saving the settings")), sqlite::ErrorKind::Full);
}

}  // namespace
