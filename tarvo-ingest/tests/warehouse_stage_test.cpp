// Staging slices: the staging table's rows, text forms and arrival numbers.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "ingest/duckdb/stage.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/manifest/columns/row_batch.hpp"
#include "ingest/schema/table_schema.hpp"

namespace tid = tarvo_ingest::duckdb;
using Json = nlohmann::ordered_json;
using Cells = std::vector<std::optional<std::string>>;

namespace {

constexpr const char* kLoadTime = "2025-01-31T09:15:02.123456Z";

tarvo_ingest::schema::TableSchema schema_of(const char* text) {
  auto s = tarvo_ingest::schema::read_table_schema(text);
  EXPECT_TRUE(s) << s.error().chain();
  return *s;
}

duck::Connection memory() {
  auto c = tid::open_in_memory();
  EXPECT_TRUE(c) << c.error().chain();
  return std::move(*c);
}

// Every staged row as text, in arrival order.
std::vector<Cells> staged(duck::Connection& conn, const char* table) {
  auto columns = conn.query(std::string("SELECT * FROM temp.main.\"_stage_") + table + "\" LIMIT 0");
  EXPECT_TRUE(columns) << columns.error().chain();
  std::string select;
  for (const auto& name : columns->columns()) {
    if (!select.empty()) select += ", ";
    select += "CAST(\"" + name + "\" AS VARCHAR)";
  }
  auto r = conn.query("SELECT " + select + " FROM temp.main.\"_stage_" + table + "\" ORDER BY \"_seq\"");
  EXPECT_TRUE(r) << r.error().chain();
  std::vector<Cells> rows;
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    Cells cells;
    for (std::size_t c = 0; c < r->column_count(); ++c) cells.push_back(r->text(i, c).value());
    rows.push_back(std::move(cells));
  }
  return rows;
}

const auto N = std::nullopt;

}  // namespace

TEST(StageRows, StagesTheTextOfEveryValue) {
  const auto schema = schema_of(R"([
      {"name": "id", "type": "INTEGER"},
      {"name": "ts", "type": "TIMESTAMP"},
      {"name": "rec", "type": "RECORD", "fields": [{"name": "t", "type": "TIMESTAMP"}, {"name": "n", "type": "INTEGER"},
                                                  {"name": "inner", "type": "RECORD",
                                                   "fields": [{"name": "at", "type": "TIMESTAMP", "mode": "REPEATED"}]}]},
      {"name": "times", "type": "TIMESTAMP", "mode": "REPEATED"},
      {"name": "tags", "type": "STRING", "mode": "REPEATED"},
      {"name": "flag", "type": "BOOLEAN"},
      {"name": "extracted_at", "type": "TIMESTAMP"}])");
  struct Case {
    const char* record;
    Cells cells;  // _seq, the seven columns, _unknown, _latest
  } cases[] = {
      {R"({"id": 7, "ts": 1700000000.5, "flag": true})",
       {"0", "7", "2023-11-14 22:13:20.500000", N, N, N, "true", kLoadTime, N, N}},
      // Strings stay as they are, whatever the type; a present null stays NULL.
      {R"({"id": "07", "ts": "2023-11-14T22:13:20Z", "flag": "yes", "extracted_at": null})",
       {"1", "07", "2023-11-14T22:13:20Z", N, N, N, "yes", N, N, N}},
      {R"({"rec": {"t": 0, "n": 1, "inner": {"at": [1, "x"]}}, "tags": ["a", "b"]})",
       {"2", N, N, R"({"t":"1970-01-01 00:00:00.000000","n":1,"inner":{"at":["1970-01-01 00:00:01.000000","x"]}})", N,
        R"(["a","b"])", N, kLoadTime, N, N}},
      {R"({"times": [0.0000005, -1.5, "t", null], "ts": [1], "rec": 5})",
       {"3", N, "[1]", "5", R"(["1970-01-01 00:00:00.000001","1969-12-31 23:59:58.500000","t",null])", N, N, kLoadTime,
        N, N}},
      // A repeated column with a non-array value is not normalised.
      {R"({"times": 0, "id": 12.5, "tags": "solo", "ts": 1e300})",
       {"4", "12.5", "1e+300", N, "0", "solo", N, kLoadTime, N, N}},
      {R"({"id": 1, "promo": "x", "updated": "2024-01-01T00:00:00Z", "more": {"a": [1, null]}})",
       {"5", "1", N, N, N, N, N, kLoadTime, R"({"promo":"x","more":{"a":[1,null]}})", "1704067200000.0"}},
      {R"({"updated": " 17.5 "})", {"6", N, N, N, N, N, N, kLoadTime, N, "17.5"}},
      {R"({"updated": "2024-01-01T00:00:00.9999+01:00"})", {"7", N, N, N, N, N, N, kLoadTime, N, "1704063600999.0"}},
      {R"({"updated": true, "extracted_at": "2020-01-01"})", {"8", N, N, N, N, N, N, "2020-01-01", N, N}},
      {R"({"updated": "soon"})", {"9", N, N, N, N, N, N, kLoadTime, N, N}},
      {R"({"updated": 3})", {"10", N, N, N, N, N, N, kLoadTime, N, "3.0"}},
  };
  auto conn = memory();
  std::vector<Json> rows;
  for (const auto& c : cases) rows.push_back(Json::parse(c.record));
  auto n = tid::stage_rows_by(conn, "t", schema.columns, rows, kLoadTime, "updated");
  ASSERT_TRUE(n) << n.error().chain();
  EXPECT_EQ(*n, rows.size());
  const auto got = staged(conn, "t");
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].cells) << cases[i].record;
}

TEST(StageRows, NumbersRowsAcrossSlicesAndCreatesNothingForNone) {
  const auto schema = schema_of(R"([{"name": "id", "type": "STRING"}])");
  auto conn = memory();
  auto none = tid::stage_rows_by(conn, "t", schema.columns, {}, kLoadTime, std::nullopt);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(*none, 0u);
  auto exists = conn.query("SELECT count(*) FROM duckdb_tables() WHERE temporary AND table_name = '_stage_t'");
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->int64(0, 0).value(), 0);

  // The load-time column is left out when the schema has none; a field not
  // in the schema goes to _unknown, except the latest_by field.
  const std::vector<Json> first{Json::parse(R"({"id": "a"})"), Json::parse(R"({"id": "b", "at": 2})")};
  const std::vector<Json> second{Json::parse(R"({"x": 1, "id": "c"})")};
  ASSERT_TRUE(tid::stage_rows_by(conn, "t", schema.columns, first, kLoadTime, "at"));
  auto n = tid::stage_rows_by(conn, "t", schema.columns, second, kLoadTime, "at");
  ASSERT_TRUE(n) << n.error().chain();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(staged(conn, "t"),
            (std::vector<Cells>{{"0", "a", N, N}, {"1", "b", N, "2.0"}, {"2", "c", R"({"x":1})", N}}));

  ASSERT_TRUE(tid::drop_stage(conn, "t"));
  ASSERT_TRUE(tid::drop_stage(conn, "t"));  // none left: still fine
  ASSERT_TRUE(tid::stage_rows_by(conn, "t", schema.columns, second, kLoadTime, std::nullopt));
  EXPECT_EQ(staged(conn, "t"), (std::vector<Cells>{{"0", "c", R"({"x":1})", N}}));
}

// A window's slices through one stager stage exactly what a call per slice
// stages, numbering on from rows staged before it was opened.
TEST(StageRows, AStagerStagesAWindowAsSlicesCallByCall) {
  const auto schema = schema_of(R"([{"name": "id", "type": "STRING"}, {"name": "at", "type": "TIMESTAMP"}])");
  std::vector<std::vector<Json>> slices{
      {Json::parse(R"({"id": "a"})"), Json::parse(R"({"id": "b", "at": 2, "x": [1]})")},
      {},
      {Json::parse(R"({"x": 1, "id": "c", "at": "2024-01-01T00:00:00Z"})")},
      {}};
  // More than one chunk, written by several threads.
  for (int i = 0; i < 2048 * 5 + 3; ++i) slices.back().push_back(Json{{"id", std::to_string(i)}, {"at", i}});
  auto by_call = memory();
  auto by_stager = memory();
  const std::vector<Json> before{Json::parse(R"({"id": "first"})")};
  ASSERT_TRUE(tid::stage_rows_by(by_call, "t", schema.columns, before, kLoadTime, "at"));
  ASSERT_TRUE(tid::stage_rows_by(by_stager, "t", schema.columns, before, kLoadTime, "at"));
  auto stager = tid::Stager::open(by_stager, "t", schema.columns, kLoadTime, "at");
  ASSERT_TRUE(stager) << stager.error().chain();
  for (const auto& slice : slices) {
    ASSERT_TRUE(tid::stage_rows_by(by_call, "t", schema.columns, slice, kLoadTime, "at"));
    auto n = stager->stage(slice);
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, slice.size());
  }
  ASSERT_TRUE(stager->flush());
  const auto want = staged(by_call, "t");
  ASSERT_EQ(want.size(), 1 + 2 + 1 + 2048 * 5 + 3);
  EXPECT_EQ(staged(by_stager, "t"), want);
}

TEST(StageRows, PicksTheLoadTimeColumn) {
  struct Case {
    const char* schema;
    Cells cells;  // for the empty record
  } cases[] = {
      {R"([{"name": "extracted_at", "type": "STRING"}, {"name": "insert_time", "type": "TIMESTAMP"}])",
       {"0", N, kLoadTime, N, N}},
      {R"([{"name": "insert_time", "type": "TIMESTAMP"}, {"name": "extracted_at", "type": "TIMESTAMP"}])",
       {"0", N, kLoadTime, N, N}},
      {R"([{"name": "extracted_at", "type": "TIMESTAMP", "mode": "REPEATED"}])", {"0", N, N, N}},
      {R"([{"name": "Extracted_At", "type": "TIMESTAMP"}])", {"0", N, N, N}},
  };
  for (const auto& c : cases) {
    auto conn = memory();
    const auto schema = schema_of(c.schema);
    const std::vector<Json> rows{Json::object()};
    ASSERT_TRUE(tid::stage_rows_by(conn, "t", schema.columns, rows, kLoadTime, std::nullopt));
    EXPECT_EQ(staged(conn, "t").at(0), c.cells) << c.schema;
  }
}

TEST(StageRows, ReportsDuckDbFailures) {
  auto conn = memory();
  // A schema column that clashes with a staging column cannot be staged.
  const auto schema = schema_of(R"([{"name": "_seq", "type": "STRING"}])");
  const std::vector<Json> rows{Json::parse(R"({"_seq": "x"})")};
  auto r = tid::stage_rows_by(conn, "t", schema.columns, rows, kLoadTime, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("_seq"), std::string::npos) << r.error().message();
}

// Slices larger than one chunk are written by several threads at once; the
// rows keep their slice order and numbers.
TEST(StageRows, KeepsTheOrderOfLargeSlices) {
  const auto schema = schema_of(
      R"([{"name": "id", "type": "INTEGER"}, {"name": "at", "type": "TIMESTAMP"}, {"name": "s", "type": "STRING"}])");
  auto conn = memory();
  for (const std::size_t size : {std::size_t{2048 * 9 + 7}, std::size_t{3}, std::size_t{2048}}) {
    std::vector<Json> rows;
    rows.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
      Json r = Json::object();
      r["id"] = i;
      r["at"] = static_cast<double>(i);
      r["s"] = std::string(i % 40, 'x');
      if (i % 1000 == 0) r["extra"] = i;
      rows.push_back(std::move(r));
    }
    ASSERT_TRUE(tid::stage_rows_by(conn, "big", schema.columns, rows, kLoadTime, std::nullopt));
  }
  auto r = conn.query(
      "SELECT count(*), count(DISTINCT \"_seq\"), min(\"_seq\"), max(\"_seq\"), "
      "sum(CASE WHEN CAST(id AS BIGINT) = \"_seq\" - (CASE WHEN \"_seq\" < 18439 THEN 0 WHEN \"_seq\" < 18442 THEN "
      "18439 ELSE 18442 END) THEN 1 ELSE 0 END), "
      "sum(CASE WHEN length(s) = CAST(id AS BIGINT) % 40 THEN 1 ELSE 0 END), count(\"_unknown\"), "
      "sum(CASE WHEN CAST(\"at\" AS TIMESTAMP) = make_timestamp(CAST(id AS BIGINT) * 1000000) THEN 1 ELSE 0 END) "
      "FROM temp.main.\"_stage_big\"");
  ASSERT_TRUE(r) << r.error().chain();
  const std::int64_t total = 2048 * 9 + 7 + 3 + 2048;
  EXPECT_EQ(r->int64(0, 0).value(), total);
  EXPECT_EQ(r->int64(0, 1).value(), total);
  EXPECT_EQ(r->int64(0, 2).value(), 0);
  EXPECT_EQ(r->int64(0, 3).value(), total - 1);
  EXPECT_EQ(r->int64(0, 4).value(), total);  // each slice in its own order
  EXPECT_EQ(r->int64(0, 5).value(), total);
  EXPECT_EQ(r->int64(0, 6).value(), 19 + 1 + 3);
  EXPECT_EQ(r->int64(0, 7).value(), total);
}

// DuckDB refusing rows while later chunks of the same slice are still being
// filled ends the call with its error; the helpers stop instead of waiting.
TEST(StageRows, ARefusalInTheMiddleOfALargeSliceEndsTheCall) {
  const auto schema = schema_of(R"([{"name": "id", "type": "STRING"}])");
  auto conn = memory();
  // The staging table as another step left it, refusing an empty id.
  auto made = conn.query(
      "CREATE TEMP TABLE \"_stage_t\" (\"_seq\" BIGINT, id VARCHAR CHECK (id <> ''), \"_unknown\" VARCHAR, "
      "\"_latest\" DOUBLE)");
  ASSERT_TRUE(made) << made.error().chain();
  std::vector<Json> rows(300'000, Json{{"id", "x"}});
  rows[1'000]["id"] = "";
  auto stager = tid::Stager::open(conn, "t", schema.columns, kLoadTime, std::nullopt);
  ASSERT_TRUE(stager) << stager.error().chain();
  auto n = stager->stage(rows);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("CHECK constraint"), std::string::npos) << n.error().message();
}

// Rows kept in a batch stage exactly as the same rows made JSON objects:
// every kind of value, texts in time columns, epochs normalised, names the
// schema lacks, the latest_by field, the load-time column, in the schema's
// order and not, and slices large enough to be filled by several helpers.
TEST(StageRows, ABatchStagesAsTheRowsItMakes) {
  const auto schema = schema_of(R"([
      {"name": "id", "type": "INTEGER"},
      {"name": "ts", "type": "TIMESTAMP"},
      {"name": "rec", "type": "RECORD", "fields": [{"name": "t", "type": "TIMESTAMP"}, {"name": "n", "type": "INTEGER"}]},
      {"name": "times", "type": "TIMESTAMP", "mode": "REPEATED"},
      {"name": "flag", "type": "BOOLEAN"},
      {"name": "extracted_at", "type": "TIMESTAMP"}])");
  const std::vector<const char*> values = {"null",
                                           "true",
                                           "false",
                                           "7",
                                           "-7",
                                           "18446744073709551615",
                                           "12.5",
                                           "1e300",
                                           "1700000000.5",
                                           "\"\"",
                                           "\"a \\\"b\\\" \\u00e9\"",
                                           "\"2024-01-01T00:00:00Z\"",
                                           "\" 17.5 \"",
                                           "[1, \"x\", null]",
                                           "{\"t\": 0, \"n\": 1}",
                                           "{\"a\": [1, {\"b\": null}]}"};
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> latest_by;
  } cases[] = {
      {{"id", "ts", "rec", "times", "flag", "extracted_at"}, std::nullopt},
      {{"promo", "times", "id", "updated", "rec", "ts", "more"}, "updated"},
      {{"flag", "updated"}, "updated"},
      {{"extracted_at", "id", "ts"}, "id"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const std::size_t size : {std::size_t{1}, values.size() * 3, std::size_t{2048 * 3 + 5}}) {
      tarvo_ingest::columns::RowBatch batch;
      for (std::size_t r = 0; r < size; ++r) {
        batch.start_row(c.names);
        for (std::size_t k = 0; k < c.names.size(); ++k)
          batch.put(Json::parse(values[(r * 7 + k * 3) % values.size()]));
        batch.end_row();
      }
      std::optional<std::string_view> latest;
      if (c.latest_by) latest = *c.latest_by;
      auto by_batch = memory();
      auto by_rows = memory();
      auto stager = tid::Stager::open(by_batch, "t", schema.columns, kLoadTime, latest);
      ASSERT_TRUE(stager) << stager.error().chain();
      auto n = stager->stage(batch);
      ASSERT_TRUE(n) << n.error().chain();
      EXPECT_EQ(*n, size);
      ASSERT_TRUE(stager->flush());
      std::vector<Json> rows;
      batch.take_rows(rows);
      ASSERT_EQ(rows.size(), size);
      ASSERT_TRUE(tid::stage_rows_by(by_rows, "t", schema.columns, rows, kLoadTime, latest));
      const auto got = staged(by_batch, "t");
      ASSERT_EQ(got.size(), size);
      EXPECT_EQ(got, staged(by_rows, "t")) << c.names.size() << " names, " << size << " rows";
    }
  }
}
