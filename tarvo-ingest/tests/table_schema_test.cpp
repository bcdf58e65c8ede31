#include "ingest/schema/table_schema.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ts = tarvo_ingest::schema;
using Kind = ts::ColumnType::Kind;

namespace {

ts::TableSchema read_ok(const std::string& text) {
  auto t = ts::read_table_schema(text);
  EXPECT_TRUE(t) << text << " -> " << (t ? "" : t.error().chain());
  return t ? *t : ts::TableSchema{};
}

std::string one(const std::string& type, const std::string& extra = "") {
  return R"([{"name": "c", "type": ")" + type + "\"" + extra + "}]";
}

}  // namespace

TEST(TableSchema, TypeSpellingsMapToColumnTypesAndDuckdbTexts) {
  struct Case {
    const char* spelling;
    Kind kind;
    const char* duckdb;
    const char* json_as_text;
  } cases[] = {
      {"STRING", Kind::String, "VARCHAR", "VARCHAR"},
      {"INTEGER", Kind::Integer, "BIGINT", "BIGINT"},
      {"INT64", Kind::Integer, "BIGINT", "BIGINT"},
      {"FLOAT", Kind::Float, "DOUBLE", "DOUBLE"},
      {"FLOAT64", Kind::Float, "DOUBLE", "DOUBLE"},
      {"NUMERIC", Kind::Numeric, "DECIMAL(38, 9)", "DECIMAL(38, 9)"},
      {"BIGNUMERIC", Kind::Numeric, "DECIMAL(38, 9)", "DECIMAL(38, 9)"},
      {"BOOLEAN", Kind::Boolean, "BOOLEAN", "BOOLEAN"},
      {"BOOL", Kind::Boolean, "BOOLEAN", "BOOLEAN"},
      {"TIMESTAMP", Kind::Timestamp, "TIMESTAMP", "TIMESTAMP"},
      {"DATETIME", Kind::Timestamp, "TIMESTAMP", "TIMESTAMP"},
      {"DATE", Kind::Date, "DATE", "DATE"},
      {"JSON", Kind::Json, "JSON", "VARCHAR"},
  };
  for (const auto& c : cases) {
    auto t = read_ok(one(c.spelling));
    ASSERT_EQ(t.columns.size(), 1u) << c.spelling;
    EXPECT_EQ(t.columns[0].kind.kind, c.kind) << c.spelling;
    EXPECT_EQ(t.columns[0].duckdb(), c.duckdb) << c.spelling;
    EXPECT_EQ(t.columns[0].duckdb_as(true), c.json_as_text) << c.spelling;
  }
}

TEST(TableSchema, RefusesUnusableColumnsWithTheirChain) {
  struct Case {
    std::string text;
    const char* chain;
  } cases[] = {
      {one("string"), "column c: unsupported column type string"},
      {one(" STRING"), "column c: unsupported column type  STRING"},
      {one("VARCHAR"), "column c: unsupported column type VARCHAR"},
      {one("RECORD", R"(, "fields": [])"), "column c: a RECORD needs fields"},
      {one("STRUCT"), "column c: a RECORD needs fields"},
      {R"([{"name": "outer", "type": "RECORD", "fields": [
            {"name": "inner", "type": "RECORD", "fields": [{"name": "leaf", "type": "TEXT"}]}]}])",
       "column outer: column inner: column leaf: unsupported column type TEXT"},
      // The first failing column ends the read.
      {R"([{"name": "a", "type": "X"}, {"name": "b", "type": "Y"}])", "column a: unsupported column type X"},
  };
  for (const auto& c : cases) {
    auto t = ts::read_table_schema(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().chain(), c.chain);
  }
}

TEST(TableSchema, RefusesTextsThatAreNotFieldLists) {
  struct Case {
    const char* text;
    const char* cause;  // the JSON reader's message under "reading a schema file"
  } cases[] = {
      {R"([{"type": "STRING"}])", "missing field `name`"},
      {R"([{"name": "a"}])", "missing field `type`"},
      {R"([{"name": "a", "type": "STRING", "name": "b"}])", "duplicate field `name`"},
      {R"([["a"]])", "invalid length 1, expected struct Field with 4 elements"},
      {R"(["a"])", "invalid type: string \"a\", expected struct Field"},
      {R"([null])", "invalid type: null, expected struct Field"},
      {R"({"name": "a"})", "invalid type: map, expected a sequence"},
      {R"([{"name": "a", "type": "STRING"})", "EOF while parsing a list"},
  };
  for (const auto& c : cases) {
    auto t = ts::read_table_schema(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), "reading a schema file") << c.text;
    ASSERT_EQ(t.error().causes().size(), 1u) << c.text;
    EXPECT_TRUE(t.error().causes()[0].starts_with(c.cause)) << c.text << " -> " << t.error().causes()[0];
  }
}

TEST(TableSchema, ReadsModesArrayFormsAndIgnoresOtherKeys) {
  auto t = read_ok(R"([
    {"name": "r", "type": "STRING", "mode": "REPEATED", "description": "d"},
    {"name": "q", "type": "STRING", "mode": "REQUIRED"},
    {"name": "n", "type": "STRING", "mode": "NULLABLE"},
    {"name": "e", "type": "STRING", "mode": ""},
    {"name": "x", "type": "STRING", "mode": "repeated"},
    {"name": "none", "type": "STRING"},
    {"name": "s", "type": "STRING", "fields": [{"name": "ignored", "type": "BAD"}]},
    ["arr", "INTEGER"],
    ["arr2", "RECORD", "REPEATED", [["k", "DATE"]]]
  ])");
  ASSERT_EQ(t.columns.size(), 9u);
  const bool repeated[] = {true, false, false, false, false, false, false, false, true};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(t.columns[i].repeated, repeated[i]) << t.columns[i].name;
  EXPECT_TRUE(t.columns[6].kind.fields.empty());
  EXPECT_EQ(t.columns[7].kind.kind, Kind::Integer);
  EXPECT_EQ(t.columns[8].duckdb(), R"(STRUCT("k" DATE)[])");
}

TEST(TableSchema, RecordTextsReachEveryDepth) {
  auto t = read_ok(R"([
    {"name": "id", "type": "INTEGER"},
    {"name": "My \"Col\"", "type": "RECORD", "mode": "REPEATED", "fields": [
      {"name": "payload", "type": "JSON"},
      {"name": "tags", "type": "STRING", "mode": "REPEATED"},
      {"name": "deep", "type": "RECORD", "fields": [{"name": "at", "type": "TIMESTAMP"}]}
    ]}
  ])");
  const auto& rec = t.columns[1];
  EXPECT_EQ(rec.duckdb(), R"(STRUCT("payload" JSON, "tags" VARCHAR[], "deep" STRUCT("at" TIMESTAMP))[])");
  EXPECT_EQ(rec.duckdb_as(true), R"(STRUCT("payload" VARCHAR, "tags" VARCHAR[], "deep" STRUCT("at" TIMESTAMP))[])");
  EXPECT_EQ(rec.json_structure(), R"([{"payload": "JSON", "tags": ["VARCHAR"], "deep": {"at": "TIMESTAMP"}}])");
  EXPECT_EQ(t.columns[0].json_structure(), R"("BIGINT")");
  EXPECT_EQ(t.columns_sql_as(false),
            R"("id" BIGINT, "My ""Col""" STRUCT("payload" JSON, "tags" VARCHAR[], "deep" STRUCT("at" TIMESTAMP))[])");
}

TEST(TableSchema, JsonStructureEscapesNamesAsJson) {
  auto t = read_ok(R"([{"name": "r", "type": "RECORD", "fields": [{"name": "a\"b\\c", "type": "JSON"}]}])");
  EXPECT_EQ(t.columns[0].json_structure(), R"({"a\"b\\c": "JSON"})");
}

TEST(TableSchema, ColumnListsAndEmptyRelation) {
  auto t = read_ok(R"([{"name": "id", "type": "STRING"}, {"name": "Raw Data", "type": "JSON"}])");
  EXPECT_EQ(t.columns_sql_as(false), R"("id" VARCHAR, "Raw Data" JSON)");
  EXPECT_EQ(t.columns_sql_as(true), R"("id" VARCHAR, "Raw Data" VARCHAR)");
  EXPECT_EQ(t.empty_sql(), R"((SELECT CAST(NULL AS VARCHAR) AS "id", CAST(NULL AS JSON) AS "Raw Data" WHERE false))");
  EXPECT_EQ(read_ok("[]").columns_sql_as(false), "");
}

TEST(TableSchema, LoadTimeColumn) {
  struct Case {
    const char* text;
    std::optional<std::string> answer;
  } cases[] = {
      {R"([{"name": "insert_time", "type": "TIMESTAMP"}, {"name": "extracted_at", "type": "TIMESTAMP"}])",
       "extracted_at"},
      {R"([{"name": "extracted_at", "type": "STRING"}, {"name": "insert_time", "type": "TIMESTAMP"}])", "insert_time"},
      {R"([{"name": "extracted_at", "type": "TIMESTAMP", "mode": "REPEATED"}])", std::nullopt},
      // Only the first column of a name counts.
      {R"([{"name": "extracted_at", "type": "DATE"}, {"name": "extracted_at", "type": "TIMESTAMP"}])", std::nullopt},
      {R"([{"name": "Extracted_At", "type": "TIMESTAMP"}, {"name": "id", "type": "STRING"}])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.text).load_time_column(), c.answer) << c.text;
}

TEST(TableSchema, ColumnLookupIsExactAndFirstWins) {
  auto t =
      read_ok(R"([{"name": "a", "type": "STRING"}, {"name": "a", "type": "DATE"}, {"name": "B", "type": "BOOL"}])");
  ASSERT_NE(t.column("a"), nullptr);
  EXPECT_EQ(t.column("a")->kind.kind, Kind::String);
  EXPECT_EQ(t.column("b"), nullptr);
  EXPECT_EQ(t.column("B")->kind.kind, Kind::Boolean);
}

TEST(TableSchema, TypeNames) {
  EXPECT_EQ(ts::type_name(Kind::String), "String");
  EXPECT_EQ(ts::type_name(Kind::Json), "Json");
  EXPECT_EQ(ts::type_name(Kind::Record), "Record");
}
