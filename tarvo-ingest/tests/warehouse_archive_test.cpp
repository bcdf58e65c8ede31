#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "ingest/duckdb/archive.hpp"
#include "ingest/duckdb/merge.hpp"
#include "ingest/duckdb/stage.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace tid = tarvo_ingest::duckdb;
using Json = nlohmann::ordered_json;

namespace {

struct Archived {
  duck::Connection conn = std::move(tid::open_in_memory().value());
  tarvo_ingest::schema::TableSchema schema =
      tarvo_ingest::schema::read_table_schema(R"([{"name": "id", "type": "INTEGER"}, {"name": "n", "type": "INTEGER"},
                                                  {"name": "note", "type": "STRING"}])")
          .value();

  tarvo_ingest::events::Drift load(const std::vector<Json>& rows) {
    auto staged = tid::stage_rows_by(conn, "t", schema.columns, rows, "2025-01-01T00:00:00.000000Z", {});
    EXPECT_TRUE(staged) << staged.error().chain();
    const std::vector<std::string> keys{"id"};
    auto out =
        tid::write_stage_keeping(conn, "t", schema, {.mode = tarvo_ingest::manifest::Load::Merge, .unique_keys = keys});
    EXPECT_TRUE(out) << out.error().chain();
    return out ? out->drift : tarvo_ingest::events::Drift{};
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto r = conn.query(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().chain();
    std::vector<std::string> out;
    for (std::size_t i = 0; r && i < r->row_count(); ++i) {
      std::string line;
      for (std::size_t c = 0; c < r->column_count(); ++c) line += (c ? "|" : "") + r->text(i, c).value().value_or("-");
      out.push_back(line);
    }
    return out;
  }
};

}  // namespace

TEST(Archive, KeepsRecordsThatDidNotFitAsReceived) {
  struct Case {
    const char* name;
    Json record;
    const char* archived;  // misfit_columns|unknown_fields|record
    tarvo_ingest::events::Drift drift;
  } cases[] = {
      {"misfit and unknown field",
       {{"id", 1}, {"n", "abc"}, {"promo", {{"code", "X"}}}},
       R"([n]|[promo]|{"id":"1","n":"abc","note":null,"promo":{"code":"X"}})",
       {.values = {{"n", 1}}, .fields = {{"promo", 1}}}},
      {"unknown fields holding null",
       {{"id", 2}, {"gone", nullptr}, {"deep", {{"a", nullptr}}}},
       R"([]|[gone, deep]|{"id":"2","n":null,"note":null,"gone":null,"deep":{"a":null}})",
       {.fields = {{"deep", 1}, {"gone", 1}}}},
      {"text with quotes",
       {{"id", 3}, {"n", "it's \"x\""}},
       R"([n]|[]|{"id":"3","n":"it's \"x\"","note":null})",
       {.values = {{"n", 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archived a;
    EXPECT_EQ(a.load({c.record}), c.drift);
    EXPECT_EQ(a.rows("SELECT misfit_columns::VARCHAR, unknown_fields::VARCHAR, record::VARCHAR FROM archive.t"),
              std::vector<std::string>{c.archived});
    EXPECT_EQ(a.rows("SELECT count(*)::VARCHAR FROM archive.t WHERE archived_at <= CAST(get_current_timestamp() AS "
                     "TIMESTAMP)"),
              std::vector<std::string>{"1"});
  }
}

TEST(Archive, WindowThatFitsCreatesNoArchive) {
  Archived a;
  EXPECT_EQ(a.load({{{"id", 1}, {"n", 2}, {"note", "x"}}}), tarvo_ingest::events::Drift{});
  EXPECT_EQ(a.rows("SELECT count(*)::VARCHAR FROM duckdb_tables() WHERE schema_name = 'archive'"),
            std::vector<std::string>{"0"});
}

TEST(Archive, ExpiresRowsOlderThanNinetyDays) {
  Archived a;
  EXPECT_TRUE(tid::expire_archive(a.conn, "t")) << "no archive yet";
  a.load({{{"id", 1}, {"n", "abc"}}});
  auto r = a.conn.query(
      "INSERT INTO archive.t SELECT CAST(get_current_timestamp() AS TIMESTAMP) - INTERVAL (d) DAY, [], [], "
      "CAST('{\"age\":' || d || '}' AS JSON) FROM (VALUES (89), (91)) AS v(d)");
  ASSERT_TRUE(r) << r.error().chain();
  auto expired = tid::expire_archive(a.conn, "t");
  ASSERT_TRUE(expired) << expired.error().chain();
  EXPECT_EQ(a.rows("SELECT coalesce(record->>'age', 'new') FROM archive.t ORDER BY 1"),
            (std::vector<std::string>{"89", "new"}));
}

// A record whose object holds a member its type does not name (a field the
// provider added inside an address or a line item, or a key written in
// other letter case) is written with the members it names and kept whole in
// the archive, its column counted as a value that did not fit: the typed
// read left the member out, and it was lost without a word.
TEST(Archive, KeepsARecordHoldingAMemberItsTypeDoesNotName) {
  struct Case {
    const char* name;
    Json record;
    const char* written;   // city|lat|skus of the raw row
    const char* archived;  // misfit_columns|record, or "" when nothing is archived
  } cases[] = {
      {"a member the record lacks",
       {{"id", 1}, {"addr", {{"city", "Rome"}, {"zip", "00100"}}}},
       "Rome|-|-",
       R"([addr]|{"id":"1","addr":"{\"city\":\"Rome\",\"zip\":\"00100\"}","items":null})"},
      {"a member of a record inside the record",
       {{"id", 2}, {"addr", {{"city", "Oslo"}, {"geo", {{"lat", 1.5}, {"lon", 2}}}}}},
       "Oslo|1.5|-",
       R"([addr]|{"id":"2","addr":"{\"city\":\"Oslo\",\"geo\":{\"lat\":1.5,\"lon\":2}}","items":null})"},
      {"a member of one element of a list of records",
       {{"id", 3}, {"items", Json::array({{{"sku", "a"}}, {{"sku", "b"}, {"qty", 2}}})}},
       "-|-|[a, b]",
       R"([items]|{"id":"3","addr":null,"items":"[{\"sku\":\"a\"},{\"sku\":\"b\",\"qty\":2}]"})"},
      {"a member in other letter case",
       {{"id", 4}, {"addr", {{"City", "Lima"}}}},
       "-|-|-",
       R"([addr]|{"id":"4","addr":"{\"City\":\"Lima\"}","items":null})"},
      {"members it names", {{"id", 5}, {"addr", {{"city", "Bern"}, {"geo", {{"lat", 2}}}}}}, "Bern|2.0|-", ""},
      {"an empty list and a null record", {{"id", 6}, {"addr", nullptr}, {"items", Json::array()}}, "-|-|[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archived a;
    a.schema = tarvo_ingest::schema::read_table_schema(R"([{"name": "id", "type": "INTEGER"},
        {"name": "addr", "type": "RECORD", "fields": [{"name": "city", "type": "STRING"},
          {"name": "geo", "type": "RECORD", "fields": [{"name": "lat", "type": "FLOAT"}]}]},
        {"name": "items", "type": "RECORD", "mode": "REPEATED", "fields": [{"name": "sku", "type": "STRING"}]}])")
                   .value();
    const bool archived = *c.archived != '\0';
    tarvo_ingest::events::Drift drift;
    if (archived) drift.values[c.record.contains("items") ? "items" : "addr"] = 1;
    EXPECT_EQ(a.load({c.record}), drift);
    EXPECT_EQ(a.rows("SELECT addr.city, addr.geo.lat::VARCHAR, list_transform(items, x -> x.sku)::VARCHAR FROM raw.t"),
              std::vector<std::string>{c.written});
    if (archived) {
      EXPECT_EQ(a.rows("SELECT misfit_columns::VARCHAR, record::VARCHAR FROM archive.t"),
                std::vector<std::string>{c.archived});
    } else {
      EXPECT_EQ(a.rows("SELECT count(*)::VARCHAR FROM duckdb_tables() WHERE schema_name = 'archive'"),
                std::vector<std::string>{"0"});
    }
  }
}

// A list or a record inside a record given another kind of value (a number,
// a text, an object for a list, a list for a record) is read as NULL or as a
// record of NULLs without failing: its row is kept in the archive with what
// it sent, the rest of the record written.
TEST(Archive, KeepsARecordWhoseInnerListOrRecordHoldsAnotherKindOfValue) {
  struct Case {
    const char* name;
    Json addr;
    Json items;
    const char* archived;  // the column counted, or "" when nothing is archived
  } cases[] = {
      {"a number for a record", {{"city", "Rome"}, {"geo", 5}}, nullptr, "addr"},
      {"a text for a record", {{"city", "Rome"}, {"geo", "north"}}, nullptr, "addr"},
      {"a list for a record", {{"city", "Rome"}, {"geo", Json::array({{{"lat", 1}}})}}, nullptr, "addr"},
      {"an object for a list of records", {{"city", "Rome"}, {"lines", {{"t", "a"}}}}, nullptr, "addr"},
      {"a number for a list of records", {{"city", "Rome"}, {"lines", 5}}, nullptr, "addr"},
      {"a number in a list of records", {{"city", "Rome"}, {"lines", Json::array({5})}}, nullptr, "addr"},
      {"a text for a list of texts", {{"city", "Rome"}, {"tags", "a"}}, nullptr, "addr"},
      {"a text for a record in a list of records", nullptr,
       Json::array({{{"sku", "a"}, {"dims", {{"w", 1}}}}, {{"sku", "b"}, {"dims", "big"}}}), "items"},
      {"nulls and empty lists",
       {{"city", "Rome"}, {"geo", nullptr}, {"lines", Json::array({nullptr, {{"t", "a"}}})}, {"tags", Json::array()}},
       Json::array({{{"sku", "a"}, {"dims", nullptr}}}),
       ""},
      {"members as typed",
       {{"city", "Rome"}, {"geo", {{"lat", 1.5}}}, {"lines", Json::array()}, {"tags", Json::array({"a"})}},
       Json::array({{{"sku", "a"}, {"dims", {{"w", 2}}}}}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archived a;
    a.schema = tarvo_ingest::schema::read_table_schema(R"([{"name": "id", "type": "INTEGER"},
        {"name": "addr", "type": "RECORD", "fields": [{"name": "city", "type": "STRING"},
          {"name": "geo", "type": "RECORD", "fields": [{"name": "lat", "type": "FLOAT"}]},
          {"name": "lines", "type": "RECORD", "mode": "REPEATED", "fields": [{"name": "t", "type": "STRING"}]},
          {"name": "tags", "type": "STRING", "mode": "REPEATED"}]},
        {"name": "items", "type": "RECORD", "mode": "REPEATED", "fields": [{"name": "sku", "type": "STRING"},
          {"name": "dims", "type": "RECORD", "fields": [{"name": "w", "type": "FLOAT"}]}]}])")
                   .value();
    const Json record{{"id", 1}, {"addr", c.addr}, {"items", c.items}};
    tarvo_ingest::events::Drift drift;
    if (*c.archived != '\0') drift.values[c.archived] = 1;
    EXPECT_EQ(a.load({record}), drift);
    EXPECT_EQ(a.rows("SELECT coalesce(addr.city, '-') || '|' || coalesce(list_transform(items, x -> x.sku)::VARCHAR, "
                     "'-') FROM raw.t"),
              std::vector<std::string>{std::string(c.addr.is_null() ? "-" : "Rome") + "|" +
                                       (c.items.is_null()     ? "-"
                                        : c.items.size() == 1 ? "[a]"
                                                              : "[a, b]")});
    if (*c.archived != '\0') {
      const Json sent = c.archived == std::string("addr") ? c.addr : c.items;
      EXPECT_EQ(a.rows("SELECT ((record->>'" + std::string(c.archived) + "')::JSON = '" + sent.dump() +
                       "'::JSON)::VARCHAR FROM archive.t"),
                std::vector<std::string>{"true"});
    }
  }
}

// A member whose value does not convert to its type is read as NULL, the
// rest of its record written: the row is kept whole in the archive, its
// column counted as a value that did not fit, at any depth and in lists,
// while a member given a null or a value its type reads is no misfit.
TEST(Archive, KeepsARecordWhoseMemberDoesNotConvertToItsType) {
  struct Case {
    const char* name;
    Json meta;
    const char* written;  // meta.src|meta as text
    bool archived;
  } cases[] = {
      {"a text for an INTEGER",
       {{"src", "web"}, {"n", "abc"}},
       "web|{'src': web, 'n': NULL, 'f': NULL, 'b': NULL, "
       "'d': NULL, 't': NULL, 'm': NULL, 'g': NULL, 'ns': NULL, 'rs': NULL}",
       true},
      {"digits past a wide decimal for an INTEGER",
       {{"src", "web"}, {"n", Json::parse("100000000000000000000")}},
       "web|{'src': web, 'n': NULL, 'f': NULL, 'b': NULL, 'd': NULL, 't': NULL, 'm': NULL, 'g': NULL, 'ns': NULL, "
       "'rs': NULL}",
       true},
      {"a text for a FLOAT", {{"src", "web"}, {"f", "x"}}, nullptr, true},
      {"a text for a BOOLEAN", {{"src", "web"}, {"b", "maybe"}}, nullptr, true},
      {"a bad date for a DATE", {{"src", "web"}, {"d", "2023-02-30"}}, nullptr, true},
      {"a word for a TIMESTAMP", {{"src", "web"}, {"t", "yesterday"}}, nullptr, true},
      {"a text for a NUMERIC", {{"src", "web"}, {"m", "lots"}}, nullptr, true},
      {"a text in a record inside the record", {{"src", "web"}, {"g", {{"lat", "north"}}}}, nullptr, true},
      {"a text in a list of INTEGERs", {{"src", "web"}, {"ns", Json::array({1, "two", 3})}}, nullptr, true},
      {"a text in an element of a list of records",
       {{"src", "web"}, {"rs", Json::array({{{"k", 1}}, {{"k", "x"}}})}},
       nullptr,
       true},
      {"nulls everywhere",
       {{"src", nullptr},
        {"n", nullptr},
        {"b", nullptr},
        {"g", {{"lat", nullptr}}},
        {"ns", Json::array({nullptr})},
        {"rs", Json::array({nullptr, {{"k", nullptr}}})}},
       "-|{'src': NULL, 'n': NULL, 'f': NULL, 'b': NULL, 'd': NULL, 't': NULL, 'm': NULL, 'g': {'lat': NULL}, 'ns': "
       "[NULL], 'rs': [NULL, {'k': NULL}]}",
       false},
      {"values their types read",
       {{"src", 5},
        {"n", "7"},
        {"f", 1.5},
        {"b", true},
        {"d", "2024-02-29"},
        {"t", "2023-11-14T22:13:20+02:00"},
        {"m", "1.25"},
        {"g", {{"lat", 2}}},
        {"ns", Json::array({1, "2"})},
        {"rs", Json::array({{{"k", 3}}})}},
       "5|{'src': 5, 'n': 7, 'f': 1.5, 'b': true, 'd': 2024-02-29, 't': '2023-11-14 20:13:20', 'm': 1.250000000, "
       "'g': {'lat': 2.0}, 'ns': [1, 2], 'rs': [{'k': 3}]}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archived a;
    a.schema = tarvo_ingest::schema::read_table_schema(R"([{"name": "id", "type": "INTEGER"},
        {"name": "meta", "type": "RECORD", "fields": [{"name": "src", "type": "STRING"},
          {"name": "n", "type": "INTEGER"}, {"name": "f", "type": "FLOAT"}, {"name": "b", "type": "BOOLEAN"},
          {"name": "d", "type": "DATE"}, {"name": "t", "type": "TIMESTAMP"}, {"name": "m", "type": "NUMERIC"},
          {"name": "g", "type": "RECORD", "fields": [{"name": "lat", "type": "FLOAT"}]},
          {"name": "ns", "type": "INTEGER", "mode": "REPEATED"},
          {"name": "rs", "type": "RECORD", "mode": "REPEATED", "fields": [{"name": "k", "type": "INTEGER"}]}]}])")
                   .value();
    tarvo_ingest::events::Drift drift;
    if (c.archived) drift.values["meta"] = 1;
    EXPECT_EQ(a.load({{{"id", 1}, {"meta", c.meta}}}), drift);
    if (c.written) {
      EXPECT_EQ(a.rows("SELECT meta.src, meta::VARCHAR FROM raw.t"), std::vector<std::string>{c.written});
    } else {
      EXPECT_EQ(a.rows("SELECT meta.src FROM raw.t"), std::vector<std::string>{"web"});
    }
    if (c.archived) {
      EXPECT_EQ(a.rows("SELECT misfit_columns::VARCHAR, ((record->>'meta')::JSON = '" + c.meta.dump() +
                       "'::JSON)::VARCHAR FROM archive.t"),
                std::vector<std::string>{"[meta]|true"});
    } else {
      EXPECT_EQ(a.rows("SELECT count(*)::VARCHAR FROM duckdb_tables() WHERE schema_name = 'archive'"),
                std::vector<std::string>{"0"});
    }
  }
}

// A list whose element does not convert to the list's type is read with
// NULL in that element's place: its row is kept whole in the archive, its
// column counted as a value that did not fit, while a null element or a
// list of texts is no misfit.
TEST(Archive, KeepsAListWhoseElementDoesNotConvertToItsType) {
  struct Case {
    const char* name;
    const char* column;
    Json list;
    const char* written;
    bool archived;
  } cases[] = {
      {"a word among times", "ts", Json::array({"2023-11-14 22:13:20", "x"}), "['2023-11-14 22:13:20', NULL]", true},
      {"a text among integers", "ns", Json::array({1, "two"}), "[1, NULL]", true},
      {"a bad date among dates", "ds", Json::array({"2023-02-30"}), "[NULL]", true},
      {"a text among booleans", "bs", Json::array({true, "maybe"}), "[true, NULL]", true},
      {"a text among numbers", "fs", Json::array({1.5, "many"}), "[1.5, NULL]", true},
      {"a null among integers", "ns", Json::array({1, nullptr}), "[1, NULL]", false},
      {"values their type reads", "ts", Json::array({"2023-11-14T22:13:20+02:00"}), "['2023-11-14 20:13:20']", false},
      {"an object among texts", "ss", Json::array({"a", {{"k", 1}}}), R"([a, '{"k":1}'])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archived a;
    a.schema = tarvo_ingest::schema::read_table_schema(R"([{"name": "id", "type": "INTEGER"},
        {"name": "ts", "type": "TIMESTAMP", "mode": "REPEATED"}, {"name": "ns", "type": "INTEGER", "mode": "REPEATED"},
        {"name": "ds", "type": "DATE", "mode": "REPEATED"}, {"name": "bs", "type": "BOOLEAN", "mode": "REPEATED"},
        {"name": "fs", "type": "FLOAT", "mode": "REPEATED"}, {"name": "ss", "type": "STRING", "mode": "REPEATED"}])")
                   .value();
    tarvo_ingest::events::Drift drift;
    if (c.archived) drift.values[c.column] = 1;
    EXPECT_EQ(a.load({{{"id", 1}, {c.column, c.list}}}), drift);
    EXPECT_EQ(a.rows(std::string("SELECT \"") + c.column + "\"::VARCHAR FROM raw.t"),
              std::vector<std::string>{c.written});
    if (c.archived) {
      EXPECT_EQ(a.rows(std::string("SELECT misfit_columns::VARCHAR, ((record->>'") + c.column + "')::JSON = '" +
                       c.list.dump() + "'::JSON)::VARCHAR FROM archive.t"),
                std::vector<std::string>{"[" + std::string(c.column) + "]|true"});
    } else {
      EXPECT_EQ(a.rows("SELECT count(*)::VARCHAR FROM duckdb_tables() WHERE schema_name = 'archive'"),
                std::vector<std::string>{"0"});
    }
  }
}
