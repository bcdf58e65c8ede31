// Raw tables following their schema: creation, added columns and STRUCT
// fields, and the refusal of a changed type.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/table_growth.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/schema/table_schema.hpp"

namespace tid = tarvo_ingest::duckdb;

namespace {

tarvo_ingest::schema::TableSchema schema_of(const std::string& text) {
  auto s = tarvo_ingest::schema::read_table_schema(text);
  EXPECT_TRUE(s) << s.error().chain();
  return *s;
}

duck::Connection memory() {
  auto c = tid::open_in_memory();
  EXPECT_TRUE(c) << c.error().chain();
  return std::move(*c);
}

void run(duck::Connection& conn, const std::string& sql) {
  auto r = conn.query(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().chain();
}

// "name TYPE" per stored column of raw."t", in table order.
std::vector<std::string> stored(duck::Connection& conn) {
  auto r = conn.query(
      "SELECT column_name || ' ' || data_type FROM duckdb_columns() WHERE schema_name = 'raw' AND table_name = 't' "
      "ORDER BY column_index");
  EXPECT_TRUE(r) << r.error().chain();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < r->row_count(); ++i) out.push_back(r->text(i, 0).value().value_or(""));
  return out;
}

constexpr const char* kStruct =
    R"({"name": "s", "type": "RECORD", "fields": [{"name": "a", "type": "INTEGER"}, {"name": "b", "type": "STRING"}]})";

}  // namespace

TEST(EnsureTable, CreatesAndGrowsTables) {
  struct Case {
    const char* label;
    std::string before;  // the schema the table was made with; empty: no table yet
    std::string now;
    std::vector<std::string> columns;  // afterwards
  } cases[] = {
      {"a new table gets the schema's columns",
       "",
       R"([{"name": "id", "type": "INTEGER"}, {"name": "tags", "type": "STRING", "mode": "REPEATED"}, )" +
           std::string(kStruct) + "]",
       {"id BIGINT", "tags VARCHAR[]", "s STRUCT(a BIGINT, b VARCHAR)"}},
      {"a new column goes at the end",
       R"([{"name": "id", "type": "INTEGER"}])",
       R"([{"name": "n", "type": "NUMERIC"}, {"name": "id", "type": "INTEGER"}])",
       {"id BIGINT", "n DECIMAL(38,9)"}},
      {"a column in another letter case is the same column",
       R"([{"name": "Id", "type": "INTEGER"}])",
       R"([{"name": "id", "type": "INTEGER"}])",
       {"Id BIGINT"}},
      {"a column the schema dropped stays",
       R"([{"name": "id", "type": "INTEGER"}, {"name": "old", "type": "DATE"}])",
       R"([{"name": "id", "type": "INTEGER"}])",
       {"id BIGINT", "old DATE"}},
      {"a STRUCT gains a field",
       "[" + std::string(kStruct) + "]",
       R"([{"name": "s", "type": "RECORD", "fields": [{"name": "a", "type": "INTEGER"}, {"name": "b", "type": "STRING"},
           {"name": "c d", "type": "RECORD", "fields": [{"name": "x", "type": "TIMESTAMP", "mode": "REPEATED"}]}]}])",
       {R"(s STRUCT(a BIGINT, b VARCHAR, "c d" STRUCT(x TIMESTAMP[])))"}},
      // The ALTER must spell the column and its fields as the table does:
      // DuckDB 1.5.5 loses the database when a path differs in letter case.
      {"fields in another letter case grow by the table's names",
       R"([{"name": "S", "type": "RECORD", "fields": [{"name": "Inner", "type": "RECORD",
           "fields": [{"name": "A", "type": "INTEGER"}]}]}])",
       R"([{"name": "s", "type": "RECORD", "fields": [{"name": "inner", "type": "RECORD",
           "fields": [{"name": "a", "type": "INTEGER"}, {"name": "b", "type": "BOOLEAN"}]}, {"name": "z", "type": "JSON"}]}])",
       {"S STRUCT(\"Inner\" STRUCT(A BIGINT, b BOOLEAN), z JSON)"}},
  };
  for (const auto& c : cases) {
    auto conn = memory();
    if (!c.before.empty()) {
      ASSERT_TRUE(tid::ensure_table(conn, "t", schema_of(c.before))) << c.label;
      run(conn, "INSERT INTO raw.t DEFAULT VALUES");
    }
    auto r = tid::ensure_table(conn, "t", schema_of(c.now));
    ASSERT_TRUE(r) << c.label << ": " << r.error().chain();
    EXPECT_EQ(stored(conn), c.columns) << c.label;
    // Growing again changes nothing.
    auto again = tid::column_changes_in(conn, tid::Place{}, "t", schema_of(c.now));
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_TRUE(again->to_add.empty() && again->changed.empty() && again->fields_to_add.empty()) << c.label;
    auto shape = conn.query("SELECT count(*) FROM duckdb_tables() WHERE temporary AND table_name = '_shape_t'");
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->int64(0, 0).value(), 0) << c.label;
  }
}

// The warehouse finds a table by its name in any letter case: a stream's
// table named again in other letters ("Orders" for "orders") grows the table
// there is; its columns looked new and every load failed adding one.
TEST(EnsureTable, ATableNamedInOtherLettersIsTheSameTable) {
  auto conn = memory();
  ASSERT_TRUE(tid::ensure_table(conn, "t", schema_of(R"([{"name": "id", "type": "INTEGER"}])")));
  run(conn, "INSERT INTO raw.t (id) VALUES (1)");
  auto r = tid::ensure_table(conn, "T",
                             schema_of(R"([{"name": "id", "type": "INTEGER"}, {"name": "n", "type": "STRING"}])"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(stored(conn), (std::vector<std::string>{"id BIGINT", "n VARCHAR"}));
  auto changed = tid::column_changes_in(conn, tid::Place{}, "T", schema_of(R"([{"name": "id", "type": "STRING"}])"));
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ(changed->changed.size(), 1u) << "its types are the table's";

  // Other letters than ASCII's name another table, as the warehouse's catalog
  // folds ASCII letters alone: each grows apart, by the other's column too.
  const auto id_and = [](const char* column) {
    return schema_of(
        fmt::format(R"([{{"name": "id", "type": "INTEGER"}}, {{"name": "{}", "type": "STRING"}}])", column));
  };
  const auto all = schema_of(
      R"([{"name": "id", "type": "INTEGER"}, {"name": "name", "type": "STRING"}, {"name": "note", "type": "STRING"}])");
  ASSERT_TRUE(tid::ensure_table(conn, "\xc3\xa4pfel", id_and("name")));
  ASSERT_TRUE(tid::ensure_table(conn, "\xc3\x84pfel", id_and("note")));
  for (const char* name : {"\xc3\xa4pfel", "\xc3\x84pfel"}) {
    auto grown = tid::ensure_table(conn, name, all);
    ASSERT_TRUE(grown) << grown.error().chain();
  }
  auto both = conn.query(
      "SELECT table_name || ':' || string_agg(column_name, ',' ORDER BY column_index) FROM duckdb_columns() WHERE "
      "schema_name = 'raw' AND table_name <> 't' GROUP BY table_name ORDER BY 1");
  ASSERT_TRUE(both) << both.error().chain();
  ASSERT_EQ(both->row_count(), 2u);
  EXPECT_EQ(both->text(0, 0).value().value_or(""), "\xc3\x84pfel:id,note,name");
  EXPECT_EQ(both->text(1, 0).value().value_or(""), "\xc3\xa4pfel:id,name,note");
}

TEST(EnsureTable, RefusesChangedTypesAndAddsNothing) {
  struct Case {
    std::string before;
    std::string now;
    const char* message;
  } cases[] = {
      {R"([{"name": "n", "type": "INTEGER"}])", R"([{"name": "x", "type": "DATE"}, {"name": "n", "type": "STRING"}])",
       "table t has column n as BIGINT, but the connector now loads it as VARCHAR; columns keep their type, so this "
       "stream cannot load until the table is changed by hand"},
      {"[" + std::string(kStruct) + "]",
       R"([{"name": "x", "type": "DATE"}, {"name": "s", "type": "RECORD", "fields": [{"name": "a", "type": "INTEGER"}]}])",
       "table t has column s as STRUCT(a BIGINT, b VARCHAR), but the connector now loads it as STRUCT(a BIGINT); "
       "columns keep their type, so this stream cannot load until the table is changed by hand"},
      {R"([{"name": "r", "type": "RECORD", "mode": "REPEATED", "fields": [{"name": "a", "type": "INTEGER"}]}])",
       R"([{"name": "x", "type": "DATE"}, {"name": "r", "type": "RECORD", "mode": "REPEATED",
           "fields": [{"name": "a", "type": "INTEGER"}, {"name": "b", "type": "INTEGER"}]}])",
       "table t has column r as STRUCT(a BIGINT)[], but the connector now loads it as STRUCT(a BIGINT, b BIGINT)[]; "
       "columns keep their type, so this stream cannot load until the table is changed by hand"},
      {"[" + std::string(kStruct) + "]",
       R"([{"name": "x", "type": "DATE"}, {"name": "s", "type": "RECORD", "fields": [{"name": "a", "type": "STRING"},
           {"name": "b", "type": "STRING"}, {"name": "c", "type": "STRING"}]}])",
       "table t has column s as STRUCT(a BIGINT, b VARCHAR), but the connector now loads it as STRUCT(a VARCHAR, b "
       "VARCHAR, c VARCHAR); columns keep their type, so this stream cannot load until the table is changed by hand"},
      {R"([{"name": "n", "type": "INTEGER", "mode": "REPEATED"}])", R"([{"name": "n", "type": "INTEGER"}])",
       "table t has column n as BIGINT[], but the connector now loads it as BIGINT; columns keep their type, so this "
       "stream cannot load until the table is changed by hand"},
  };
  for (const auto& c : cases) {
    auto conn = memory();
    ASSERT_TRUE(tid::ensure_table(conn, "t", schema_of(c.before)));
    const auto before = stored(conn);
    auto r = tid::ensure_table(conn, "t", schema_of(c.now));
    ASSERT_FALSE(r) << c.now;
    EXPECT_EQ(r.error().chain(), c.message);
    EXPECT_EQ(stored(conn), before) << c.now;
  }
}

TEST(EnsureTable, ReportsWhatItFoundAndKeepsEarlierRows) {
  auto conn = memory();
  ASSERT_TRUE(tid::ensure_table(conn, "t", schema_of("[" + std::string(kStruct) + "]")));
  run(conn, "INSERT INTO raw.t VALUES ({'a': 1, 'b': 'x'})");
  const auto grown = schema_of(
      R"([{"name": "s", "type": "RECORD", "fields": [{"name": "a", "type": "INTEGER"}, {"name": "b", "type": "STRING"},
          {"name": "c", "type": "INTEGER", "mode": "REPEATED"}]}, {"name": "n", "type": "FLOAT"}])");
  auto changes = tid::column_changes_in(conn, tid::Place{}, "t", grown);
  ASSERT_TRUE(changes) << changes.error().chain();
  ASSERT_EQ(changes->to_add.size(), 1u);
  EXPECT_EQ(changes->to_add[0].name, "n");
  EXPECT_TRUE(changes->changed.empty());
  EXPECT_EQ(changes->fields_to_add, (std::vector<tid::FieldToAdd>{{.path = {"s", "c"}, .type = "BIGINT[]"}}));
  // Nothing changed yet: finding the changes only used the shape table.
  EXPECT_EQ(stored(conn), (std::vector<std::string>{"s STRUCT(a BIGINT, b VARCHAR)"}));

  ASSERT_TRUE(tid::ensure_table(conn, "t", grown));
  auto r = conn.query("SELECT CAST(s AS VARCHAR), CAST(n AS VARCHAR) FROM raw.t");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->text(0, 0).value(), "{'a': 1, 'b': x, 'c': NULL}");
  EXPECT_EQ(r->text(0, 1).value(), std::nullopt);
}

TEST(EnsureTable, NamesTheStepThatFailed) {
  struct Case {
    std::string before;
    std::string now;
    const char* context;
  } cases[] = {
      {R"([{"name": "id", "type": "INTEGER"}])",
       R"([{"name": "id", "type": "INTEGER"}, {"name": "x", "type": "DATE"}])", "adding column x to t"},
      {"[" + std::string(kStruct) + "]",
       R"([{"name": "s", "type": "RECORD", "fields": [{"name": "a", "type": "INTEGER"}, {"name": "b", "type": "STRING"},
           {"name": "c", "type": "DATE"}]}])",
       "adding field s.c to t"},
  };
  for (const auto& c : cases) {
    auto conn = memory();
    ASSERT_TRUE(tid::ensure_table(conn, "t", schema_of(c.before)));
    // An open transaction that altered the table makes any other ALTER of
    // it conflict.
    auto other = conn.clone();
    ASSERT_TRUE(other);
    run(conn, "BEGIN TRANSACTION");
    run(conn, "ALTER TABLE raw.t ADD COLUMN held INTEGER");
    auto r = tid::ensure_table(*other, "t", schema_of(c.now));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.context) << r.error().chain();
    run(conn, "ROLLBACK");
  }
}
