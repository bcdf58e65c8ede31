#include "ingest/infer/infer_sink.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/schema/table_schema.hpp"
#include "support/sink_driver.hpp"

namespace inf = tarvo_ingest::infer;
using Json = nlohmann::ordered_json;

namespace {

// The field object the proposal of these rows (each {"x": value}) gives x.
Json field_of(const std::vector<const char*>& values) {
  inf::Proposal p;
  for (const char* v : values) p.observe(Json{{"x", Json::parse(v)}});
  const auto* shape = p.field("x");
  return shape ? inf::field_object("x", *shape) : Json();
}

}  // namespace

TEST(InferShapes, WidenAsRowsArrive) {
  struct Case {
    std::vector<const char*> values;
    const char* type;
    const char* mode;
  } cases[] = {
      {{"null", "null"}, "STRING", "NULLABLE"},
      {{"1", "2.5"}, "FLOAT", "NULLABLE"},
      {{"1", "\"abc\""}, "STRING", "NULLABLE"},
      {{"true", "1"}, "STRING", "NULLABLE"},
      {{"null", "-5"}, "INTEGER", "NULLABLE"},
      {{"18446744073709551615"}, "STRING", "NULLABLE"},
      {{"7", "12345678901234567890"}, "STRING", "NULLABLE"},
      {{"1e3"}, "FLOAT", "NULLABLE"},
      {{"\"2026-01-31T10:00:00Z\"", "\"2026-01-31T10:00:00+02:00\""}, "TIMESTAMP", "NULLABLE"},
      {{"\"2026-01-31T10:00:00Z\"", "\"n/a\""}, "STRING", "NULLABLE"},
      {{"\"2026-01-31 10:00:00.123\""}, "TIMESTAMP", "NULLABLE"},
      {{"\"2026-01-31 10:00:00\""}, "TIMESTAMP", "NULLABLE"},
      {{"\"2026-01-31\""}, "STRING", "NULLABLE"},
      {{"7", "\"2026-01-31T10:00:00Z\""}, "STRING", "NULLABLE"},
      {{"[1, 2]", "[1.5]"}, "FLOAT", "REPEATED"},
      {{"[]", "[]"}, "STRING", "REPEATED"},
      {{"[[1]]"}, "JSON", "NULLABLE"},
      {{"[1, 2]", "3"}, "JSON", "NULLABLE"},
      {{"{}", "{}"}, "JSON", "NULLABLE"},
      {{"{\"a\": 1}", "\"text\""}, "JSON", "NULLABLE"},
      {{"\"text\"", "{\"a\": 1}"}, "JSON", "NULLABLE"},
  };
  for (const auto& c : cases) {
    Json field = field_of(c.values);
    EXPECT_EQ(field.value("type", ""), c.type) << Json(c.values).dump();
    EXPECT_EQ(field.value("mode", ""), c.mode) << Json(c.values).dump();
  }
}

TEST(InferShapes, RecordsGrowTheirFieldsInFirstSeenOrder) {
  EXPECT_EQ(field_of({R"({"a": 1})", R"({"b": "text", "a": 2.5})"}).dump(),
            R"({"name":"x","type":"RECORD","mode":"NULLABLE","fields":[)"
            R"({"name":"a","type":"FLOAT","mode":"NULLABLE"},{"name":"b","type":"STRING","mode":"NULLABLE"}]})");
  EXPECT_EQ(field_of({R"([{"a": 1}])", R"([{"b": true}])"}).dump(),
            R"({"name":"x","type":"RECORD","mode":"REPEATED","fields":[)"
            R"({"name":"a","type":"INTEGER","mode":"NULLABLE"},{"name":"b","type":"BOOLEAN","mode":"NULLABLE"}]})");
  // The same fields in another order are the same record.
  EXPECT_EQ(inf::Shape::join(inf::Shape::of(Json::parse(R"({"a": 1, "b": 2})")),
                             inf::Shape::of(Json::parse(R"({"b": 3, "a": 4})"))),
            inf::Shape::of(Json::parse(R"({"a": 1, "b": 2})")));
}

TEST(InferProposal, MergesIntoTheExistingSchema) {
  inf::Proposal p;
  p.observe(Json{{"id", 1}, {"name", "a"}});
  struct Case {
    std::optional<std::string> existing;
    const char* merged;
    std::vector<inf::AddedField> added;
  } cases[] = {
      {std::nullopt,
       "[\n  {\n    \"name\": \"id\",\n    \"type\": \"INTEGER\",\n    \"mode\": \"NULLABLE\"\n  },\n"
       "  {\n    \"name\": \"name\",\n    \"type\": \"STRING\",\n    \"mode\": \"NULLABLE\"\n  },\n"
       "  {\n    \"name\": \"extracted_at\",\n    \"type\": \"TIMESTAMP\",\n    \"mode\": \"NULLABLE\"\n  }\n]\n",
       {{"id", "INTEGER"}, {"name", "STRING"}}},
      {R"([{"name":"id","type":"STRING"},{"name":"name","type":"STRING"},{"name":"extracted_at","type":"TIMESTAMP"}])",
       "[\n  {\n    \"name\": \"id\",\n    \"type\": \"STRING\"\n  },\n  {\n    \"name\": \"name\",\n    \"type\": "
       "\"STRING\"\n  },\n  {\n    \"name\": \"extracted_at\",\n    \"type\": \"TIMESTAMP\"\n  }\n]\n",
       {}},
      {R"([{"name":"id","type":"STRING"}, 5] trailing)",
       "[\n  {\n    \"name\": \"id\",\n    \"type\": \"INTEGER\",\n    \"mode\": \"NULLABLE\"\n  },\n"
       "  {\n    \"name\": \"name\",\n    \"type\": \"STRING\",\n    \"mode\": \"NULLABLE\"\n  },\n"
       "  {\n    \"name\": \"extracted_at\",\n    \"type\": \"TIMESTAMP\",\n    \"mode\": \"NULLABLE\"\n  }\n]\n",
       {{"id", "INTEGER"}, {"name", "STRING"}}},
      {R"([{"name":"name","type":"INTEGER","mode":"REPEATED"}, 5])",
       "[\n  {\n    \"name\": \"name\",\n    \"type\": \"INTEGER\",\n    \"mode\": \"REPEATED\"\n  },\n  5,\n"
       "  {\n    \"name\": \"id\",\n    \"type\": \"INTEGER\",\n    \"mode\": \"NULLABLE\"\n  },\n"
       "  {\n    \"name\": \"extracted_at\",\n    \"type\": \"TIMESTAMP\",\n    \"mode\": \"NULLABLE\"\n  }\n]\n",
       {{"id", "INTEGER"}}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> existing;
    if (c.existing) existing = *c.existing;
    auto [merged, added] = p.merge_into_existing(existing);
    EXPECT_EQ(merged, c.merged) << c.existing.value_or("<none>");
    EXPECT_EQ(added, c.added) << c.existing.value_or("<none>");
  }
}

// A provider's field that differs from a known one by case alone, or that is
// named like the load-time stamp, adds no column.
TEST(InferProposal, AddsNoColumnTheWarehouseCouldNotTellApart) {
  inf::Proposal p;
  p.observe(Json{{"email", "a@x.com"}, {"Email", "A@x.com"}, {"Extracted_At", "2020-01-01"}, {"id", 1}});
  auto [merged, added] = p.merge_into_existing(std::string_view(R"([{"name":"ID","type":"STRING"}])"));
  EXPECT_EQ(merged,
            "[\n  {\n    \"name\": \"ID\",\n    \"type\": \"STRING\"\n  },\n"
            "  {\n    \"name\": \"email\",\n    \"type\": \"STRING\",\n    \"mode\": \"NULLABLE\"\n  },\n"
            "  {\n    \"name\": \"extracted_at\",\n    \"type\": \"TIMESTAMP\",\n    \"mode\": \"NULLABLE\"\n  }\n]\n");
  EXPECT_EQ(added, (std::vector<inf::AddedField>{{"email", "STRING"}}));
}

// A provider's field named like a column the load stages beside the rows
// (in any letter case) adds no column and is no freshness column: a schema
// holding one no longer validated, so an applied inference left a draft that
// could be neither tested nor published. Inside a record the names are free.
TEST(InferProposal, AddsNoColumnTheLoadKeepsForItself) {
  inf::Proposal p;
  p.observe(
      Json::parse(R"({"_seq": 3, "_Latest": "2026-01-31T10:00:00Z", "_UNKNOWN": "x", "id": 1, "o": {"_seq": 1}})"));
  auto [merged, added] = p.merge_into_existing(std::nullopt);
  EXPECT_EQ(added, (std::vector<inf::AddedField>{{"id", "INTEGER"}, {"o", "RECORD"}}));
  auto schema = tarvo_ingest::schema::read_table_schema(merged);
  ASSERT_TRUE(schema) << schema.error().chain();
  std::vector<std::string> names;
  for (const auto& c : schema->columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "o", "extracted_at"}));
  EXPECT_EQ(p.suggest_quality({}).freshness_column, "extracted_at");
}

// A record's sub-fields that differ by case alone are one column of the
// warehouse's record: the first spelling stays, and the table can be made.
TEST(InferProposal, RecordsKeepOneSpellingOfASubFieldName) {
  inf::Proposal p;
  p.observe(Json::parse(R"({"o": {"a": 1, "A": "x", "b": {"k": 1, "K": 2}}, "l": [{"v": 1}, {"V": 2, "w": true}]})"));
  auto [merged, added] = p.merge_into_existing(std::nullopt);
  auto schema = tarvo_ingest::schema::read_table_schema(merged);
  ASSERT_TRUE(schema) << schema.error().chain();
  auto conn = tarvo_ingest::duckdb::open_in_memory();
  ASSERT_TRUE(conn) << conn.error().chain();
  auto made = conn->query(fmt::format("CREATE TABLE t ({})", schema->columns_sql_as(false)));
  ASSERT_TRUE(made) << merged << made.error().chain();
  auto types = conn->query(
      "SELECT string_agg(column_name || ' ' || data_type, '; ' ORDER BY column_index) FROM duckdb_columns() "
      "WHERE table_name = 't'");
  ASSERT_TRUE(types) << types.error().chain();
  EXPECT_EQ(types->text(0, 0).value().value_or(""),
            "o STRUCT(a BIGINT, b STRUCT(k BIGINT)); l STRUCT(v BIGINT, w BOOLEAN)[]; extracted_at TIMESTAMP");
}

// A provider's field or sub-field named by the empty text, or holding a NUL
// byte, names no column: the warehouse refuses an empty name and a NUL ends
// the SQL text, so a schema that held one made no table and every load of
// the stream failed. A record left with no named sub-field is kept whole, as
// JSON.
TEST(InferProposal, AnEmptyNameMakesNoColumn) {
  inf::Proposal p;
  p.observe(
      Json::parse(R"({"": 1, "id": 2, "o": {"": "x", "a": 1}, "e": {"": true}, "l": [{"": 1}], "n\u0000ul": 3})"));
  auto [merged, added] = p.merge_into_existing(std::nullopt);
  EXPECT_EQ(added, (std::vector<inf::AddedField>{{"id", "INTEGER"}, {"o", "RECORD"}, {"e", "JSON"}, {"l", "JSON"}}));
  auto schema = tarvo_ingest::schema::read_table_schema(merged);
  ASSERT_TRUE(schema) << schema.error().chain();
  auto conn = tarvo_ingest::duckdb::open_in_memory();
  ASSERT_TRUE(conn) << conn.error().chain();
  auto made = conn->query(fmt::format("CREATE TABLE t ({})", schema->columns_sql_as(false)));
  ASSERT_TRUE(made) << merged << made.error().chain();
  auto types = conn->query(
      "SELECT string_agg(column_name || ' ' || data_type, '; ' ORDER BY column_index) FROM duckdb_columns() "
      "WHERE table_name = 't'");
  ASSERT_TRUE(types) << types.error().chain();
  EXPECT_EQ(types->text(0, 0).value().value_or(""),
            "id BIGINT; o STRUCT(a BIGINT); e JSON; l JSON[]; extracted_at TIMESTAMP");
}

// An existing schema text nested too deep to write out again keeps its own
// text, the new fields after it, and merging again changes nothing.
TEST(InferProposal, MergesIntoADeeplyNestedExistingText) {
  inf::Proposal p;
  p.observe(Json{{"a", 1}});
  for (std::size_t depth : {std::size_t(600), std::size_t(200000)}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    struct Case {
      std::string existing;
      std::string merged;
    } cases[] = {
        {"[" + deep + "]",
         "[" + deep +
             ",\n  {\n    \"name\": \"a\",\n    \"type\": \"INTEGER\",\n    \"mode\": \"NULLABLE\"\n  },\n"
             "  {\n    \"name\": \"extracted_at\",\n    \"type\": \"TIMESTAMP\",\n    \"mode\": \"NULLABLE\"\n  "
             "}\n]\n"},
        {" [\n" + deep + ", {\"name\": \"A\", \"type\": \"STRING\"}, {\"name\": \"extracted_at\"}\t]\n ",
         " [\n" + deep + ", {\"name\": \"A\", \"type\": \"STRING\"}, {\"name\": \"extracted_at\"}\n]\n"},
    };
    for (const auto& c : cases) {
      auto [merged, added] = p.merge_into_existing(c.existing);
      EXPECT_EQ(merged, c.merged) << depth;
      EXPECT_EQ(added.size(), c.existing.starts_with("[[") ? 1U : 0U) << depth;
      auto [again, none] = p.merge_into_existing(merged);
      EXPECT_EQ(again, merged) << depth;
      EXPECT_TRUE(none.empty()) << depth;
    }
  }
}

TEST(InferProposal, SuggestsQualityChecks) {
  struct Case {
    const char* row;
    std::vector<std::string> keys;
    inf::QualitySuggestion suggested;
  } cases[] = {
      {R"({"id": 1, "created_at": "x", "updated_at": "y"})", {}, {{"id"}, {}, "updated_at"}},
      {R"({"code": 1, "ts": "2026-01-31T10:00:00Z"})", {}, {{}, {}, "ts"}},
      {R"({"id": 1, "name": "a"})", {}, {{"id"}, {}, "extracted_at"}},
      {R"({"id": 1, "date": "2026-01-31"})", {"account", "day"}, {{"account", "day"}, {"account", "day"}, "date"}},
      // A time under a name no column takes is not the table's freshness.
      {R"({"": "2026-01-31T10:00:00Z", "id": 1})", {}, {{"id"}, {}, "extracted_at"}},
      {R"({"s\u0000en": "2026-01-31T10:00:00Z", "seen": "2026-01-31T11:00:00Z"})", {}, {{}, {}, "seen"}},
  };
  for (const auto& c : cases) {
    inf::Proposal p;
    p.observe(Json::parse(c.row));
    EXPECT_EQ(p.suggest_quality(c.keys), c.suggested) << c.row;
  }
}

TEST(InferSinkWrites, ProposalsPerSchemaAndParentValues) {
  inf::InferSink sink({{.stream = "accounts", .column = "id"}, {.stream = "accounts", .column = "tags"}});
  test_support::SinkDriver driver(sink);
  auto& accounts = driver.stream("accounts", "shop/accounts", {.cursor_field = "n"});
  auto& empty = driver.stream("refunds", "shop/refunds");
  ASSERT_TRUE(driver.prepare(accounts));
  auto n = driver.write(accounts, test_support::generated(20'000, [](std::size_t i) {
                          return Json{{"id", i % 2 ? Json(std::to_string(i)) : Json(i)}, {"n", i}};
                        }));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 20'000u);
  ASSERT_TRUE(driver.write(
      accounts, {Json{{"id", nullptr}, {"tags", Json::array({"a", 1})}}, Json{{"id", ""}}, Json{{"tags", "x-1"}}}));
  EXPECT_EQ(driver.write(empty, {}).value(), 0u);
  // The rows the window read count as written, once.
  EXPECT_EQ(driver.commit(accounts).value(), 20'003u);
  EXPECT_EQ(accounts.rows, 20'003u);
  EXPECT_EQ(driver.rows.load(), 20'003u);
  EXPECT_EQ(driver.commit(accounts).value(), 0u) << "the next window starts at 0";
  ASSERT_TRUE(driver.write(accounts, {Json{{"id", 1}}}));
  driver.abandon(accounts);
  EXPECT_EQ(driver.commit(accounts).value(), 0u) << "an abandoned window's rows are not counted";
  EXPECT_EQ(accounts.rows, 20'003u);
  EXPECT_EQ(driver.job.memory->used(), 0u);
  EXPECT_EQ(driver.seen_cursor("accounts"), "19999");

  auto ids = driver.column_values("accounts", "id");
  ASSERT_TRUE(ids && *ids);
  EXPECT_EQ((*ids)->size(), inf::kParentValues) << "the first 10,000 distinct values are kept";
  EXPECT_EQ((*ids)->front(), "0");
  EXPECT_EQ((*ids)->back(), "9999");
  EXPECT_EQ(driver.column_values("accounts", "tags").value(), (std::vector<std::string>{"[\"a\",1]", "x-1"}));
  EXPECT_EQ(driver.column_values("accounts", "tags", "x-").value(), std::vector<std::string>{"[\"a\",1]"});
  EXPECT_EQ(driver.column_values("accounts", "name").value(), std::nullopt);

  auto proposals = std::move(sink).proposals();
  ASSERT_EQ(proposals.size(), 1u) << "a schema without rows gets no proposal";
  const auto& p = proposals.at("shop/accounts");
  EXPECT_EQ(p.rows, 20'004u) << "an abandoned window's rows still show what the table looks like";
  EXPECT_EQ(inf::field_object("id", *p.field("id")).value("type", ""), "STRING");
  EXPECT_EQ(inf::field_object("tags", *p.field("tags")).value("type", ""), "JSON");
}

// A hostile answer nesting values very deep is taken as JSON below a depth,
// instead of exhausting the stack.
TEST(InferShapes, DeepValuesBecomeJson) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(field_of({deep.c_str()}).value("type", ""), "JSON");
  std::string objects;
  for (int i = 0; i < 100; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100, '}');
  EXPECT_EQ(field_of({objects.c_str()}).value("type", ""), "RECORD");
}
