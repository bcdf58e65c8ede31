// The check of one SELECT that Studio, saved models and data-quality checks
// run: what passes, how it is rewritten, and every refusal with its sentence.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/studio/analyze.hpp"
#include "engine/studio/error.hpp"
#include "engine/studio/table_ref.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace {

namespace studio = tarvo_engine::studio;
using studio::TableRef;

class Analyze : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = tarvo_ingest::duckdb::open_in_memory();
    ASSERT_TRUE(c) << c.error().chain();
    conn.emplace(std::move(*c));
    ASSERT_TRUE(
        conn->query("CREATE SCHEMA raw; CREATE SCHEMA models; CREATE SCHEMA other; CREATE SCHEMA identity; "
                    "CREATE TABLE raw.orders (id INTEGER); CREATE TABLE models.orders (id INTEGER); "
                    "CREATE TABLE models.weekly (id INTEGER); CREATE TABLE other.t (id INTEGER); "
                    "CREATE TABLE identity.customer_list (vuid VARCHAR); CREATE TABLE raw.\"my\"\"t\" (id INTEGER)"));
  }
  std::optional<duck::Connection> conn;
};

TEST(TableRefs, QuoteEachPartAndOrderByBytes) {
  EXPECT_EQ(TableRef::make("raw", "my\"t").qualified(), "\"raw\".\"my\"\"t\"");
  EXPECT_EQ(TableRef::make("models", "weekly").qualified(), "\"models\".\"weekly\"");
  EXPECT_LT(TableRef::make("models", "Z"), TableRef::make("models", "a"));
  EXPECT_LT(TableRef::make("models", "z"), TableRef::make("raw", "a"));
  EXPECT_NE(TableRef::make("Raw", "a"), TableRef::make("raw", "a"));
}

TEST_F(Analyze, QualifiesEveryTableAndListsWhatItReads) {
  struct Case {
    const char* sql;
    std::vector<TableRef> tables;
    const char* in_sql;  // a text the rendered statement must hold
  } cases[] = {
      {"SELECT * FROM orders;;  ", {{"raw", "orders"}}, "raw.orders"},
      {"SELECT * FROM weekly", {{"models", "weekly"}}, "models.weekly"},
      {"SELECT o.id FROM models.orders o JOIN raw.orders r USING (id)",
       {{"models", "orders"}, {"raw", "orders"}},
       "models.orders"},
      {"WITH Orders AS (SELECT 1 AS x) SELECT * FROM orders", {}, "Orders"},
      {"WITH ÄPFEL AS (SELECT 1 AS x) SELECT * FROM äpfel", {}, "pfel"},
      {"SELECT * FROM identity.customer_list", {{"identity", "customer_list"}}, "customer_list"},
      {"SELECT 1 -- a note\n", {}, "SELECT 1"},
  };
  for (const auto& c : cases) {
    auto a = studio::analyze_with(*conn, c.sql);
    ASSERT_TRUE(a) << c.sql << ": " << studio::message(a.error());
    EXPECT_EQ(a->tables, c.tables) << c.sql;
    EXPECT_NE(a->sql.find(c.in_sql), std::string::npos) << c.sql << " -> " << a->sql;
    EXPECT_FALSE(a->sql.ends_with(";")) << a->sql;
    EXPECT_EQ(a->sql.find("note"), std::string::npos) << a->sql;
  }
}

TEST_F(Analyze, RefusesWithTheSentenceAndTheBadRequestKind) {
  const std::string outside =
      "Read warehouse tables by name; functions that run SQL text, name tables in text or read files are not "
      "allowed.";
  struct Case {
    const char* sql;
    std::string refusal;
  } cases[] = {
      {"", "Write a SELECT statement first."},
      {" ;; ; ", "Write a SELECT statement first."},
      {"SELECT 1; SELECT 2", "Run one SELECT statement at a time."},
      {"-- only a comment", "Run one SELECT statement at a time."},
      {"DELETE FROM raw.orders", "Only SELECT statements are allowed."},
      {"CREATE TABLE raw.x AS SELECT 1", "Only SELECT statements are allowed."},
      {"PRAGMA version", "Only SELECT statements are allowed."},
      {"SELECT * FROM nowhere", "Table nowhere does not exist. Studio reads the raw and models tables."},
      {"SELECT * FROM other.t", "Table other.t does not exist. Studio reads the raw and models tables."},
      {"SELECT * FROM RAW.orders", "Table RAW.orders does not exist. Studio reads the raw and models tables."},
      {"SELECT * FROM customer_list", "Table customer_list does not exist. Studio reads the raw and models tables."},
      {"SELECT * FROM memory.raw.orders", "Only the raw and models tables can be read (memory.raw.orders)."},
      {"SELECT * FROM attribution_credits('m1', 'purchase')",
       "attribution_credits runs in a query; a saved model cannot use it."},
      // Table functions reach tables the statement does not name, or files.
      {"SELECT * FROM query('SELECT * FROM other.t')", outside},
      {"SELECT * FROM query_table('other.t')", outside},
      {"SELECT * FROM raw.orders WHERE id IN (SELECT * FROM query('SELECT 1'))", outside},
      {"SELECT * FROM read_text('/etc/passwd')", outside},
      {"SELECT * FROM read_csv('/etc/passwd')", outside},
      {"SELECT * FROM read_json_auto('x.json')", outside},
      {"SELECT (SELECT count(*) FROM glob('*'))", outside},
      {"SELECT * FROM '/tmp/x.parquet'", outside},
  };
  for (const auto& c : cases) {
    auto a = studio::analyze_with(*conn, c.sql);
    ASSERT_FALSE(a) << c.sql;
    EXPECT_EQ(studio::message(a.error()), c.refusal) << c.sql;
    EXPECT_EQ(a.error().kind(), studio::StudioError::Kind::Invalid) << c.sql;
  }
}

TEST_F(Analyze, AMisspeltKeywordShowsTheParsersOwnMessage) {
  auto a = studio::analyze_with(*conn, "SELEC 1");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), studio::StudioError::Kind::Invalid);
  EXPECT_NE(studio::message(a.error()).find("syntax error"), std::string::npos) << studio::message(a.error());
}

TEST(StudioErrors, KindsTextsAndTheWarehousesErrors) {
  EXPECT_EQ(studio::message(studio::StudioError::Interrupted),
            "The query took longer than 30 seconds and was stopped.");
  EXPECT_EQ(studio::StudioError::from_duck(errs::Error("INTERRUPT Error: Interrupted!")),
            studio::StudioError::Interrupted);
  auto binder = studio::StudioError::from_duck(errs::Error("Binder Error: column x not found"));
  EXPECT_EQ(binder.kind(), studio::StudioError::Kind::Invalid);
  EXPECT_EQ(binder.text(), "Binder Error: column x not found");
  auto engine = studio::StudioError::engine(errs::Error("disk full").caused_by(errs::Error("no space")));
  EXPECT_EQ(engine.kind(), studio::StudioError::Kind::Engine);
  EXPECT_EQ(engine.text(), "The engine failed: disk full: no space");
  ASSERT_NE(engine.cause(), nullptr);
  EXPECT_EQ(binder.cause(), nullptr);
}

}  // namespace
