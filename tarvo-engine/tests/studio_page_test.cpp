// One page of a Studio query, and the warehouse catalogue and profiles:
// limits, the count rule, text cells, time limits and every refusal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/studio/analyze.hpp"
#include "engine/studio/catalog.hpp"
#include "engine/studio/error.hpp"
#include "engine/studio/page.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "support/warehouse_fixture.hpp"

namespace {

namespace studio = tarvo_engine::studio;

class Page : public test::WarehouseFixture {
 protected:
  void SetUp() override {
    WarehouseFixture::SetUp();
    run("CREATE SCHEMA raw; CREATE SCHEMA models; CREATE SCHEMA identity; "
        "CREATE TABLE raw.n AS SELECT range AS i FROM range(25); "
        "CREATE TABLE raw.big AS SELECT range AS i FROM range(3000); "
        "CREATE TABLE raw.empty (id INTEGER); "
        "CREATE TABLE raw.people (name VARCHAR, email VARCHAR, gone INTEGER); "
        "INSERT INTO raw.people VALUES ('a', 'a@x', NULL), ('b', NULL, NULL), ('c', 'c@x', NULL); "
        "CREATE VIEW models.weekly AS SELECT i FROM raw.n; "
        "CREATE TABLE identity.customer_list (vuid VARCHAR)");
    conn = &WarehouseFixture::conn();
  }
  std::expected<studio::QueryPage, studio::StudioError> page(const std::string& sql, std::optional<std::uint32_t> limit,
                                                             std::uint64_t offset = 0, bool nested = false) {
    return studio::run_query_page_with(*conn, sql, {.limit = limit, .nested_as_json = nested}, offset);
  }
  duck::Connection* conn = nullptr;
};

// The total needs a count only where the page cannot tell it.
TEST_F(Page, CountsOnlyForAnIntermediatePageAnOffsetPastTheEndOrNoColumns) {
  struct Case {
    std::uint64_t offset;
    std::size_t rows;
    std::uint64_t total;
    bool counted;
  } cases[] = {
      {0, 10, 25, true},                        // a further page exists
      {20, 5, 25, false},                       // the last page tells the total
      {40, 0, 25, true},                        // past the end
      {10, 10, 25, true}, {15, 10, 25, false},  // exactly the last ten rows: no row past the page
  };
  for (const auto& c : cases) {
    auto p = page("SELECT i FROM raw.n ORDER BY i", 10, c.offset);
    ASSERT_TRUE(p) << studio::message(p.error());
    EXPECT_EQ(p->rows.size(), c.rows) << c.offset;
    EXPECT_EQ(p->total_rows, c.total) << c.offset;
    EXPECT_EQ(p->counted, c.counted) << c.offset;
    EXPECT_EQ(p->offset, c.offset);
    EXPECT_EQ(p->limit, 10u);
    if (c.rows) {
      EXPECT_EQ(p->rows.front().front(), std::to_string(c.offset));
    }
  }
}

// The count leaves out an outermost ORDER BY, never a LIMIT or DISTINCT
// that comes with one.
TEST_F(Page, TheCountOfAnOrderedStatementKeepsWhatDecidesItsRows) {
  struct Case {
    const char* sql;
    std::uint64_t total;
  } cases[] = {
      {"SELECT i FROM n ORDER BY i DESC", 25},
      {"SELECT i FROM n ORDER BY i DESC LIMIT 12", 12},
      {"SELECT DISTINCT ON (i % 7) i FROM n ORDER BY i % 7, i", 7},
      {"SELECT i FROM n UNION ALL SELECT i FROM n ORDER BY 1", 50},
      {"WITH q AS (SELECT i FROM n ORDER BY i LIMIT 9) SELECT * FROM q ORDER BY i", 9},
  };
  for (const auto& c : cases) {
    auto p = page(c.sql, 5);
    ASSERT_TRUE(p) << c.sql << ": " << studio::message(p.error());
    EXPECT_TRUE(p->counted) << c.sql;
    EXPECT_EQ(p->total_rows, c.total) << c.sql;
  }
  // An aggregate in the ORDER BY alone makes one row, which a page past it
  // counts.
  auto past = page("SELECT 1 AS x FROM n ORDER BY sum(i)", 5, 2);
  ASSERT_TRUE(past) << studio::message(past.error());
  EXPECT_TRUE(past->counted);
  EXPECT_EQ(past->total_rows, 1u);
}

TEST_F(Page, LimitsAreTakenWithinOneToAThousand) {
  struct Case {
    std::optional<std::uint32_t> limit;
    std::uint32_t effective;
    std::size_t rows;
  } cases[] = {{0, 1, 1}, {5000, 1000, 1000}, {std::nullopt, 1000, 1000}, {7, 7, 7}};
  for (const auto& c : cases) {
    auto p = page("SELECT * FROM big", c.limit);
    ASSERT_TRUE(p) << studio::message(p.error());
    EXPECT_EQ(p->limit, c.effective);
    EXPECT_EQ(p->rows.size(), c.rows);
    EXPECT_EQ(p->total_rows, 3000u);
  }
}

TEST_F(Page, ColumnsAndCellsAreDescribedAndWrittenAsText) {
  auto answer = page("SELECT 42 AS answer", std::nullopt);
  ASSERT_TRUE(answer) << studio::message(answer.error());
  ASSERT_EQ(answer->columns.size(), 1u);
  EXPECT_EQ(answer->columns[0].name, "answer");
  EXPECT_EQ(answer->columns[0].type, "INTEGER");
  EXPECT_EQ(answer->rows, (std::vector<std::vector<std::optional<std::string>>>{{"42"}}));
  EXPECT_EQ(answer->total_rows, 1u);
  EXPECT_FALSE(answer->counted);
  EXPECT_EQ(answer->limit, 1000u);

  struct Case {
    bool nested;
    std::vector<std::optional<std::string>> row;
  } cases[] = {
      {false, {"[1, 2]", "{'a': 1}", "{\"k\":1}", std::nullopt, "x"}},
      {true, {"[1,2]", "{\"a\":1}", "{\"k\":1}", std::nullopt, "x"}},
  };
  for (const auto& c : cases) {
    auto p = page("SELECT [1, 2] AS l, {'a': 1} AS s, '{\"k\":1}'::JSON AS j, NULL AS n, 'x' AS x, 'y' AS x",
                  std::nullopt, 0, c.nested);
    ASSERT_TRUE(p) << studio::message(p.error());
    ASSERT_EQ(p->rows.size(), 1u);
    auto row = p->rows[0];
    row.pop_back();  // the second column named x reads by position
    EXPECT_EQ(row, c.row) << c.nested;
    EXPECT_EQ(p->rows[0].back(), "y");
  }
}

TEST_F(Page, AnOffsetPastTheEndOfAnEmptyResultAndTheCanonicalSqlRun) {
  auto empty = page("SELECT * FROM empty", 10, 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->total_rows, 0u);
  auto none = page("SELECT * FROM empty", 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total_rows, 0u);
  EXPECT_FALSE(none->counted);
  // A comment after the statement never reaches the warehouse.
  auto commented = page("SELECT count(*) AS c FROM n -- ; DROP TABLE raw.n", std::nullopt);
  ASSERT_TRUE(commented) << studio::message(commented.error());
  EXPECT_EQ(commented->rows[0][0], "25");
}

// Refusals come before anything runs: the guard never sees a refused
// statement, and a guard's refusal runs none of it.
TEST_F(Page, RefusalsAndTheGuardComeBeforeTheStatementRuns) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"", "Write a SELECT statement first."},
      {"SELECT 1; SELECT 2", "Run one SELECT statement at a time."},
      {"DELETE FROM raw.n", "Only SELECT statements are allowed."},
      {"SELECT * FROM other.t", "Table other.t does not exist. Studio reads the raw and models tables."},
      {"SELECT * FROM memory.raw.n", "Only the raw and models tables can be read (memory.raw.n)."},
  };
  int guarded = 0;
  const studio::Guard guard =
      [&guarded](const std::vector<studio::TableRef>&) -> std::expected<void, studio::StudioError> {
    ++guarded;
    return {};
  };
  for (const auto& c : cases) {
    auto p = studio::run_query_page_with(*conn, c.sql, {}, 0, {}, guard);
    ASSERT_FALSE(p) << c.sql;
    EXPECT_EQ(studio::message(p.error()), c.message);
  }
  EXPECT_EQ(guarded, 0);

  std::vector<studio::TableRef> seen;
  const studio::Guard blocks =
      [&seen](const std::vector<studio::TableRef>& tables) -> std::expected<void, studio::StudioError> {
    seen = tables;
    return std::unexpected(studio::StudioError::blocked("This data is blocked."));
  };
  // Were it run, the division would fail instead.
  auto p =
      studio::run_query_page_with(*conn, "SELECT 1 / 0::INTEGER > 0 OR error('ran') FROM weekly, n", {}, 0, {}, blocks);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), studio::StudioError::Kind::Blocked);
  EXPECT_EQ(seen, (std::vector<studio::TableRef>{{"models", "weekly"}, {"raw", "n"}}));
}

TEST_F(Page, AStatementPastItsTimeLimitIsStoppedAndTheNextOneRuns) {
  auto slow = studio::run_query_page_with(*conn, "SELECT count(*) FROM range(100000000) a, range(100000000) b",
                                          {.time_limit = std::chrono::milliseconds(100)}, 0);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), studio::StudioError::Interrupted);
  EXPECT_EQ(studio::message(slow.error()), "The query took longer than 30 seconds and was stopped.");
  auto next = page("SELECT 1 AS one", std::nullopt);
  ASSERT_TRUE(next) << studio::message(next.error());
  EXPECT_EQ(next->rows[0][0], "1");
}

// Every answer of a page held whole: its columns with their names and
// types, its cells as text, its total and whether that took a count.
TEST_F(Page, EachAnswerIsHeldWholeOverATableOfStatements) {
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  struct Case {
    const char* sql;
    std::optional<std::uint32_t> limit;
    std::uint64_t offset;
    bool nested;
    std::vector<std::string> columns;  // name:type
    Rows rows;
    std::uint64_t total;
    bool counted;
  } cases[] = {
      // The count rule: 25 rows, ten a page.
      {"SELECT i FROM raw.n ORDER BY i",
       10,
       0,
       false,
       {"i:BIGINT"},
       {{"0"}, {"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"6"}, {"7"}, {"8"}, {"9"}},
       25,
       true},
      {"SELECT i FROM raw.n ORDER BY i",
       10,
       20,
       false,
       {"i:BIGINT"},
       {{"20"}, {"21"}, {"22"}, {"23"}, {"24"}},
       25,
       false},
      {"SELECT i FROM raw.n ORDER BY i", 10, 40, false, {"i:BIGINT"}, {}, 25, true},
      {"SELECT i FROM raw.n ORDER BY i DESC", 3, 22, false, {"i:BIGINT"}, {{"2"}, {"1"}, {"0"}}, 25, false},
      {"SELECT i FROM n ORDER BY i LIMIT 3 OFFSET 2", 2, 0, false, {"i:BIGINT"}, {{"2"}, {"3"}}, 3, true},
      {"SELECT i FROM n ORDER BY i LIMIT 3 OFFSET 2", 2, 1, false, {"i:BIGINT"}, {{"3"}, {"4"}}, 3, false},
      // Empty results: the page tells the total unless its offset is past the end.
      {"SELECT * FROM empty", 10, 0, false, {"id:INTEGER"}, {}, 0, false},
      {"SELECT * FROM empty", 10, 5, false, {"id:INTEGER"}, {}, 0, true},
      {"SELECT i FROM n WHERE i > 100", std::nullopt, 0, false, {"i:BIGINT"}, {}, 0, false},
      // Other forms of a query.
      {"FROM n WHERE i < 2", std::nullopt, 0, false, {"i:BIGINT"}, {{"0"}, {"1"}}, 2, false},
      {"SELECT * FROM range(3)", std::nullopt, 0, false, {"range:BIGINT"}, {{"0"}, {"1"}, {"2"}}, 3, false},
      {"WITH w AS (SELECT i FROM weekly WHERE i < 2) SELECT i, i * 2 AS twice FROM w ORDER BY i",
       1,
       0,
       false,
       {"i:BIGINT", "twice:BIGINT"},
       {{"0", "0"}},
       2,
       true},
      {"SELECT name, email FROM people ORDER BY name",
       std::nullopt,
       0,
       false,
       {"name:VARCHAR", "email:VARCHAR"},
       {{"a", "a@x"}, {"b", std::nullopt}, {"c", "c@x"}},
       3,
       false},
      {"SELECT count(*) AS c, sum(i) AS s FROM n",
       std::nullopt,
       0,
       false,
       {"c:BIGINT", "s:HUGEINT"},
       {{"25", "300"}},
       1,
       false},
      // Names that need quoting, repeated names and names of no column.
      {"SELECT 1 AS \"a b\", 2 AS \"select\", 3 AS \"Ünï\", 4 AS x, 5 AS x, 6, i + 1 FROM n WHERE i = 0",
       std::nullopt,
       0,
       false,
       {"a b:INTEGER", "select:INTEGER", "Ünï:INTEGER", "x:INTEGER", "x_1:INTEGER", "6:INTEGER", "(i + 1):BIGINT"},
       {{"1", "2", "3", "4", "5", "6", "1"}},
       1,
       false},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.sql) + " @" + std::to_string(c.offset);
    auto p = page(c.sql, c.limit, c.offset, c.nested);
    ASSERT_TRUE(p) << what << ": " << studio::message(p.error());
    std::vector<std::string> columns;
    for (const auto& col : p->columns) columns.push_back(col.name + ":" + col.type);
    EXPECT_EQ(columns, c.columns) << what;
    EXPECT_EQ(p->rows, c.rows) << what;
    EXPECT_EQ(p->total_rows, c.total) << what;
    EXPECT_EQ(p->counted, c.counted) << what;
    EXPECT_EQ(p->offset, c.offset) << what;
    EXPECT_EQ(p->limit, studio::page_limit(c.limit)) << what;
  }
}

// Every kind of column as text, with and without nested values as JSON.
TEST_F(Page, EveryKindOfColumnIsDescribedAndWrittenAsText) {
  const std::string sql =
      "SELECT 1::TINYINT AS t, 2::BIGINT AS b, 170141183460469231731687303715884105727::HUGEINT AS h, "
      "3.25::DECIMAL(18,3) AS d, 1.5::DOUBLE AS f, 0.1::FLOAT AS r, true AS ok, 'x''y'::VARCHAR AS s, "
      "DATE '2024-02-29' AS day, TIMESTAMP '2024-01-02 03:04:05.123' AS ts, TIME '10:11:12' AS tm, "
      "INTERVAL 3 DAY AS gap, [1, 2]::INTEGER[] AS l, [1, 2]::INTEGER[2] AS a, {'a': 1, 'b': 'x'} AS st, "
      "MAP {'k': 1} AS m, '{\"k\":1}'::JSON AS j, 'b'::ENUM('a', 'b') AS e, union_value(n := 1) AS u, "
      "'\\xAA'::BLOB AS bl, '00000000-0000-0000-0000-000000000001'::UUID AS id, NULL AS nul, [] AS none, "
      "[{'a': [1]}] AS deep";
  struct Case {
    bool nested;
    std::vector<std::optional<std::string>> row;
  } cases[] = {
      {false,
       {"1",
        "2",
        "170141183460469231731687303715884105727",
        "3.250",
        "1.5",
        "0.1",
        "true",
        "x'y",
        "2024-02-29",
        "2024-01-02 03:04:05.123",
        "10:11:12",
        "3 days",
        "[1, 2]",
        "[1, 2]",
        "{'a': 1, 'b': x}",
        "{k=1}",
        "{\"k\":1}",
        "b",
        "1",
        "\\xAA",
        "00000000-0000-0000-0000-000000000001",
        std::nullopt,
        "[]",
        "[{'a': [1]}]"}},
      {true,
       {"1",
        "2",
        "170141183460469231731687303715884105727",
        "3.250",
        "1.5",
        "0.1",
        "true",
        "x'y",
        "2024-02-29",
        "2024-01-02 03:04:05.123",
        "10:11:12",
        "3 days",
        "[1,2]",
        "[1,2]",
        "{\"a\":1,\"b\":\"x\"}",
        "{\"k\":1}",
        "{\"k\":1}",
        "b",
        "{\"n\":1}",
        "\\xAA",
        "00000000-0000-0000-0000-000000000001",
        std::nullopt,
        "[]",
        "[{\"a\":[1]}]"}},
  };
  const std::vector<std::string> want_columns = {"t:TINYINT",
                                                 "b:BIGINT",
                                                 "h:HUGEINT",
                                                 "d:DECIMAL(18,3)",
                                                 "f:DOUBLE",
                                                 "r:FLOAT",
                                                 "ok:BOOLEAN",
                                                 "s:VARCHAR",
                                                 "day:DATE",
                                                 "ts:TIMESTAMP",
                                                 "tm:TIME",
                                                 "gap:INTERVAL",
                                                 "l:INTEGER[]",
                                                 "a:INTEGER[2]",
                                                 "st:STRUCT(a INTEGER, b VARCHAR)",
                                                 "m:MAP(VARCHAR, INTEGER)",
                                                 "j:JSON",
                                                 "e:ENUM('a', 'b')",
                                                 "u:UNION(n INTEGER)",
                                                 "bl:BLOB",
                                                 "id:UUID",
                                                 "nul:INTEGER",
                                                 "none:INTEGER[]",
                                                 "deep:STRUCT(a INTEGER[])[]"};
  for (const auto& c : cases) {
    auto p = page(sql, std::nullopt, 0, c.nested);
    ASSERT_TRUE(p) << studio::message(p.error());
    std::vector<std::string> columns;
    for (const auto& col : p->columns) columns.push_back(col.name + ":" + col.type);
    EXPECT_EQ(columns, want_columns);
    ASSERT_EQ(p->rows.size(), 1u);
    EXPECT_EQ(p->rows[0], c.row) << c.nested;
    EXPECT_EQ(p->total_rows, 1u);
    EXPECT_FALSE(p->counted);
  }
}

// A statement DuckDB cannot bind or run fails with DuckDB's own words, and
// the next statement on the connection runs.
TEST_F(Page, AStatementThatFailsInTheWarehouseSaysWhyAndTheNextRuns) {
  struct Case {
    const char* sql;
    std::uint64_t offset;
    const char* begins;
  } cases[] = {
      {"SELECT nothere FROM n", 0, "Binder Error: Referenced column \"nothere\" not found"},
      {"SELECT error('boom') FROM n", 0, "Invalid Input Error: boom"},
      {"SELECT CAST('x' AS INTEGER) AS bad", 0, "Conversion Error: Could not convert string 'x' to INT32"},
      {"SELECT i FROM n WHERE CAST(CASE WHEN i = 24 THEN 'x' ELSE '1' END AS INTEGER) = 1", 30, "Conversion Error"},
  };
  for (const auto& c : cases) {
    auto p = page(c.sql, 10, c.offset);
    ASSERT_FALSE(p) << c.sql;
    EXPECT_EQ(p.error().kind(), studio::StudioError::Kind::Invalid) << c.sql;
    EXPECT_TRUE(studio::message(p.error()).starts_with(c.begins)) << c.sql << ": " << studio::message(p.error());
    auto next = page("SELECT 1 AS one", std::nullopt);
    ASSERT_TRUE(next) << studio::message(next.error());
    EXPECT_EQ(next->rows, (std::vector<std::vector<std::optional<std::string>>>{{"1"}}));
  }
}

// The checker's refusals reach the page's caller as they are, and neither
// the guard nor the warehouse sees a refused statement.
TEST_F(Page, EveryRefusalOfTheCheckComesBeforeTheGuard) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {" ;; ", "Write a SELECT statement first."},
      {"SELECT 1;", ""},
      {"SELECT * FROM query('SELECT 1')",
       "Read warehouse tables by name; functions that run SQL text, name tables in text or read files are not "
       "allowed."},
      {"SELECT * FROM checkpoint()",
       "The table function checkpoint is not allowed. Read warehouse tables by name; range, generate_series and "
       "unnest are the table functions a statement may use."},
      {"SELECT * FROM 'x.csv'",
       "Read warehouse tables by name; functions that run SQL text, name tables in text or read files are not "
       "allowed."},
      {"SELECT * FROM attribution_credits('m', 'e')",
       "attribution_credits runs in a query; a saved model cannot use it."},
      {"CREATE TABLE raw.x AS SELECT 1", "Only SELECT statements are allowed."},
      {"SELECT * FROM identity.customer_list, nowhere",
       "Table nowhere does not exist. Studio reads the raw and models tables."},
  };
  int guarded = 0;
  const studio::Guard guard =
      [&guarded](const std::vector<studio::TableRef>&) -> std::expected<void, studio::StudioError> {
    ++guarded;
    return {};
  };
  for (const auto& c : cases) {
    auto p = studio::run_query_page_with(*conn, c.sql, {}, 0, {}, guard);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(p) << c.sql << ": " << studio::message(p.error());
      continue;
    }
    ASSERT_FALSE(p) << c.sql;
    EXPECT_EQ(p.error().kind(), studio::StudioError::Kind::Invalid) << c.sql;
    EXPECT_EQ(studio::message(p.error()), c.message) << c.sql;
  }
  EXPECT_EQ(guarded, 1);
  auto t = conn->query("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'x'");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->int64(0, 0).value(), 0);
}

// With a second reader the count of an ordered filter of one table starts
// alongside the page; every answer, refusal and failure is the one the page
// gives with its count after it.
TEST_F(Page, ACountAlongsideThePageGivesTheSameAnswers) {
  run("CREATE TABLE raw.mixed AS SELECT range AS i, CASE WHEN range = 7 THEN 'x' ELSE '1' END AS s FROM range(25)");
  struct Case {
    const char* sql;
    std::optional<std::uint32_t> limit;
    std::uint64_t offset;
    bool alongside;  // whether the count starts with the page
    bool fails = false;
  } cases[] = {
      {"SELECT i FROM raw.n ORDER BY i", 10, 0, true},   // a further page: the count's total
      {"SELECT i FROM raw.n ORDER BY i", 10, 20, true},  // the last page: the count is dropped
      {"SELECT i FROM raw.n ORDER BY i", 10, 40, true},  // past the end
      {"SELECT i FROM raw.n WHERE i % 3 = 0 ORDER BY i DESC", 2, 3, true},
      {"SELECT i FROM raw.big WHERE i > 10 ORDER BY i DESC", std::nullopt, 0, true},
      {"SELECT i FROM raw.big WHERE i > 10 ORDER BY i DESC", std::nullopt, 2000, true},
      {"SELECT * FROM raw.empty ORDER BY id", 10, 0, true},
      {"SELECT * FROM raw.empty ORDER BY id", 10, 5, true},
      {"SELECT name, email FROM people ORDER BY email NULLS FIRST", 2, 0, true},
      {"SELECT i FROM weekly ORDER BY i", 10, 0, false},  // a view: the count after the page
      {"SELECT count(*) AS c FROM raw.n ORDER BY c", 10, 0, false},
      // Failures: the page's own first, the count's when the page needs it.
      {"SELECT nothere FROM raw.n ORDER BY 1", 10, 0, true, true},
      {"SELECT i, CAST(s AS INTEGER) AS v FROM raw.mixed ORDER BY i", 10, 0, true, true},
      {"SELECT i FROM raw.mixed WHERE CAST(s AS INTEGER) = 1 ORDER BY i", 10, 40, true, true},
      {"SELECT i FROM raw.mixed WHERE i > 20 OR CAST(s AS INTEGER) = 9 ORDER BY i", 10, 0, true, true},
      {"SELECT * FROM nowhere ORDER BY 1", 10, 0, false, true},
  };
  auto second = conn->clone();
  ASSERT_TRUE(second) << second.error().chain();
  for (const auto& c : cases) {
    const std::string what = std::string(c.sql) + " @" + std::to_string(c.offset);
    auto alone = page(c.sql, c.limit, c.offset);
    int opened = 0;
    const studio::OpenReader open = [&]() -> std::expected<duck::Connection, errs::Error> {
      ++opened;
      return second->clone();
    };
    auto both = studio::run_query_page_with(*conn, c.sql, {.limit = c.limit}, c.offset, {}, {}, open);
    EXPECT_EQ(opened, c.alongside ? 1 : 0) << what;
    ASSERT_EQ(alone.has_value(), !c.fails) << what;
    ASSERT_EQ(both.has_value(), alone.has_value()) << what;
    if (!alone) {
      EXPECT_EQ(both.error(), alone.error()) << what << ": " << studio::message(alone.error());
      continue;
    }
    EXPECT_EQ(both->columns.size(), alone->columns.size()) << what;
    for (std::size_t i = 0; i < alone->columns.size() && i < both->columns.size(); ++i) {
      EXPECT_EQ(both->columns[i].name, alone->columns[i].name) << what;
      EXPECT_EQ(both->columns[i].type, alone->columns[i].type) << what;
    }
    EXPECT_EQ(both->rows, alone->rows) << what;
    EXPECT_EQ(both->total_rows, alone->total_rows) << what;
    EXPECT_EQ(both->counted, alone->counted) << what;
  }
  // A reader that cannot be opened leaves the count to follow the page.
  const studio::OpenReader broken = []() -> std::expected<duck::Connection, errs::Error> {
    return std::unexpected(errs::Error("no reader"));
  };
  auto p = studio::run_query_page_with(*conn, "SELECT i FROM raw.n ORDER BY i", {.limit = 10}, 0, {}, {}, broken);
  ASSERT_TRUE(p) << studio::message(p.error());
  EXPECT_EQ(p->total_rows, 25u);
  EXPECT_TRUE(p->counted);
}

// The count alongside the page keeps the page's time limit: a count past it
// is stopped, and the next statement runs on both connections.
TEST_F(Page, ACountAlongsidePastTheTimeLimitIsStopped) {
  run("CREATE TABLE raw.many AS SELECT range AS i FROM range(4000000)");
  auto second = conn->clone();
  ASSERT_TRUE(second) << second.error().chain();
  const studio::OpenReader open = [&]() -> std::expected<duck::Connection, errs::Error> { return second->clone(); };
  // The page's top rows come from the first blocks, so it is done well
  // within the limit; the count hashes every row, for some seconds.
  auto slow =
      studio::run_query_page_with(*conn, "SELECT i FROM raw.many WHERE md5(repeat('x', 200 + i % 2)) <> '' ORDER BY i",
                                  {.limit = 10, .time_limit = std::chrono::milliseconds(1000)}, 0, {}, {}, open);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), studio::StudioError::Interrupted);
  for (auto* c : {conn, &*second}) {
    auto next = studio::run_query_page_with(*c, "SELECT i FROM raw.n ORDER BY i", {.limit = 10}, 0, {}, {}, open);
    ASSERT_TRUE(next) << studio::message(next.error());
    EXPECT_EQ(next->total_rows, 25u);
  }
}

// Each page reads the warehouse's tables as they are at that moment: a
// table made, dropped or made again as a view on another connection
// between two pages is seen by the next one.
TEST_F(Page, ATableMadeOrDroppedBetweenTwoPagesIsSeenAtOnce) {
  auto other = conn->clone();
  ASSERT_TRUE(other) << other.error().chain();
  const std::string sql = "SELECT i FROM later ORDER BY i";
  const std::string missing = "Table later does not exist. Studio reads the raw and models tables.";
  struct Step {
    const char* ddl;  // run on the other connection first
    std::optional<std::uint64_t> total;
    bool alongside = false;
  } steps[] = {
      {"", std::nullopt},
      {"CREATE TABLE raw.later AS SELECT range AS i FROM range(30)", 30, true},
      {"DROP TABLE raw.later", std::nullopt},
      {"CREATE TABLE models.later AS SELECT range AS i FROM range(12)", 12, true},
      {"CREATE VIEW raw.later AS SELECT i FROM raw.n", 25},  // raw before models, and a view counts after
      {"DROP VIEW raw.later", 12, true},
      {"DROP TABLE models.later", std::nullopt},
  };
  for (const auto& step : steps) {
    if (*step.ddl) {
      ASSERT_TRUE(other->query(step.ddl)) << step.ddl;
    }
    int opened = 0;
    const studio::OpenReader open = [&]() -> std::expected<duck::Connection, errs::Error> {
      ++opened;
      return other->clone();
    };
    auto p = studio::run_query_page_with(*conn, sql, {.limit = 10}, 0, {}, {}, open);
    if (!step.total) {
      ASSERT_FALSE(p) << step.ddl;
      EXPECT_EQ(studio::message(p.error()), missing) << step.ddl;
      continue;
    }
    ASSERT_TRUE(p) << step.ddl << ": " << studio::message(p.error());
    EXPECT_EQ(p->total_rows, *step.total) << step.ddl;
    EXPECT_EQ(opened, step.alongside ? 1 : 0) << step.ddl;
  }
}

TEST_F(Page, TheCatalogueListsRawAndModelsOnlyAndCountsNoView) {
  auto tables = studio::catalog(*conn);
  ASSERT_TRUE(tables) << studio::message(tables.error());
  std::vector<std::string> listed;
  for (const auto& t : *tables) {
    listed.push_back(t.schema + "." + t.name + ":" + t.kind + ":" + (t.rows ? std::to_string(*t.rows) : "null"));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"models.weekly:view:null", "raw.big:table:3000", "raw.empty:table:0",
                                              "raw.n:table:25", "raw.people:table:3"}));

  auto detail = studio::table_detail(*conn, "raw", "people");
  ASSERT_TRUE(detail) << studio::message(detail.error());
  EXPECT_EQ(detail->summary.rows, 3u);
  ASSERT_EQ(detail->columns.size(), 3u);
  EXPECT_EQ(detail->columns[1].name, "email");
  EXPECT_EQ(detail->columns[2].type, "INTEGER");

  for (auto [schema, table] : {std::pair{"identity", "customer_list"}, {"RAW", "n"}, {"raw", "nowhere"}}) {
    auto d = studio::table_detail(*conn, schema, table);
    ASSERT_FALSE(d) << schema << "." << table;
    EXPECT_EQ(d.error().kind(), studio::StudioError::Kind::NotFound);
    EXPECT_EQ(studio::message(d.error()), "No such table.");
    auto p = studio::profile(*conn, schema, table);
    ASSERT_FALSE(p);
    EXPECT_EQ(studio::message(p.error()), "No such table.");
  }

  auto empty = tarvo_ingest::duckdb::open_in_memory();
  ASSERT_TRUE(empty);
  auto none = studio::catalog(*empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Page, AProfileGivesFillNullsDistinctAndTheLeastValue) {
  auto columns = studio::profile(*conn, "raw", "people");
  ASSERT_TRUE(columns) << studio::message(columns.error());
  ASSERT_EQ(columns->size(), 3u);
  const auto& email = (*columns)[1];
  EXPECT_EQ(email.name, "email");
  EXPECT_EQ(email.type, "VARCHAR");
  EXPECT_EQ(email.nulls, 1u);
  EXPECT_NEAR(email.fill_percent, 66.67, 0.01);
  EXPECT_EQ(email.sample, "a@x");
  EXPECT_EQ(email.distinct, 2u);
  const auto& gone = (*columns)[2];
  EXPECT_EQ(gone.nulls, 3u);
  EXPECT_EQ(gone.fill_percent, 0);
  EXPECT_EQ(gone.sample, std::nullopt);
  // Held against DuckDB's own figures for the column.
  auto r = conn->query("SELECT count(*) - count(email), 100.0 * count(email) / count(*) FROM raw.people");
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<std::uint64_t>(*r->int64(0, 0).value()), email.nulls);
}

// In a large table the nulls and the fill are the column's own: DuckDB's
// null percentage has two decimals, which named one null in 300,000 rows
// none and 1,235 of them 1,230.
TEST_F(Page, ALargeTablesNullsAreCountedExactly) {
  ASSERT_TRUE(
      conn->query("CREATE TABLE raw.wide AS SELECT CASE WHEN range = 7 THEN NULL ELSE range END AS one_null, "
                  "CASE WHEN range % 243 = 0 THEN NULL ELSE 'x' END AS some_nulls, range AS no_nulls, CAST(NULL AS "
                  "INTEGER) AS all_nulls "
                  "FROM range(300000)"));
  auto columns = studio::profile(*conn, "raw", "wide");
  ASSERT_TRUE(columns) << studio::message(columns.error());
  ASSERT_EQ(columns->size(), 4u);
  auto hand = conn->query(
      "SELECT count(*) - count(one_null), count(*) - count(some_nulls), count(*) - count(no_nulls), count(*) - "
      "count(all_nulls), "
      "100.0 * count(one_null) / count(*), 100.0 * count(some_nulls) / count(*) FROM raw.wide");
  ASSERT_TRUE(hand);
  struct Case {
    const char* name;
    std::uint64_t nulls;
    double fill;
  } cases[] = {
      {"one_null", static_cast<std::uint64_t>(*hand->int64(0, 0).value()), *hand->float64(0, 4).value()},
      {"some_nulls", static_cast<std::uint64_t>(*hand->int64(0, 1).value()), *hand->float64(0, 5).value()},
      {"no_nulls", static_cast<std::uint64_t>(*hand->int64(0, 2).value()), 100.0},
      {"all_nulls", static_cast<std::uint64_t>(*hand->int64(0, 3).value()), 0.0},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& c = cases[i];
    const auto& p = (*columns)[i];
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.nulls, c.nulls) << c.name;
    EXPECT_DOUBLE_EQ(p.fill_percent, c.fill) << c.name;
  }
  EXPECT_EQ(cases[0].nulls, 1u);
  EXPECT_LT((*columns)[0].fill_percent, 100.0);
}

// A large table's columns that DuckDB's statistics show without a null are
// not read again: their nulls stay the column's own after rows are changed,
// added and removed, through a view, and where a value or a field's name
// spells the statistics' own words.
TEST_F(Page, ALargeTablesNullsStayExactAfterItsRowsChange) {
  ASSERT_TRUE(
      conn->query("CREATE TYPE said AS ENUM ('[Has Null: false, Has No Null: true]', "
                  "'[Has Null: false, Has No Null: true][Approx Unique: 1]'); "
                  "CREATE TABLE raw.changed AS SELECT range AS set_null, range AS added_null, "
                  "CASE WHEN range = 3 THEN NULL ELSE range END AS removed_null, range AS untouched, "
                  "CASE WHEN range % 2 = 0 THEN '[Has Null: false, Has No Null: true]' END::said AS words, "
                  "CASE WHEN range % 5 <> 0 THEN {'[Has Null: false, Has No Null: true]': range} END AS field "
                  "FROM range(20000); "
                  "UPDATE raw.changed SET set_null = NULL WHERE untouched = 11; "
                  "INSERT INTO raw.changed VALUES (20000, NULL, 20000, 20000, NULL, NULL); "
                  "DELETE FROM raw.changed WHERE removed_null IS NULL; "
                  "CREATE VIEW models.changed AS SELECT * FROM raw.changed"));
  const std::vector<std::string> names = {"set_null", "added_null", "removed_null", "untouched", "words", "field"};
  std::vector<std::string> counts;
  for (const auto& n : names) counts.push_back(fmt::format("count(*) - count({})", n));
  auto hand = conn->query(fmt::format("SELECT count(*), {} FROM raw.changed", fmt::join(counts, ", ")));
  ASSERT_TRUE(hand);
  const auto rows = static_cast<std::uint64_t>(*hand->int64(0, 0).value());
  EXPECT_EQ(rows, 20000u);
  for (auto [schema, table] : {std::pair{"raw", "changed"}, {"models", "changed"}}) {
    SCOPED_TRACE(schema);
    auto columns = studio::profile(*conn, schema, table);
    ASSERT_TRUE(columns) << studio::message(columns.error());
    ASSERT_EQ(columns->size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto& p = (*columns)[i];
      SCOPED_TRACE(p.name);
      const auto nulls = static_cast<std::uint64_t>(*hand->int64(0, i + 1).value());
      EXPECT_EQ(p.name, names[i]);
      EXPECT_EQ(p.nulls, nulls);
      EXPECT_DOUBLE_EQ(p.fill_percent, 100.0 * static_cast<double>(rows - nulls) / static_cast<double>(rows));
    }
    EXPECT_EQ((*columns)[0].nulls, 1u);
    EXPECT_EQ((*columns)[1].nulls, 1u);
    EXPECT_EQ((*columns)[2].nulls, 0u);
    EXPECT_EQ((*columns)[3].nulls, 0u);
  }
  // The reader is left outside any transaction, and a caller's own
  // transaction is left open, with the same counts.
  ASSERT_TRUE(conn->query("BEGIN TRANSACTION"));
  auto inside = studio::profile(*conn, "raw", "changed");
  ASSERT_TRUE(inside) << studio::message(inside.error());
  EXPECT_EQ((*inside)[0].nulls, 1u);
  EXPECT_EQ((*inside)[4].nulls, *hand->int64(0, 5).value());
  EXPECT_TRUE(conn->query("ROLLBACK"));
}

// DuckDB's estimate of distinct values overshoots on a few values all
// different (eleven for 0 to 9): the profile keeps it within the values the
// column holds, in a small table and in one whose nulls are counted.
TEST_F(Page, AProfilesDistinctCountNeverPassesTheColumnsValues) {
  struct Case {
    const char* table;
    std::uint64_t rows;
  } cases[] = {{"ten", 10}, {"mostly_null", 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    ASSERT_TRUE(
        conn->query(fmt::format("CREATE TABLE raw.{} AS SELECT CASE WHEN range < 10 THEN range END AS v, "
                                "'x' || (range % 10) AS w FROM range({})",
                                c.table, c.rows)));
    auto columns = studio::profile(*conn, "raw", c.table);
    ASSERT_TRUE(columns) << studio::message(columns.error());
    ASSERT_EQ(columns->size(), 2u);
    for (const auto& p : *columns) {
      SCOPED_TRACE(p.name);
      auto hand = conn->query(fmt::format("SELECT count(DISTINCT {0}), count({0}) FROM raw.{1}", p.name, c.table));
      ASSERT_TRUE(hand);
      const auto distinct = static_cast<std::uint64_t>(*hand->int64(0, 0).value());
      EXPECT_EQ(distinct, 10u);
      EXPECT_EQ(p.nulls, c.rows - static_cast<std::uint64_t>(*hand->int64(0, 1).value()));
      EXPECT_LE(p.distinct, distinct);
      EXPECT_GE(p.distinct, 8u);
    }
  }
}

// A spend of 0 makes a ratio infinite or NaN: SUMMARIZE's deviation of such
// a column fails, and the profile of the table answered that failure.
TEST_F(Page, AProfileOfInfiniteAndNaNValuesIsTheirProfile) {
  ASSERT_TRUE(
      conn->query("CREATE TABLE raw.ratios AS SELECT * FROM (VALUES ('a', 2.0::DOUBLE), ('b', 'inf'), "
                  "('c', NULL), ('d', '-inf'), ('e', 'nan'), (NULL, 0.5)) AS t(ad, roas)"));
  ASSERT_FALSE(conn->query("SELECT * FROM (SUMMARIZE raw.ratios)"));
  auto columns = studio::profile(*conn, "raw", "ratios");
  ASSERT_TRUE(columns) << studio::message(columns.error());
  ASSERT_EQ(columns->size(), 2u);
  const auto& ad = (*columns)[0];
  const auto& roas = (*columns)[1];
  EXPECT_EQ(ad.name, "ad");
  EXPECT_EQ(ad.type, "VARCHAR");
  EXPECT_EQ(ad.sample, "a");
  EXPECT_EQ(ad.nulls, 1u);
  EXPECT_NEAR(ad.fill_percent, 83.33, 0.01);
  EXPECT_EQ(roas.name, "roas");
  EXPECT_EQ(roas.type, "DOUBLE");
  EXPECT_EQ(roas.sample, "-inf");
  EXPECT_EQ(roas.nulls, 1u);
  EXPECT_NEAR(roas.fill_percent, 83.33, 0.01);
  auto r = conn->query(
      "SELECT approx_count_distinct(ad), approx_count_distinct(roas), CAST(min(roas) AS VARCHAR) FROM raw.ratios");
  ASSERT_TRUE(r);
  EXPECT_EQ(ad.distinct, static_cast<std::uint64_t>(*r->int64(0, 0).value()));
  EXPECT_EQ(roas.distinct, static_cast<std::uint64_t>(*r->int64(0, 1).value()));
  EXPECT_EQ(roas.sample, *r->text(0, 2).value());
}

// Below 10,000 rows a profile is SUMMARIZE's own cells, column for column,
// for every kind of column: the type as SUMMARIZE writes it (a view's as the
// view reads now, after its table's column changed type, not as the view was
// made), the least value in the column's own order, the fill of 100 minus
// the null percentage and the nulls it names, and the estimate of distinct
// values within the values there are.
TEST_F(Page, EveryKindOfColumnIsProfiledAsSummarizeSays) {
  ASSERT_TRUE(conn->query(
      "CREATE TYPE mood AS ENUM ('sad', 'ok'); "
      "CREATE TABLE raw.kinds (amount DECIMAL(18,3), mood mood, pair STRUCT(x BIGINT, \"y z\" VARCHAR), "
      "list BIGINT[], map MAP(VARCHAR, BIGINT), seen TIMESTAMPTZ, doc JSON, bytes BLOB, flag BOOLEAN, opened DATE, "
      "folded VARCHAR COLLATE NOCASE, \"a ratio\" DOUBLE, id UUID, span INTERVAL, big HUGEINT, fixed INTEGER[2]); "
      "INSERT INTO raw.kinds SELECT range / 7, CASE range % 3 WHEN 0 THEN 'ok' WHEN 1 THEN 'sad' END, "
      "{'x': range, 'y z': 'v' || range}, [range, NULL], MAP {'k' || range: range}, "
      "TIMESTAMPTZ '2024-03-01 10:00:00+00' + INTERVAL (range) HOUR, ('{\"a\": ' || range || '}')::JSON, "
      "('b' || range)::BLOB, CASE WHEN range % 4 <> 0 THEN range % 2 = 0 END, DATE '2024-01-01' + range::INTEGER, "
      "CASE WHEN range % 2 = 0 THEN 'B' || range ELSE 'a' || range END, "
      "CASE WHEN range % 5 <> 0 THEN range / 3 END, uuid(), INTERVAL (range) DAY, range * 1e20::HUGEINT, "
      "[range, range + 1] FROM range(7); "
      "CREATE TABLE raw.shifting AS SELECT range AS v FROM range(4); "
      "CREATE VIEW models.shifted AS SELECT v AS w FROM raw.shifting; "
      "ALTER TABLE raw.shifting ALTER v TYPE VARCHAR"));
  for (auto [schema, table] : {std::pair{"raw", "kinds"}, {"models", "shifted"}, {"raw", "people"}, {"raw", "empty"}}) {
    SCOPED_TRACE(fmt::format("{}.{}", schema, table));
    auto said =
        conn->query(fmt::format("SELECT column_name, column_type, CAST(min AS VARCHAR), approx_unique, count, "
                                "CAST(null_percentage AS DOUBLE) FROM (SUMMARIZE {}.{})",
                                schema, table));
    ASSERT_TRUE(said) << said.error().chain();
    auto columns = studio::profile(*conn, schema, table);
    ASSERT_TRUE(columns) << studio::message(columns.error());
    ASSERT_EQ(columns->size(), said->row_count());
    for (std::size_t i = 0; i < columns->size(); ++i) {
      const auto& p = (*columns)[i];
      SCOPED_TRACE(p.name);
      const auto rows = static_cast<std::uint64_t>(said->int64(i, 4).value().value_or(0));
      const double percent = said->float64(i, 5).value().value_or(0);
      const auto nulls = static_cast<std::uint64_t>(std::llround(percent * static_cast<double>(rows) / 100));
      EXPECT_EQ(p.name, said->text(i, 0).value());
      EXPECT_EQ(p.type, said->text(i, 1).value());
      EXPECT_EQ(p.sample, said->text(i, 2).value());
      EXPECT_EQ(p.nulls, nulls);
      EXPECT_DOUBLE_EQ(p.fill_percent, 100 - percent);
      EXPECT_EQ(p.distinct, std::min(static_cast<std::uint64_t>(said->int64(i, 3).value().value_or(0)), rows - nulls));
    }
  }
}

}  // namespace

// Nested values asked for as JSON are JSON: a NaN or an infinite number in
// them, which DuckDB writes bare, is the string of its name, and the same
// words inside a string stay as they are.
TEST_F(Page, NestedValuesAsJsonHoldNoBareNaNOrInfinity) {
  auto p = page(
      "SELECT ['NaN'::DOUBLE, 'Infinity'::DOUBLE, -'Infinity'::DOUBLE, 1.5] AS l, "
      "{'v': 'NaN'::FLOAT, 's': 'NaN \"Infinity\" \\'} AS s, ['NaN'::DOUBLE] AS plain",
      10, 0, true);
  ASSERT_TRUE(p) << studio::message(p.error());
  ASSERT_EQ(p->rows.size(), 1u);
  EXPECT_EQ(p->rows[0][0], R"(["NaN","Infinity","-Infinity",1.5])");
  EXPECT_EQ(p->rows[0][1], R"({"v":"NaN","s":"NaN \"Infinity\" \\"})");
  for (const auto& cell : p->rows[0]) EXPECT_NO_THROW((void)nlohmann::json::parse(*cell)) << *cell;
  // Without JSON the value is DuckDB's own text.
  auto text = page("SELECT ['NaN'::DOUBLE] AS l", 10);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rows[0][0], "[nan]");
}

// An offset past what DuckDB's OFFSET holds is a page past the end.
TEST_F(Page, AnOffsetPastSixtyThreeBitsIsAnEmptyPage) {
  auto p = page("SELECT i FROM raw.n", 10, std::uint64_t{1} << 63);
  ASSERT_TRUE(p) << studio::message(p.error());
  EXPECT_TRUE(p->rows.empty());
  EXPECT_EQ(p->total_rows, 25u);
}

// A page far into an ordered table starts from a range of the order's first
// key where that key is a plain column whose order its comparisons share,
// and is the same page as the whole order's, ties and nulls included; every
// other statement is paged as it is.
TEST_F(Page, AFarPageIsTheWholeOrdersPageWhetherOrNotItStartsFromARange) {
  run("CREATE TABLE raw.far AS SELECT range AS id, CASE WHEN range % 97 = 0 THEN NULL ELSE range // 4 END AS k, "
      "TIMESTAMP '2024-01-01' + to_seconds(range // 3) AS t, CAST(range % 50 AS VARCHAR) AS s, "
      "CASE WHEN range = 9000 THEN 'x' ELSE '1' END AS bad, DATE '2020-01-01' + CAST(range // 5 AS INTEGER) AS d, "
      "TIMESTAMPTZ '2024-01-01 00:00:00+00' + to_minutes(range // 2) AS z FROM range(12000)");
  run("CREATE VIEW models.far_view AS SELECT * FROM raw.far");
  run("CREATE TABLE raw.fields AS SELECT range AS id, range % 7 AS k, {'k': 12000 - range} AS s FROM range(12000)");
  struct Case {
    const char* sql;
    std::uint64_t offset;
    bool ranged;
    bool keys_only = false;  // ties of the whole order: only the key column's cells are one answer
  } cases[] = {
      {"SELECT id, k FROM raw.far ORDER BY k, id", 6000, true},
      {"SELECT id, k FROM raw.far ORDER BY k ASC NULLS LAST, id", 11600, true},  // into the nulls at the end
      {"SELECT id, k FROM raw.far ORDER BY k NULLS FIRST, id", 6000, true},
      {"SELECT k, id FROM raw.far ORDER BY k NULLS FIRST, id DESC", 5200, true},
      {"SELECT id, t FROM raw.far WHERE id % 3 <> 0 ORDER BY t, id", 7000, true},
      {"SELECT t, id + 1 AS next FROM raw.far ORDER BY t, next", 9000, true},
      {"SELECT k FROM raw.far ORDER BY k", 8000, true, true},
      {"SELECT d, id FROM raw.far ORDER BY d, id", 6500, true},
      {"SELECT z, id FROM raw.far ORDER BY z, id", 10500, true},
      {"SELECT id AS a, id AS a, k FROM raw.far ORDER BY k, 1", 6000, true},
      {"SELECT id, k FROM raw.far WHERE k BETWEEN 100 AND 2900 ORDER BY k, id", 6000, true},
      {"SELECT id FROM raw.empty ORDER BY id", 6000, false},
      {"SELECT id, k FROM raw.far ORDER BY k, id", 100, false},    // near the top
      {"SELECT id, k FROM raw.far ORDER BY k, id", 20000, false},  // past the end
      {"SELECT id, k FROM raw.far ORDER BY k DESC, id", 6000, false},
      {"SELECT * FROM raw.far ORDER BY k, id", 6000, false},
      {"SELECT id, s FROM raw.far ORDER BY s, id", 6000, false},  // text
      {"SELECT id, k AS kk FROM raw.far ORDER BY kk, id", 6000, false},
      {"SELECT k AS id, id AS k FROM raw.far ORDER BY k, id", 6000, false},
      {"SELECT id, k FROM raw.far ORDER BY k + 0, id", 6000, false},
      {"SELECT id, k FROM raw.far WHERE random() < 2 ORDER BY k, id", 6000, false},
      {"SELECT id, k FROM models.far_view ORDER BY k, id", 6000, false},
      {"SELECT id, k, k FROM raw.far ORDER BY k, id", 6000, false},
      {"SELECT far.t, id FROM raw.far ORDER BY t, id", 6000, false},   // a field of a column far, or the column
      {"SELECT s.k, id FROM raw.fields ORDER BY k, id", 6000, false},  // the field k is shown, the column ordered
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.sql) + " @" + std::to_string(c.offset);
    auto p = page(c.sql, 1000, c.offset);
    ASSERT_TRUE(p) << what << ": " << studio::message(p.error());
    EXPECT_EQ(p->ranged, c.ranged) << what;
    std::vector<std::string> cells;
    for (std::size_t col = 1; col <= p->columns.size(); ++col)
      cells.push_back(fmt::format("CAST(#{} AS VARCHAR)", col));
    auto whole = conn->query(
        fmt::format("SELECT {} FROM ({}) AS q LIMIT 1001 OFFSET {}", fmt::join(cells, ", "), c.sql, c.offset));
    ASSERT_TRUE(whole) << what << ": " << whole.error().chain();
    auto total = conn->query(fmt::format("SELECT count(*) FROM ({}) AS q", c.sql));
    ASSERT_TRUE(total) << what;
    EXPECT_EQ(p->total_rows, static_cast<std::uint64_t>(total->int64(0, 0).value().value())) << what;
    const std::size_t shown = std::min<std::size_t>(whole->row_count(), 1000);
    ASSERT_EQ(p->rows.size(), shown) << what;
    for (std::size_t row = 0; row < shown; ++row) {
      for (std::size_t col = 0; col < (c.keys_only ? 1 : p->columns.size()); ++col) {
        ASSERT_EQ(p->rows[row][col], whole->text(row, col).value()) << what << " row " << row << " column " << col;
      }
    }
  }
  // A far page whose statement fails says what the plain page says, in the
  // same words, and the next page runs.
  for (const char* sql : {"SELECT id, CAST(bad AS INTEGER) AS v, k FROM raw.far ORDER BY k, id",
                          "SELECT id, k FROM raw.far WHERE CAST(bad AS INTEGER) = 1 ORDER BY k, id"}) {
    auto p = page(sql, 1000, 6000);
    ASSERT_FALSE(p) << sql;
    auto checked = studio::analyze_with(*conn, sql);
    ASSERT_TRUE(checked) << sql;
    auto whole = conn->query(fmt::format(
        "SELECT CAST(#1 AS VARCHAR), CAST(#2 AS VARCHAR){} FROM ({}) AS q LIMIT 1001 OFFSET 6000",
        std::string_view(sql).find(" AS v") == std::string_view::npos ? "" : ", CAST(#3 AS VARCHAR)", checked->sql));
    ASSERT_FALSE(whole) << sql;
    EXPECT_EQ(p.error(), studio::StudioError::from_duck(whole.error())) << sql << ": " << studio::message(p.error());
    auto next = page("SELECT id, k FROM raw.far ORDER BY k, id", 1000, 6000);
    ASSERT_TRUE(next) << studio::message(next.error());
    EXPECT_TRUE(next->ranged);
  }
}

// A far page from a range keeps the time limit, and the connection reads on
// after it; a far page that DuckDB reads as a top of its order is read so.
TEST_F(Page, AFarPageFromARangePastTheTimeLimitIsStopped) {
  run("CREATE TABLE raw.many AS SELECT range AS i FROM range(4000000)");
  auto slow =
      studio::run_query_page_with(*conn, "SELECT i FROM raw.many WHERE md5(repeat('x', 200 + i % 2)) <> '' ORDER BY i",
                                  {.limit = 10, .time_limit = std::chrono::milliseconds(1000)}, 2'000'000);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), studio::StudioError::Interrupted);
  struct Case {
    std::uint64_t offset;
    bool ranged;
  } cases[] = {{2'000'000, true}, {10'000, false}};
  for (const auto& c : cases) {
    auto next = page("SELECT i FROM raw.many ORDER BY i", 10, c.offset);
    ASSERT_TRUE(next) << studio::message(next.error());
    EXPECT_EQ(next->ranged, c.ranged) << c.offset;
    ASSERT_EQ(next->rows.size(), 10u) << c.offset;
    for (std::size_t row = 0; row < 10; ++row) EXPECT_EQ(next->rows[row][0], std::to_string(c.offset + row));
    EXPECT_EQ(next->total_rows, 4'000'000u);
  }
}

// Every far page is DuckDB's own page of the statement, cell by cell, at
// offsets before, at and after each place the order's first key changes and
// past the end: whatever the key's type and extremes, its ties and nulls,
// the session's settings, and the statement's shape.
TEST_F(Page, AFarPageIsDuckDbsOwnPageAroundEveryChangeOfTheFirstKey) {
  run("CREATE TABLE raw.tie AS SELECT range AS id, CASE WHEN range % 100 = 7 THEN NULL WHEN range % 10 <> 3 THEN 5 "
      "ELSE range - 20000 END AS k, range % 3 AS g FROM range(40000)");
  run("CREATE VIEW models.tie_view AS SELECT * FROM raw.tie");
  run("CREATE TABLE raw.ext AS SELECT range AS id, "
      "CASE WHEN range % 1000 = 0 THEN -9223372036854775808 WHEN range % 1000 = 1 THEN 9223372036854775807 "
      "WHEN range % 97 = 0 THEN NULL ELSE range // 3 - 2000 END AS b, "
      "CASE WHEN range % 1000 = 0 THEN CAST('-170141183460469231731687303715884105728' AS HUGEINT) "
      "WHEN range % 1000 = 1 THEN 170141183460469231731687303715884105727::HUGEINT "
      "ELSE (range // 3 - 2000)::HUGEINT * 1000000000000000000000000000000 END AS h, "
      "CASE WHEN range % 1000 = 0 THEN 0::UHUGEINT WHEN range % 1000 = 1 THEN "
      "340282366920938463463374607431768211455::UHUGEINT "
      "ELSE (range // 3)::UHUGEINT * 1000000000000000000000000000000 END AS u, "
      "CASE WHEN range % 1000 = 0 THEN DATE '-infinity' WHEN range % 1000 = 1 THEN DATE 'infinity' "
      "ELSE DATE '1990-01-01' + CAST(range // 4 AS INTEGER) END AS d, "
      "CASE WHEN range % 1000 = 0 THEN TIMESTAMP '-infinity' WHEN range % 1000 = 1 THEN TIMESTAMP 'infinity' "
      "ELSE TIMESTAMP '2024-01-01' + to_microseconds(range // 3) END AS ts, "
      "TIMESTAMPTZ '2024-03-31 00:00:00+00' + to_seconds(range // 2) AS tz, "
      "TIMESTAMPTZ '1850-01-01 00:00:00+00' + to_seconds(range // 2) AS old, "
      "CAST(CASE WHEN range % 500 = 0 THEN -128 WHEN range % 500 = 1 THEN 127 ELSE range // 100 - 60 END "
      "AS TINYINT) AS t8, CAST(range % 50 AS VARCHAR) AS s FROM range(12000)");
  run("CREATE TABLE raw.top AS SELECT range AS id, CASE WHEN range < 6000 THEN range - 10000 ELSE 100 END AS k "
      "FROM range(12000)");
  run("CREATE TABLE raw.ren AS SELECT range // 3 AS a, range / 6 + 0.25 AS k FROM range(12000)");
  run("CREATE MACRO twice(x) AS x * 2");
  struct Case {
    const char* setting;  // run before the case, undone after
    const char* sql;
    bool ranges;        // whether some of its pages start from a range
    bool exact = true;  // false: ties of the whole order, only the first column's cells are one answer
  } cases[] = {
      {"", "SELECT k, id FROM raw.tie ORDER BY k, id", true},
      {"", "SELECT k, k * 2 AS kk FROM raw.tie ORDER BY k", true},
      {"", "SELECT k, id FROM raw.tie ORDER BY k", true, false},
      {"", "SELECT k, id FROM raw.tie ORDER BY k NULLS FIRST, id DESC", true},
      {"", "SELECT id, \"K\" FROM raw.tie ORDER BY k, id", true},
      {"SET default_null_order = 'nulls_first'", "SELECT k, id FROM raw.tie ORDER BY k, id", true},
      {"SET default_null_order = 'nulls_last_on_asc_first_on_desc'", "SELECT k, id FROM raw.tie ORDER BY k, id", true},
      {"SET default_null_order = 'nulls_first_on_asc_last_on_desc'", "SELECT k, id FROM raw.tie ORDER BY k, id", true},
      {"SET default_order = 'DESCENDING'", "SELECT k, id FROM raw.tie ORDER BY k ASC, id ASC", true},
      {"SET default_order = 'DESCENDING'", "SELECT k, id FROM raw.tie ORDER BY k, id", false},
      {"SET default_order = 'DESCENDING'", "SELECT k, id FROM raw.top ORDER BY k ASC, id ASC", true},
      {"", "SELECT k, id FROM raw.top ORDER BY k, id", true},
      {"", "SELECT b, id FROM raw.ext ORDER BY b, id", true},
      {"", "SELECT b, id FROM raw.ext ORDER BY b NULLS FIRST, id", true},
      {"", "SELECT h, id FROM raw.ext ORDER BY h, id", true},
      {"", "SELECT u, id FROM raw.ext ORDER BY u, id", true},
      {"", "SELECT d, id FROM raw.ext ORDER BY d, id", true},
      {"", "SELECT ts, id FROM raw.ext ORDER BY ts, id", true},
      {"", "SELECT ts, id FROM raw.ext ORDER BY ts, id DESC", true},
      {"", "SELECT t8, id FROM raw.ext ORDER BY t8, id", true},
      {"SET TimeZone = 'Pacific/Kiritimati'", "SELECT tz, id FROM raw.ext ORDER BY tz, id", true},
      {"SET TimeZone = 'America/St_Johns'", "SELECT tz, id FROM raw.ext ORDER BY tz, id", true},
      {"SET TimeZone = 'America/New_York'", "SELECT old, id FROM raw.ext ORDER BY old, id", false},
      {"SET TimeZone = 'Asia/Kolkata'", "SELECT old, id FROM raw.ext ORDER BY old, id", false},
      {"", "SELECT old, id FROM raw.ext ORDER BY old, id", true},
      {"", "SELECT b, id * 2 AS twice_id, b + 0 AS b0, id FROM raw.ext ORDER BY b, id", true},
      {"", "SELECT b, id FROM raw.ext ORDER BY 1, 2", false},
      {"", "SELECT b, id FROM raw.ext ORDER BY b + 0, id", false},
      {"", "SELECT s, id FROM raw.ext ORDER BY s COLLATE nocase, id", false},
      {"", "SELECT DISTINCT b FROM raw.ext ORDER BY b", false},
      {"", "SELECT DISTINCT ON (b) b, id FROM raw.ext ORDER BY b, id", false},
      {"", "SELECT k, count(*) AS n FROM raw.tie GROUP BY k ORDER BY k", false},
      {"", "SELECT k, id, row_number() OVER (ORDER BY id) AS rn FROM raw.tie ORDER BY k, id", false},
      {"", "SELECT k, id FROM raw.tie QUALIFY count(*) OVER (PARTITION BY g) > 0 ORDER BY k, id", false},
      {"", "SELECT k, id FROM (SELECT * FROM raw.tie) AS t ORDER BY k, id", false},
      {"", "SELECT k, id FROM raw.tie WHERE id IN (SELECT id FROM raw.tie WHERE g <> 1) ORDER BY k, id", false},
      {"", "WITH c AS (SELECT * FROM raw.tie) SELECT k, id FROM c ORDER BY k, id", false},
      {"", "SELECT t.k, t.id FROM raw.tie AS t JOIN raw.ext AS e ON e.id = t.id ORDER BY t.k, t.id", false},
      {"", "SELECT k, id FROM models.tie_view ORDER BY k, id", false},
      {"", "SELECT k, id FROM raw.tie WHERE g = 0 UNION ALL SELECT k, id FROM raw.tie WHERE g = 1 ORDER BY k, id",
       false},
      {"", "SELECT k, id FROM raw.tie ORDER BY k, id LIMIT 30000", false},
      {"", "SELECT k, id FROM raw.tie WHERE now() > TIMESTAMPTZ '2000-01-01 00:00:00+00' ORDER BY k, id", false},
      {"", "SELECT k, id FROM raw.tie WHERE random() < 2 ORDER BY k, id", false},
      {"", "SELECT k, id FROM raw.tie WHERE twice(id) >= 0 ORDER BY k, id", false},
      {"", "SELECT k, id FROM raw.tie WHERE g <> 1 ORDER BY k, id", true},
      {"", "SELECT rowid, id FROM raw.tie ORDER BY rowid", true},
      {"", "SELECT k, id FROM raw.ren AS f(k, id) ORDER BY k, id", true},
  };
  constexpr std::uint32_t kLimit = 900;
  for (const auto& c : cases) {
    // A setting is undone by RESET, but TimeZone is set back to the value
    // it had: RESET would take it to the process's zone, not the UTC the
    // warehouse opens in.
    const std::string_view setting(c.setting);
    const std::string name(*c.setting ? setting.substr(4, setting.find(' ', 4) - 4) : std::string_view());
    std::string zone;
    if (name == "TimeZone") {
      auto had = conn->query("SELECT CAST(current_setting('TimeZone') AS VARCHAR)");
      ASSERT_TRUE(had && had->row_count() == 1);
      zone = had->text(0, 0).value().value_or("");
    }
    if (*c.setting) run(c.setting);
    auto keys = conn->query(fmt::format("SELECT CAST(#1 AS VARCHAR) FROM ({}) AS q", c.sql));
    ASSERT_TRUE(keys) << c.sql << ": " << keys.error().chain();
    const std::size_t total = keys->row_count();
    // The first changes far enough in, some of those after them, the last.
    std::vector<std::uint64_t> changes;
    for (std::size_t row = 4200; row < total; ++row) {
      if (keys->text(row, 0).value() != keys->text(row - 1, 0).value()) changes.push_back(row);
    }
    std::vector<std::uint64_t> offsets{total - 1, total, total + 5};
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (i < 4 || i % 499 == 0 || i + 4 >= changes.size()) {
        for (std::uint64_t o : {changes[i] - 1, changes[i], changes[i] + 1}) offsets.push_back(o);
      }
    }
    int ranged = 0;
    for (std::uint64_t offset : offsets) {
      const std::string what = fmt::format("{} {} @{}", c.setting, c.sql, offset);
      auto p = page(c.sql, kLimit, offset);
      ASSERT_TRUE(p) << what << ": " << studio::message(p.error());
      ranged += p->ranged;
      std::vector<std::string> cells;
      for (std::size_t col = 1; col <= p->columns.size(); ++col)
        cells.push_back(fmt::format("CAST(#{} AS VARCHAR)", col));
      auto whole = conn->query(
          fmt::format("SELECT {} FROM ({}) AS q LIMIT {} OFFSET {}", fmt::join(cells, ", "), c.sql, kLimit, offset));
      ASSERT_TRUE(whole) << what << ": " << whole.error().chain();
      ASSERT_EQ(p->rows.size(), whole->row_count()) << what;
      EXPECT_EQ(p->total_rows, total) << what;
      for (std::size_t row = 0; row < p->rows.size(); ++row) {
        for (std::size_t col = 0; col < (c.exact ? p->columns.size() : 1); ++col) {
          ASSERT_EQ(p->rows[row][col], whole->text(row, col).value())
              << what << " (ranged " << p->ranged << ") row " << row << " column " << col;
        }
      }
    }
    EXPECT_EQ(ranged > 0, c.ranges) << c.setting << " " << c.sql;
    if (name == "TimeZone")
      run(fmt::format("SET TimeZone = '{}'", zone));
    else if (*c.setting)
      run(fmt::format("RESET {}", name));
  }
}

// Each page runs the statement again. Grouped, joined, distinct and
// windowed rows come from DuckDB's threads in any order, and so do rows of
// equal sort keys: read page by page, every statement gives each of its rows
// once, as DuckDB gives them in one reading. A plain read of one table keeps
// the table's order.
TEST_F(Page, PagesReadOneAfterAnotherGiveEveryRowOnce) {
  run("CREATE TABLE raw.many AS SELECT range AS id, hash(range) % 6000 AS k, range % 97 AS v FROM range(1500000); "
      "CREATE TABLE raw.keys AS SELECT range AS k, 'n' || range AS name FROM range(6000); "
      "CREATE TABLE raw.tagged AS SELECT id, v, 0 AS rowid FROM raw.many; "
      "CREATE VIEW models.by_count AS SELECT k, count(*) AS n FROM raw.many GROUP BY k ORDER BY n");
  const char* statements[] = {
      "SELECT k, sum(v) AS s FROM raw.many GROUP BY k",
      "SELECT DISTINCT k FROM raw.many",
      "SELECT m.id FROM raw.many m JOIN raw.keys k USING (k) WHERE m.v = 3 AND m.id % 2 = 0",
      "SELECT id FROM raw.many WHERE v = 3 AND k IN (SELECT k FROM raw.keys WHERE k % 2 = 0)",
      "SELECT id, row_number() OVER (PARTITION BY k ORDER BY id) AS n FROM raw.many WHERE v = 3 AND id % 2 = 0",
      "SELECT id, v FROM raw.many WHERE v < 2 AND id % 4 = 0 ORDER BY v",
      // rowid names a column here, not the row id.
      "SELECT id, v AS rowid FROM raw.many WHERE v < 2 AND id % 4 = 0 ORDER BY v",
      "SELECT id, v FROM raw.tagged WHERE v < 2 AND id % 4 = 0 ORDER BY v",
      "SELECT k, count(*) AS n FROM raw.many GROUP BY k ORDER BY n",
      "SELECT id FROM raw.many WHERE v = 3 AND id % 2 = 0 ORDER BY ALL",
      // A view's own order, its ties many, also read through a subquery.
      "SELECT * FROM models.by_count",
      "SELECT * FROM (SELECT n, k FROM models.by_count) AS r",
  };
  constexpr std::uint32_t kLimit = 1000;
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    auto whole = conn->query(fmt::format("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM ({})", sql));
    ASSERT_TRUE(whole) << whole.error().chain();
    std::vector<std::string> want;
    for (std::size_t r = 0; r < whole->row_count(); ++r) {
      std::string row;
      for (std::size_t c = 0; c < whole->column_count(); ++c) row += whole->text(r, c).value().value_or("NULL") + "|";
      want.push_back(std::move(row));
    }
    ASSERT_GT(want.size(), kLimit * 4);
    std::vector<std::string> got;
    for (std::uint64_t offset = 0; offset < want.size(); offset += kLimit) {
      auto p = page(sql, kLimit, offset);
      ASSERT_TRUE(p) << studio::message(p.error());
      EXPECT_EQ(p->total_rows, want.size());
      for (const auto& cells : p->rows) {
        std::string row;
        for (const auto& cell : cells) row += cell.value_or("NULL") + "|";
        got.push_back(std::move(row));
      }
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == want) << got.size() << " rows read, " << want.size() << " rows";
  }
  // Its own order stays: the rows of a sort key, and those of the table, in order.
  auto sorted = page("SELECT k, count(*) AS n FROM raw.many GROUP BY k ORDER BY n DESC", 3, 0);
  ASSERT_TRUE(sorted) << studio::message(sorted.error());
  auto top = conn->query("SELECT CAST(max(n) AS VARCHAR) FROM (SELECT count(*) AS n FROM raw.many GROUP BY k)");
  ASSERT_TRUE(top);
  EXPECT_EQ(sorted->rows[0][1], top->text(0, 0).value());
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  struct Kept {
    const char* sql;
    std::uint64_t offset;
    Rows rows;
  } kept[] = {
      {"SELECT id FROM raw.many WHERE v = 5", 1000, {{"97005"}, {"97102"}, {"97199"}}},
      {"VALUES (2), (1), (3)", 0, {{"2"}, {"1"}, {"3"}}},
      {"SELECT * FROM unnest([3, 1, 2])", 0, {{"3"}, {"1"}, {"2"}}},
      {"SELECT range FROM range(10, 0, -1) WHERE range % 2 = 0", 1, {{"8"}, {"6"}, {"4"}}},
  };
  for (const auto& k : kept) {
    auto p = page(k.sql, 3, k.offset);
    ASSERT_TRUE(p) << studio::message(p.error());
    EXPECT_EQ(p->rows, k.rows) << k.sql;
  }
}

// Every kind of statement the check lets through reads page by page as
// DuckDB reads it whole, its order kept where it gives one: common table
// expressions, set operations, orders by position and by expression,
// QUALIFY, PIVOT and UNPIVOT, DISTINCT ON, a LIMIT of its own, the order
// of a subquery or common table expression, and that of a view read through
// them. The one order the pages are read in runs as it stands, without
// falling back on the statement itself.
TEST_F(Page, EveryKindOfStatementReadsPageByPageAsItReadsWhole) {
  run("CREATE TABLE raw.g AS SELECT range AS i, range % 3 AS a, range % 2 AS b FROM range(60); "
      "CREATE VIEW models.g_down AS SELECT * FROM raw.g ORDER BY i DESC");
  struct Case {
    const char* sql;
    bool in_order;  // its order is one, which the pages keep
  } cases[] = {
      {"WITH c AS (SELECT i % 5 AS g, i FROM raw.g) SELECT g, count(*) AS n FROM c GROUP BY g", false},
      {"WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 30) SELECT x FROM r", false},
      {"SELECT i FROM raw.n UNION SELECT i + 100 FROM raw.g", false},
      {"SELECT i FROM raw.g INTERSECT SELECT i FROM raw.n", false},
      {"SELECT i FROM raw.g EXCEPT SELECT i FROM raw.n ORDER BY 1 DESC", true},
      {"SELECT i % 7 AS m, i FROM raw.n ORDER BY i % 7 DESC", false},
      {"SELECT a, i FROM raw.g ORDER BY 1 DESC", false},
      {"SELECT a, i FROM raw.g ORDER BY -i", true},
      {"SELECT i, row_number() OVER (ORDER BY i) AS r FROM raw.g QUALIFY r % 2 = 0", false},
      {"SELECT * FROM (SELECT a, b, i FROM raw.g) PIVOT (sum(i) FOR b IN (0, 1))", false},
      {"SELECT * FROM (SELECT i, a, b FROM raw.g) UNPIVOT (v FOR c IN (a, b))", false},
      {"SELECT DISTINCT ON (a) a, i FROM raw.g ORDER BY a, i DESC", true},
      {"SELECT * FROM raw.g LIMIT 10 OFFSET 5", true},
      {"SELECT * FROM raw.g LIMIT 50%", true},
      {"SELECT a, i FROM raw.g ORDER BY a LIMIT 11", false},
      {"FROM raw.n SELECT i", true},
      {"SELECT * FROM models.weekly ORDER BY i % 4", false},
      {"SELECT {'a': i} AS s, [i, a] AS l FROM raw.g ORDER BY i % 2", false},
      {"SELECT a, b, count(*) AS n FROM raw.g GROUP BY ALL ORDER BY ALL DESC", true},
      {"SELECT name FROM raw.people ORDER BY email NULLS FIRST", true},
      {"SELECT i FROM raw.g ORDER BY rowid DESC", true},
      {"SELECT * EXCLUDE (a) FROM raw.g ORDER BY b", false},
      {"SELECT COLUMNS('^[ab]$') FROM raw.g ORDER BY 2", false},
      {"SELECT i FROM raw.g WHERE i IN (SELECT i FROM raw.n) ORDER BY i DESC", true},
      {"SELECT a, sum(i) AS s FROM raw.g GROUP BY a HAVING sum(i) > 0 ORDER BY s DESC", true},
      {"SELECT i FROM raw.g USING SAMPLE 100%", false},
      {"WITH top AS (SELECT i FROM raw.g ORDER BY i DESC LIMIT 9) SELECT * FROM top", true},
      {"SELECT a, i * 2 AS d FROM (SELECT a, i FROM raw.g ORDER BY i DESC LIMIT 9) WHERE a > 0", true},
      {"WITH c AS (SELECT a, i FROM raw.g ORDER BY -i) SELECT * FROM (SELECT i FROM c) LIMIT 12", true},
      {"SELECT * FROM (SELECT DISTINCT i % 20 AS m FROM raw.g ORDER BY m DESC)", true},
      {"WITH c AS (SELECT a, i FROM raw.g ORDER BY i DESC) SELECT a, count(*) AS n FROM c GROUP BY a", false},
      {"SELECT * FROM (SELECT a, i FROM models.g_down) AS r LIMIT 12", true},
      {"WITH r AS (SELECT * FROM models.g_down) SELECT i FROM r WHERE a > 0 LIMIT 9", true},
      {"SELECT i FROM (SELECT * FROM (SELECT i, b FROM models.g_down AS d WHERE d.b = 1)) LIMIT 8", true},
      {"SELECT a, count(*) AS n FROM (SELECT a FROM models.g_down) GROUP BY a", false},
      // A view whose columns the read renames, and a column named as one of the view's.
      {"SELECT * FROM models.g_down AS d(x, y, z) WHERE y = 1 LIMIT 10", true},
      {"SELECT * FROM (SELECT * FROM models.g_down AS d(x, y, z)) LIMIT 11", true},
      {"WITH r AS (SELECT x, b FROM models.g_down AS d(x)) SELECT * FROM r LIMIT 9", true},
      {"SELECT * FROM (SELECT -i AS i, a FROM models.g_down) LIMIT 8", true},
      {"SELECT * FROM (SELECT a, i FROM models.g_down LIMIT 20 OFFSET 3) LIMIT 12", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto whole = conn->query(fmt::format("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM ({})", c.sql));
    ASSERT_TRUE(whole) << whole.error().chain();
    std::vector<std::string> want;
    for (std::size_t r = 0; r < whole->row_count(); ++r) {
      std::string row;
      for (std::size_t col = 0; col < whole->column_count(); ++col) {
        row += whole->text(r, col).value().value_or("NULL") + "|";
      }
      want.push_back(std::move(row));
    }
    std::vector<std::string> got;
    for (std::uint64_t offset = 0; offset < want.size() + 7; offset += 7) {
      auto p = page(c.sql, 7, offset);
      ASSERT_TRUE(p) << studio::message(p.error());
      EXPECT_EQ(p->total_rows, want.size());
      for (const auto& cells : p->rows) {
        std::string row;
        for (const auto& cell : cells) row += cell.value_or("NULL") + "|";
        got.push_back(std::move(row));
      }
    }
    if (!c.in_order) {
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
    }
    EXPECT_EQ(got, want);
    auto analysis = studio::analyze_for_count(*conn, c.sql);
    ASSERT_TRUE(analysis) << studio::message(analysis.error());
    auto columns = conn->query(fmt::format("DESCRIBE SELECT * FROM ({}) AS q", analysis->sql));
    ASSERT_TRUE(columns) << columns.error().chain();
    auto ordered = studio::in_one_order(*conn, *analysis, columns->row_count());
    ASSERT_TRUE(ordered) << studio::message(ordered.error());
    auto ran = conn->query(*ordered);
    EXPECT_TRUE(ran) << *ordered << ": " << (ran ? "" : ran.error().chain());
  }
}

// A far page read while another connection writes rows both below its bound
// and into the page itself is the page of one moment of the table: the rows
// counted below the bound and the rows shown are read together.
TEST_F(Page, AFarPageReadWhileRowsAreWrittenIsThePageOfOneMoment) {
  run("CREATE TABLE raw.grow AS SELECT range * 1000 AS k FROM range(12000)");
  // Each write adds -c below every bound and 1000 * kInside + c inside the
  // page, in one transaction.
  constexpr std::int64_t kInside = 8600;
  constexpr std::int64_t kWrites = 150;
  auto writer_conn = conn->clone();
  ASSERT_TRUE(writer_conn) << writer_conn.error().chain();
  std::atomic<std::int64_t> written{0};
  std::atomic<bool> finished{false};
  std::jthread writer([&] {
    for (std::int64_t c = 1; c <= kWrites; ++c) {
      auto r = writer_conn->query(fmt::format("INSERT INTO raw.grow VALUES ({}), ({})", -c, 1000 * kInside + c));
      if (!r) break;
      written = c;
    }
    finished = true;
  });
  constexpr std::uint64_t kOffset = 8000;
  constexpr std::uint32_t kLimit = 1000;
  int ranged = 0;
  int pages = 0;
  for (bool done = false; !done; ++pages) {
    done = finished.load();
    auto p = page("SELECT k FROM raw.grow ORDER BY k", kLimit, kOffset);
    ASSERT_TRUE(p) << studio::message(p.error());
    ranged += p->ranged;
    ASSERT_EQ(p->rows.size(), kLimit);
    std::int64_t m = 0;
    for (const auto& row : p->rows) {
      const std::int64_t k = std::stoll(row[0].value());
      if (k > 1000 * kInside && k < 1000 * (kInside + 1)) ++m;
    }
    for (std::size_t row = 0; row < p->rows.size(); ++row) {
      const std::int64_t j = static_cast<std::int64_t>(kOffset + row) - m;
      const std::int64_t want = j <= kInside       ? 1000 * j
                                : j <= kInside + m ? 1000 * kInside + (j - kInside)
                                                   : 1000 * (j - m);
      ASSERT_EQ(p->rows[row][0].value(), std::to_string(want))
          << "page " << pages << " with " << m << " rows written, row " << row;
    }
  }
  writer.join();
  EXPECT_EQ(written.load(), kWrites);
  EXPECT_GT(ranged, 0);
}
