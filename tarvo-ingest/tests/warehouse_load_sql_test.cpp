// The load expressions and misfit checks: their texts, and what they make of
// staged texts inside DuckDB.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/schema/quote.hpp"
#include "ingest/schema/table_schema.hpp"

namespace tid = tarvo_ingest::duckdb;
using tarvo_ingest::schema::Column;

namespace {

const char* kRecordN =
    R"("type": "RECORD", "fields": [{"name": "n", "type": "INTEGER"}, {"name": "s", "type": "STRING"}])";

Column column_of(const std::string& field_json) {
  auto schema = tarvo_ingest::schema::read_table_schema("[" + field_json + "]");
  EXPECT_TRUE(schema) << schema.error().chain();
  return schema->columns.at(0);
}

// A date without a zone is midnight wherever it stands: read as a time with
// a zone, it took the zone of a row before it in the same batch that named
// one, so "2024-03-01" after "… PST" landed at 08:00.
TEST(WarehouseLoadSql, ADateWithoutAZoneTakesNoneFromTheRowsBefore) {
  auto conn = tid::open_in_memory();
  ASSERT_TRUE(conn) << conn.error().chain();
  const Column col = column_of(R"({"name": "v", "type": "TIMESTAMP"})");
  auto r = conn->query("SELECT string_agg(CAST(" + tid::load_expression(col) +
                       " AS VARCHAR), ' | ' ORDER BY n) FROM (VALUES (1, '2024-03-01T10:00:00 PST'), (2, "
                       "'2024-03-01'), (3, '2024-03-02'), (4, '2024-06-01 09:00:00 Asia/Tokyo'), (5, ' 2024-06-01 "
                       "'), (6, '2024-06-02 05:00'), (7, '2024-3-2'), (8, '2024-3-2 10:00:00'), (9, '2024-03-02  "
                       "10:00:00'), (10, '2024-3-2T9:05')) t(n, \"v\")");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->text(0, 0).value(),
            "2024-03-01 18:00:00 | 2024-03-01 00:00:00 | 2024-03-02 00:00:00 | 2024-06-01 00:00:00 | 2024-06-01 "
            "00:00:00 | 2024-06-02 05:00:00 | 2024-03-02 00:00:00 | 2024-03-02 10:00:00 | 2024-03-02 10:00:00 | "
            "2024-03-02 09:05:00");
}

}  // namespace

TEST(LoadExpressionText, QuotesNamesAndLiterals) {
  struct Case {
    const char* field;
    const char* load;
    const char* misfit;  // nullptr: no misfit check
  } cases[] =
      {
          {R"s({"name": "a\"b", "type": "FLOAT"})s", R"s(TRY_CAST("a""b" AS DOUBLE))s",
           R"s(CASE WHEN "a""b" IS NOT NULL AND TRY_CAST("a""b" AS DOUBLE) IS NULL THEN 'a"b' END)s"},
          {R"s({"name": "it's", "type": "DATE"})s", R"s(TRY_CAST("it's" AS DATE))s",
           R"s(CASE WHEN "it's" IS NOT NULL AND TRY_CAST("it's" AS DATE) IS NULL THEN 'it''s' END)s"},
          {R"s({"name": "q\"n", "type": "INTEGER"})s",
           R"s(CASE WHEN contains("q""n", '.') OR contains("q""n", 'e') OR contains("q""n", 'E') THEN CASE WHEN TRY_CAST("q""n" AS DECIMAL(38, 18)) % 1 <> 0 OR NOT (length(rtrim(regexp_extract("q""n", '\.([0-9]+)', 1), '0')) - coalesce(TRY_CAST(regexp_extract("q""n", '[eE]([+-]?[0-9]+)', 1) AS BIGINT), 0) <= 18) THEN NULL ELSE TRY_CAST("q""n" AS BIGINT) END ELSE TRY_CAST("q""n" AS BIGINT) END)s",
           R"s(CASE WHEN "q""n" IS NOT NULL AND CASE WHEN contains("q""n", '.') OR contains("q""n", 'e') OR contains("q""n", 'E') THEN CASE WHEN TRY_CAST("q""n" AS DECIMAL(38, 18)) % 1 <> 0 OR NOT (length(rtrim(regexp_extract("q""n", '\.([0-9]+)', 1), '0')) - coalesce(TRY_CAST(regexp_extract("q""n", '[eE]([+-]?[0-9]+)', 1) AS BIGINT), 0) <= 18) THEN NULL ELSE TRY_CAST("q""n" AS BIGINT) END ELSE TRY_CAST("q""n" AS BIGINT) END IS NULL THEN 'q"n' END)s"},
          {R"s({"name": "at", "type": "TIMESTAMP"})s", R"s(CASE WHEN regexp_full_match("at", '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([T ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?Z?)?\s*') THEN TRY_CAST(trim("at") AS TIMESTAMP) WHEN (contains("at", 't') OR contains("at", 'z')) AND regexp_full_match("at", '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?[Zz]?\s*') THEN TRY_CAST(upper(trim("at")) AS TIMESTAMP) WHEN (contains("at", 't') OR contains("at", 'z')) AND regexp_full_match("at", '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?[+-][0-9]{2}(:?[0-9]{2})?\s*') THEN TRY(TRY_CAST(TRY_CAST(upper(trim("at")) AS TIMESTAMPTZ) AS TIMESTAMP)) ELSE TRY(TRY_CAST(TRY_CAST("at" AS TIMESTAMPTZ) AS TIMESTAMP)) END)s", R"s(CASE WHEN "at" IS NOT NULL AND CASE WHEN regexp_full_match("at", '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([T ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?Z?)?\s*') THEN TRY_CAST(trim("at") AS TIMESTAMP) WHEN (contains("at", 't') OR contains("at", 'z')) AND regexp_full_match("at", '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?[Zz]?\s*') THEN TRY_CAST(upper(trim("at")) AS TIMESTAMP) WHEN (contains("at", 't') OR contains("at", 'z')) AND regexp_full_match("at", '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?[+-][0-9]{2}(:?[0-9]{2})?\s*') THEN TRY(TRY_CAST(TRY_CAST(upper(trim("at")) AS TIMESTAMPTZ) AS TIMESTAMP)) ELSE TRY(TRY_CAST(TRY_CAST("at" AS TIMESTAMPTZ) AS TIMESTAMP)) END IS NULL THEN 'at' END)s"},
          {R"s({"name": "at", "type": "RECORD", "fields": [{"name": "t", "type": "TIMESTAMP", "mode": "REPEATED"}]})s",
           R"s(CASE WHEN json_type(TRY_CAST("at" AS JSON)) = 'OBJECT' THEN CASE WHEN regexp_matches("at", '[0-9][tz]') THEN list_transform([TRY(from_json(TRY_CAST("at" AS JSON), '{"t": ["VARCHAR"]}'))], r0 -> TRY(CAST(CASE WHEN r0 IS NOT NULL THEN {'t': list_transform(struct_extract(r0, 't'), x1 -> CASE WHEN regexp_full_match(x1, '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([T ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?Z?)?\s*') THEN TRY_CAST(trim(x1) AS TIMESTAMP) WHEN (contains(x1, 't') OR contains(x1, 'z')) AND regexp_full_match(x1, '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?[Zz]?\s*') THEN TRY_CAST(upper(trim(x1)) AS TIMESTAMP) WHEN (contains(x1, 't') OR contains(x1, 'z')) AND regexp_full_match(x1, '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?[+-][0-9]{2}(:?[0-9]{2})?\s*') THEN TRY(TRY_CAST(TRY_CAST(upper(trim(x1)) AS TIMESTAMPTZ) AS TIMESTAMP)) ELSE TRY(TRY_CAST(TRY_CAST(x1 AS TIMESTAMPTZ) AS TIMESTAMP)) END)} END AS STRUCT("t" TIMESTAMP[]))))[1] ELSE TRY(CAST(TRY(from_json(TRY_CAST("at" AS JSON), '{"t": ["TIMESTAMPTZ"]}')) AS STRUCT("t" TIMESTAMP[]))) END END)s", R"s(CASE WHEN "at" IS NOT NULL AND CASE WHEN json_type(TRY_CAST("at" AS JSON)) = 'OBJECT' THEN CASE WHEN regexp_matches("at", '[0-9][tz]') THEN list_transform([TRY(from_json(TRY_CAST("at" AS JSON), '{"t": ["VARCHAR"]}'))], r0 -> TRY(CAST(CASE WHEN r0 IS NOT NULL THEN {'t': list_transform(struct_extract(r0, 't'), x1 -> CASE WHEN regexp_full_match(x1, '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([T ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?Z?)?\s*') THEN TRY_CAST(trim(x1) AS TIMESTAMP) WHEN (contains(x1, 't') OR contains(x1, 'z')) AND regexp_full_match(x1, '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?[Zz]?\s*') THEN TRY_CAST(upper(trim(x1)) AS TIMESTAMP) WHEN (contains(x1, 't') OR contains(x1, 'z')) AND regexp_full_match(x1, '\s*[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt ]+[0-9]{1,2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?[+-][0-9]{2}(:?[0-9]{2})?\s*') THEN TRY(TRY_CAST(TRY_CAST(upper(trim(x1)) AS TIMESTAMPTZ) AS TIMESTAMP)) ELSE TRY(TRY_CAST(TRY_CAST(x1 AS TIMESTAMPTZ) AS TIMESTAMP)) END)} END AS STRUCT("t" TIMESTAMP[]))))[1] ELSE TRY(CAST(TRY(from_json(TRY_CAST("at" AS JSON), '{"t": ["TIMESTAMPTZ"]}')) AS STRUCT("t" TIMESTAMP[]))) END END IS NULL THEN 'at' END)s"},
          {R"s({"name": "n", "type": "INTEGER", "mode": "REPEATED"})s",
           R"s(CASE WHEN coalesce(list_bool_and(list_transform(TRY(from_json(TRY_CAST("n" AS JSON), '["JSON"]')), x1 -> coalesce(regexp_full_match(x1, '-?[0-9]{1,19}'), true))), true) THEN TRY(CAST(TRY(from_json(TRY_CAST("n" AS JSON), '["JSON"]')) AS BIGINT[])) ELSE CASE WHEN coalesce(list_bool_and(list_transform(TRY(from_json(TRY_CAST("n" AS JSON), '["DECIMAL(38, 18)"]')), x1 -> coalesce(x1 % 1 = 0, true))), true) THEN TRY(CAST(TRY(from_json(TRY_CAST("n" AS JSON), '["DECIMAL(38, 18)"]')) AS BIGINT[])) END END)s", R"s(CASE WHEN "n" IS NOT NULL AND CASE WHEN coalesce(list_bool_and(list_transform(TRY(from_json(TRY_CAST("n" AS JSON), '["JSON"]')), x1 -> coalesce(regexp_full_match(x1, '-?[0-9]{1,19}'), true))), true) THEN TRY(CAST(TRY(from_json(TRY_CAST("n" AS JSON), '["JSON"]')) AS BIGINT[])) ELSE CASE WHEN coalesce(list_bool_and(list_transform(TRY(from_json(TRY_CAST("n" AS JSON), '["DECIMAL(38, 18)"]')), x1 -> coalesce(x1 % 1 = 0, true))), true) THEN TRY(CAST(TRY(from_json(TRY_CAST("n" AS JSON), '["DECIMAL(38, 18)"]')) AS BIGINT[])) END END IS NULL THEN 'n' END)s"},
          {R"s({"name": "tags", "type": "STRING", "mode": "REPEATED"})s",
           R"s(TRY(from_json(TRY_CAST("tags" AS JSON), '["VARCHAR"]')))s",
           R"s(CASE WHEN "tags" IS NOT NULL AND TRY(from_json(TRY_CAST("tags" AS JSON), '["VARCHAR"]')) IS NULL THEN 'tags' END)s"},
          {R"s({"name": "r", "type": "RECORD", "fields": [{"name": "o'k", "type": "NUMERIC"}]})s",
           R"s(CASE WHEN json_type(TRY_CAST("r" AS JSON)) = 'OBJECT' THEN TRY(from_json(TRY_CAST("r" AS JSON), '{"o''k": "DECIMAL(38, 9)"}')) END)s",
           R"s(CASE WHEN "r" IS NOT NULL AND CASE WHEN json_type(TRY_CAST("r" AS JSON)) = 'OBJECT' THEN TRY(from_json(TRY_CAST("r" AS JSON), '{"o''k": "DECIMAL(38, 9)"}')) END IS NULL THEN 'r' END)s"},
          {R"s({"name": "s", "type": "STRING"})s", R"s(TRY_CAST("s" AS VARCHAR))s", nullptr},
          {R"s({"name": "j", "type": "JSON"})s", R"s(TRY_CAST("j" AS JSON))s",
           R"s(CASE WHEN "j" IS NOT NULL AND TRY_CAST("j" AS JSON) IS NULL THEN 'j' END)s"},
      };
  for (const auto& c : cases) {
    const Column col = column_of(c.field);
    EXPECT_EQ(tid::load_expression(col), c.load) << c.field;
    EXPECT_EQ(tid::load_expressions(std::span(&col, 1)).at(0),
              std::string(c.load) + " AS " + tarvo_ingest::schema::quote(col.name));
    const auto checks = tid::cast_expressions(std::span(&col, 1));
    if (c.misfit) {
      ASSERT_EQ(checks.size(), 1u) << c.field;
      EXPECT_EQ(checks[0], c.misfit);
    } else {
      EXPECT_TRUE(checks.empty()) << c.field;
    }
  }
  EXPECT_EQ(tid::stage_ref(R"(sh"op_orders)"), R"(temp.main."_stage_sh""op_orders")");
  EXPECT_EQ(tid::literal("a'b''"), "'a''b'''''");
}

// What the expressions make of staged texts, as DuckDB 1.5.5 runs them.
TEST(LoadExpressionValues, TypeTextsAndNameMisfits) {
  struct Case {
    const char* type;  // a field record's type part
    std::optional<const char*> staged;
    std::optional<const char*> loaded;  // the typed value as text
    bool misfit;
  } cases[] = {
      {R"("type": "INTEGER")", "7", "7", false},
      {R"("type": "INTEGER")", "07", "7", false},
      {R"("type": "INTEGER")", "7.0", "7", false},
      {R"("type": "INTEGER")", "1e3", "1000", false},
      {R"("type": "INTEGER")", " 7 ", "7", false},
      {R"("type": "INTEGER")", "-12", "-12", false},
      {R"("type": "INTEGER")", "9223372036854775807", "9223372036854775807", false},
      // A fraction is refused, not rounded (TRY_CAST alone gives 8, -1 and 0).
      {R"("type": "INTEGER")", "7.5", std::nullopt, true},
      {R"("type": "INTEGER")", "-0.5", std::nullopt, true},
      {R"("type": "INTEGER")", "1e-1", std::nullopt, true},
      {R"("type": "INTEGER")", "12345678901234567.5", std::nullopt, true},
      // A fraction finer than the wide decimal's 18 places is a fraction too.
      {R"("type": "INTEGER")", "7.0000000000000000001", std::nullopt, true},
      {R"("type": "INTEGER")", "70000000000000000001e-19", std::nullopt, true},
      {R"("type": "INTEGER")", "7.00000000000000000000", "7", false},
      {R"("type": "INTEGER")", "1.5e1", "15", false},
      {R"("type": "INTEGER")", "9223372036854775808", std::nullopt, true},
      {R"("type": "INTEGER")", "abc", std::nullopt, true},
      {R"("type": "INTEGER")", std::nullopt, std::nullopt, false},
      {R"("type": "FLOAT")", "12.5", "12.5", false},
      {R"("type": "FLOAT")", "twelve", std::nullopt, true},
      {R"("type": "NUMERIC")", "1.1234567899", "1.123456790", false},
      {R"("type": "NUMERIC")", "12345678901234567890.5", "12345678901234567890.500000000", false},
      {R"("type": "NUMERIC")", "-0.0000000015", "-0.000000002", false},
      {R"("type": "NUMERIC")", "1e30", std::nullopt, true},
      {R"("type": "NUMERIC")", "ten", std::nullopt, true},
      {R"("type": "INTEGER")", "0x1F", "31", false},
      {R"("type": "BOOLEAN")", "true", "true", false},
      {R"("type": "BOOLEAN")", "maybe", std::nullopt, true},
      {R"("type": "TIMESTAMP")", "2023-11-14 22:13:20.500000", "2023-11-14 22:13:20.5", false},
      {R"("type": "TIMESTAMP")", "2023-11-14T22:13:20+02:00", "2023-11-14 20:13:20", false},
      {R"("type": "TIMESTAMP")", "2023-11-14T22:13:20Z", "2023-11-14 22:13:20", false},
      // RFC 3339 allows a small t and z, which DuckDB's casts do not read.
      {R"("type": "TIMESTAMP")", "2023-11-14t22:13:20z", "2023-11-14 22:13:20", false},
      {R"("type": "TIMESTAMP")", "2023-11-14t22:13:20.5Z", "2023-11-14 22:13:20.5", false},
      {R"("type": "TIMESTAMP")", "2023-11-14T22:13:20z", "2023-11-14 22:13:20", false},
      {R"("type": "TIMESTAMP")", "2023-11-14 22:13:20z", "2023-11-14 22:13:20", false},
      {R"("type": "TIMESTAMP")", "2023-11-14t22:13", "2023-11-14 22:13:00", false},
      {R"("type": "TIMESTAMP")", "2023-11-14t22:13:20+02:00", "2023-11-14 20:13:20", false},
      {R"("type": "TIMESTAMP")", "2023-11-14t22:13:20-0530", "2023-11-15 03:43:20", false},
      {R"("type": "TIMESTAMP")", "2023-11-14t22:13:20z+02:00", std::nullopt, true},
      {R"("type": "TIMESTAMP")", "2023-02-30t10:00:00z", std::nullopt, true},
      {R"("type": "TIMESTAMP")", "2023-11-14 22:13:20 America/Toronto", "2023-11-15 03:13:20", false},
      {R"("type": "TIMESTAMP")", " 2023-11-14 22:13", "2023-11-14 22:13:00", false},
      {R"("type": "TIMESTAMP")", "2023-11-14T22:13:20.1234567", "2023-11-14 22:13:20.123456", false},
      {R"("type": "TIMESTAMP")", "2023-11-14T22:13:20-0530", "2023-11-15 03:43:20", false},
      {R"("type": "TIMESTAMP")", "2023-11-14 22:13:20 Europe/Berlin", "2023-11-14 21:13:20", false},
      {R"("type": "TIMESTAMP")", "2023-11-14", "2023-11-14 00:00:00", false},
      {R"("type": "TIMESTAMP")", "0001-01-01 00:00:00+01:00", "0001-12-31 (BC) 23:00:00", false},
      {R"("type": "TIMESTAMP")", "2023-02-30 10:00:00", std::nullopt, true},
      // Past the zone calendar's range DuckDB's casts fail even under
      // TRY_CAST; such a time is a misfit, not a failed load.
      {R"("type": "TIMESTAMP")", "294247-01-10 04:00:54.775806", std::nullopt, true},
      {R"("type": "TIMESTAMP")", "294247-01-10 04:00:54.775806Z", std::nullopt, true},
      {R"("type": "TIMESTAMP")", "yesterday", std::nullopt, true},
      {R"("type": "TIMESTAMP")", std::nullopt, std::nullopt, false},
      {R"("type": "DATE")", "2024-02-29", "2024-02-29", false},
      {R"("type": "DATE")", "2023-02-29", std::nullopt, true},
      {R"("type": "JSON")", R"({"a":1})", R"({"a":1})", false},
      {R"("type": "JSON")", "not json", std::nullopt, true},
      {R"("type": "STRING")", "anything", "anything", false},
      {R"("type": "STRING", "mode": "REPEATED")", R"(["a","b"])", "[a, b]", false},
      {R"("type": "STRING", "mode": "REPEATED")", "a", std::nullopt, true},
      {R"("type": "RECORD", "fields": [{"name": "t", "type": "TIMESTAMP"}, {"name": "n", "type": "INTEGER"}])",
       R"({"t":"1970-01-01 00:00:00.000000","n":1})", "{'t': '1970-01-01 00:00:00', 'n': 1}", false},
      // A time with an offset inside a record or list is the same instant
      // as in a column of its own (from_json alone drops the offset).
      {R"("type": "RECORD", "fields": [{"name": "t", "type": "TIMESTAMP"}, {"name": "n", "type": "INTEGER"}])",
       R"({"t":"2023-11-14T22:13:20+02:00"})", "{'t': '2023-11-14 20:13:20', 'n': NULL}", false},
      {R"("type": "TIMESTAMP", "mode": "REPEATED")", R"(["2023-11-14T22:13:20+02:00", "2023-11-14 22:13:20", "x"])",
       "['2023-11-14 20:13:20', '2023-11-14 22:13:20', NULL]", false},
      {R"("type": "TIMESTAMP", "mode": "REPEATED")", "not a list", std::nullopt, true},
      // So is one written with a small t or z, while the record's other
      // fields are read as in any other record: a text keeps its letters, and
      // an integer's fraction refuses the whole value.
      {R"("type": "RECORD", "fields": [{"name": "t", "type": "TIMESTAMP"}, {"name": "n", "type": "INTEGER"}])",
       R"({"t":"2023-11-14t22:13:20z","n":7})", "{'t': '2023-11-14 22:13:20', 'n': 7}", false},
      {R"("type": "RECORD", "fields": [{"name": "t", "type": "TIMESTAMP"}, {"name": "n", "type": "INTEGER"}])",
       R"({"t":"2023-11-14t22:13:20+02:00","n":"7.0"})", "{'t': '2023-11-14 20:13:20', 'n': 7}", false},
      {R"("type": "RECORD", "fields": [{"name": "t", "type": "TIMESTAMP"}, {"name": "n", "type": "INTEGER"}])",
       R"({"t":"2023-11-14t22:13:20z","n":7.5})", std::nullopt, true},
      {R"("type": "RECORD", "fields": [{"name": "t", "type": "TIMESTAMP"}, {"name": "n", "type": "INTEGER"}])",
       R"({"t":"2023-11-14t22:13:20z","n":9223372036854775808})", std::nullopt, true},
      {R"("type": "RECORD", "fields": [{"name": "t", "type": "TIMESTAMP"}, {"name": "s", "type": "STRING"}, {"name": "j", "type": "JSON"}])",
       R"({"t":"2023-11-14t22:13:20z","s":"2023-11-14t22:13:20z","j":{"a":[1]}})",
       R"({'t': '2023-11-14 22:13:20', 's': '2023-11-14t22:13:20z', 'j': '{"a":[1]}'})", false},
      {R"("type": "TIMESTAMP", "mode": "REPEATED")",
       R"(["2023-11-14t22:13:20z", "2023-11-14T22:13:20+02:00", "x", null])",
       "['2023-11-14 22:13:20', '2023-11-14 20:13:20', NULL, NULL]", false},
      {R"("type": "TIMESTAMP", "mode": "REPEATED")", R"(["2023-11-14t22:13:20z"] and more)", std::nullopt, true},
      {R"("type": "RECORD", "mode": "REPEATED", "fields": [{"name": "t", "type": "TIMESTAMP"}, {"name": "o", "type": "RECORD", "fields": [{"name": "u", "type": "TIMESTAMP", "mode": "REPEATED"}]}])",
       R"([{"t":"2023-11-14t22:13:20-01:00","o":{"u":["2023-11-14t22:13:05z"]}}, null, {"o":null}])",
       "[{'t': '2023-11-14 23:13:20', 'o': {'u': ['2023-11-14 22:13:05']}}, NULL, {'t': NULL, 'o': NULL}]", false},
      // Integers inside records and lists are whole numbers too.
      {R"("type": "INTEGER", "mode": "REPEATED")", R"([1, "7", 2.0, null])", "[1, 7, 2, NULL]", false},
      {R"("type": "INTEGER", "mode": "REPEATED")", "[1, 2.5]", std::nullopt, true},
      {R"("type": "INTEGER", "mode": "REPEATED")", R"(["7.5"])", std::nullopt, true},
      {R"("type": "INTEGER", "mode": "REPEATED")", "[9223372036854775808]", std::nullopt, true},
      {R"("type": "INTEGER", "mode": "REPEATED")", "[]", "[]", false},
      {R"("type": "INTEGER", "mode": "REPEATED")", "[9223372036854775807, -9223372036854775808, -0]",
       "[9223372036854775807, -9223372036854775808, 0]", false},
      // An integer inside a record takes every form a column of its own
      // takes, and the same limits: plain digits, exponents and texts alike.
      {kRecordN, R"({"n": 7, "s": "web"})", "{'n': 7, 's': web}", false},
      {kRecordN, R"({"n": 7.0})", "{'n': 7, 's': NULL}", false},
      {kRecordN, R"({"n": 1e3})", "{'n': 1000, 's': NULL}", false},
      {kRecordN, R"({"n": 0.5e1})", "{'n': 5, 's': NULL}", false},
      {kRecordN, R"({"n": "7"})", "{'n': 7, 's': NULL}", false},
      {kRecordN, R"({"n": "1e3"})", "{'n': 1000, 's': NULL}", false},
      {kRecordN, R"({"n": true})", "{'n': 1, 's': NULL}", false},
      {kRecordN, R"({"n": null})", "{'n': NULL, 's': NULL}", false},
      {kRecordN, R"({"n": 9223372036854775807})", "{'n': 9223372036854775807, 's': NULL}", false},
      {kRecordN, R"({"n": -9223372036854775808})", "{'n': -9223372036854775808, 's': NULL}", false},
      {kRecordN, R"({"n": 7.5})", std::nullopt, true},
      {kRecordN, R"({"n": "7.5"})", std::nullopt, true},
      {kRecordN, R"({"n": 9223372036854775808})", std::nullopt, true},
      {kRecordN, R"({"n": 99999999999999999999})", std::nullopt, true},
      // Past the wide decimal's 20 digits, and in forms it does not read, a
      // field is read as NULL rather than refusing its record.
      {kRecordN, R"({"n": 100000000000000000000})", "{'n': NULL, 's': NULL}", false},
      {kRecordN, R"({"n": "0x1F"})", "{'n': NULL, 's': NULL}", false},
      {kRecordN, R"({"n": "abc"})", "{'n': NULL, 's': NULL}", false},
      {R"("type": "RECORD", "mode": "REPEATED", "fields": [{"name": "n", "type": "INTEGER"}, {"name": "s", "type": "STRING"}])",
       R"([{"n": 1}, {"s": "x"}])", "[{'n': 1, 's': NULL}, {'n': NULL, 's': x}]", false},
      {R"("type": "RECORD", "mode": "REPEATED", "fields": [{"name": "n", "type": "INTEGER"}, {"name": "s", "type": "STRING"}])",
       R"([{"n": 1}, {"n": 1.5}])", std::nullopt, true},
      {R"("type": "RECORD", "fields": [{"name": "o", "type": "RECORD", "fields": [{"name": "l", "type": "INTEGER", "mode": "REPEATED"}]}])",
       R"({"o": {"l": [3, 4]}})", "{'o': {'l': [3, 4]}}", false},
      {R"("type": "RECORD", "fields": [{"name": "o", "type": "RECORD", "fields": [{"name": "l", "type": "INTEGER", "mode": "REPEATED"}]}])",
       R"({"o": {"l": [3, 4.25]}})", std::nullopt, true},
      {R"("type": "RECORD", "fields": [{"name": "n", "type": "INTEGER"}])", "{not json", std::nullopt, true},
      // Only an object is a record, and only objects (or nulls) are the
      // elements of a list of records: any other value was read as a record
      // of NULLs, lost without a misfit.
      {kRecordN, "5", std::nullopt, true},
      {kRecordN, "[1, 2]", std::nullopt, true},
      {kRecordN, "true", std::nullopt, true},
      {kRecordN, R"("web")", std::nullopt, true},
      {kRecordN, " {\"s\": \"web\"}", "{'n': NULL, 's': web}", false},
      {kRecordN, "{}", "{'n': NULL, 's': NULL}", false},
      {R"("type": "RECORD", "fields": [{"name": "s", "type": "STRING"}])", "7", std::nullopt, true},
      {R"("type": "RECORD", "fields": [{"name": "s", "type": "STRING"}])", "[]", std::nullopt, true},
      {R"("type": "RECORD", "mode": "REPEATED", "fields": [{"name": "s", "type": "STRING"}])", R"([{"s": "x"}, 5])",
       std::nullopt, true},
      {R"("type": "RECORD", "mode": "REPEATED", "fields": [{"name": "s", "type": "STRING"}])", R"([{"s": "x"}, null])",
       "[{'s': x}, NULL]", false},
      {R"("type": "RECORD", "mode": "REPEATED", "fields": [{"name": "n", "type": "INTEGER"}])", R"([[1]])",
       std::nullopt, true},
      {R"("type": "RECORD", "mode": "REPEATED", "fields": [{"name": "n", "type": "INTEGER"}])", "[]", "[]", false},
      {R"("type": "RECORD", "mode": "REPEATED", "fields": [{"name": "n", "type": "INTEGER"}])", R"({"n": 1})",
       std::nullopt, true},
  };
  auto conn = tid::open_in_memory();
  ASSERT_TRUE(conn) << conn.error().chain();
  for (const auto& c : cases) {
    const Column col = column_of(std::string(R"({"name": "v", )") + c.type + "}");
    const auto checks = tid::cast_expressions(std::span(&col, 1));
    const std::string misfit = checks.empty() ? "CAST(NULL AS VARCHAR)" : checks[0];
    auto statement = conn->prepare("SELECT CAST(" + tid::load_expression(col) + " AS VARCHAR), " + misfit +
                                   " FROM (SELECT CAST(? AS VARCHAR) AS \"v\")");
    ASSERT_TRUE(statement) << statement.error().chain();
    if (c.staged) {
      statement->bind_text(1, *c.staged);
    } else {
      statement->bind_null(1);
    }
    auto r = statement->execute();
    ASSERT_TRUE(r) << r.error().chain();
    const std::string label = std::string(c.type) + " / " + c.staged.value_or("NULL");
    auto text = r->text(0, 0);
    ASSERT_TRUE(text) << label << ": " << text.error().chain();
    const auto loaded = *text;
    if (c.loaded) {
      EXPECT_EQ(loaded, std::optional<std::string>(*c.loaded)) << label;
    } else {
      EXPECT_EQ(loaded, std::nullopt) << label;
    }
    EXPECT_EQ(r->text(0, 1).value(), c.misfit ? std::optional<std::string>("v") : std::nullopt) << label;
  }
}
