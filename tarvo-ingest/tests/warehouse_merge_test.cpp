#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "ingest/duckdb/archive.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "ingest/duckdb/merge.hpp"
#include "ingest/duckdb/stage.hpp"
#include "ingest/duckdb/table_growth.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace tid = tarvo_ingest::duckdb;
using tarvo_ingest::manifest::Load;
using Json = nlohmann::ordered_json;

namespace {

const char* kSchema = R"([{"name": "id", "type": "INTEGER"}, {"name": "day", "type": "DATE"},
                          {"name": "v", "type": "STRING"}, {"name": "n", "type": "INTEGER"},
                          {"name": "email", "type": "STRING"}])";

struct Warehouse {
  duck::Connection conn = std::move(tid::open_in_memory().value());
  tarvo_ingest::schema::TableSchema schema = tarvo_ingest::schema::read_table_schema(kSchema).value();

  void stage(const std::vector<Json>& rows, std::optional<std::string_view> latest_by = {}) {
    auto n = tid::stage_rows_by(conn, "t", schema.columns, rows, "2025-01-01T00:00:00.000000Z", latest_by);
    ASSERT_TRUE(n) << n.error().chain();
  }
  void sql(const std::string& text) {
    auto r = conn.query(text);
    ASSERT_TRUE(r) << text << ": " << r.error().chain();
  }
  // Every cell of the answer as text, the cells of a row joined by "|", NULL as "-".
  std::vector<std::string> rows(const std::string& text) {
    auto r = conn.query(text);
    EXPECT_TRUE(r) << text << ": " << r.error().chain();
    std::vector<std::string> out;
    if (!r) return out;
    for (std::size_t i = 0; i < r->row_count(); ++i) {
      std::string line;
      for (std::size_t c = 0; c < r->column_count(); ++c) {
        if (c > 0) line += "|";
        line += r->text(i, c).value().value_or("-");
      }
      out.push_back(line);
    }
    return out;
  }
  std::string one(const std::string& text) {
    auto r = rows(text);
    return r.empty() ? "<none>" : r.front();
  }
  std::expected<tid::WriteOutcome, errs::Error> write(const tid::WriteRules& rules, std::size_t chunk = 2000) {
    return tid::write_stage_chunked(conn, tid::Place{}, "t", schema, rules, chunk);
  }
};

Json row(Json id, std::string v, std::string day = "2024-05-01") {
  return Json{{"id", std::move(id)}, {"day", std::move(day)}, {"v", std::move(v)}};
}

const std::vector<std::string> kId{"id"};

}  // namespace

// Stored: ids 0 and 1 on 2024-05-01, id 100000 on 2024-06-01. The window: N
// rows, ids i / 2 (each key twice but the last of an odd window), days
// alternating 2024-05-01 and 2024-05-02, v "r{i}".
TEST(WriteStage, FourModesOnSmallAndLargeWindows) {
  struct Case {
    Load mode;
    bool keyed;
    int rows;
    std::uint64_t written;
    const char* total;     // rows in the table afterwards
    const char* first;     // v of id 0 (the later-staged twin wins a merge)
    const char* far_away;  // v of id 100000
  } cases[] = {
      {Load::Merge, true, 2000, 1000, "1001", "r1", "old"},
      {Load::Merge, true, 2001, 1001, "1002", "r1", "old"},
      {Load::Append, false, 2000, 2000, "2003", "old|r0|r1", "old"},
      {Load::Append, false, 2001, 2001, "2004", "old|r0|r1", "old"},
      {Load::PartitionReplace, false, 2000, 2000, "2001", "r0|r1", "old"},
      {Load::PartitionReplace, false, 2001, 2001, "2002", "r0|r1", "old"},
      {Load::FullReplace, true, 2000, 1000, "1000", "r1", "<none>"},
      {Load::FullReplace, true, 2001, 1001, "1001", "r1", "<none>"},
      {Load::FullReplace, false, 2001, 2001, "2001", "r0|r1", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " keyed " << c.keyed << " rows " << c.rows);
    Warehouse w;
    ASSERT_TRUE(tid::ensure_table(w.conn, "t", w.schema));
    w.sql(
        "INSERT INTO raw.t (id, day, v) VALUES (0, '2024-05-01', 'old'), (1, '2024-05-01', 'old'), (100000, "
        "'2024-06-01', 'old')");
    std::vector<Json> window;
    for (int i = 0; i < c.rows; ++i) {
      window.push_back(row(i / 2, "r" + std::to_string(i), i % 2 == 0 ? "2024-05-01" : "2024-05-02"));
    }
    w.stage(window);
    tid::WriteRules rules{.mode = c.mode, .partition_field = "day"};
    if (c.keyed) rules.unique_keys = kId;
    auto out = w.write(rules);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->rows_written, c.written);
    EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM raw.t"), c.total);
    EXPECT_EQ(w.one("SELECT string_agg(v, '|' ORDER BY v) FROM raw.t WHERE id = 0"), c.first);
    EXPECT_EQ(w.one("SELECT v FROM raw.t WHERE id = 100000"), c.far_away);
    EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM duckdb_tables() WHERE temporary"), "0") << "work tables remain";
  }
}

// 7, 07 and 7.0 are one integer: a merge keeps one row for them, whichever
// path the window takes.
TEST(WriteStage, DeduplicatesByTypedKeys) {
  for (std::size_t chunk : {std::size_t{2000}, std::size_t{2}}) {
    SCOPED_TRACE(chunk);
    Warehouse w;
    w.stage({row("7", "a"), row("07", "b"), row("7.0", "c"), row(8, "d")});
    auto out = w.write({.mode = Load::Merge, .unique_keys = kId}, chunk);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->rows_written, 2u);
    EXPECT_EQ(w.rows("SELECT id::VARCHAR, v FROM raw.t ORDER BY id"), (std::vector<std::string>{"7|c", "8|d"}));
  }
}

TEST(WriteStage, WinnerRules) {
  struct Case {
    const char* name;
    std::vector<Json> rows;
    const char* winner;
  } cases[] = {
      {"greater latest wins", {{{"id", 7}, {"v", "a"}, {"at", 20}}, {{"id", 7}, {"v", "b"}, {"at", 10}}}, "a"},
      {"equal latest: staged last", {{{"id", 7}, {"v", "a"}, {"at", 10}}, {{"id", 7}, {"v", "b"}, {"at", 10}}}, "b"},
      {"no latest: staged last", {{{"id", 7}, {"v", "a"}}, {{"id", 7}, {"v", "b"}}}, "b"},
      {"a latest beats none", {{{"id", 7}, {"v", "a"}, {"at", 1}}, {{"id", 7}, {"v", "b"}}}, "a"},
      // NaN and infinity as text are no ordering value: such a row loses as one without.
      {"NaN is no latest",
       {{{"id", 7}, {"v", "a"}, {"at", "2024-01-01T00:00:00Z"}}, {{"id", 7}, {"v", "b"}, {"at", "NaN"}}},
       "a"},
      {"inf is no latest",
       {{{"id", 7}, {"v", "a"}, {"at", "17.5"}}, {{"id", 7}, {"v", "b"}, {"at", " Infinity "}}},
       "a"},
      {"-nan is no latest", {{{"id", 7}, {"v", "a"}, {"at", "-1e300"}}, {{"id", 7}, {"v", "b"}, {"at", "-nan"}}}, "a"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{2000}, std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.name << " chunk " << chunk);
      Warehouse w;
      w.stage(c.rows, "at");
      auto out = w.write({.mode = Load::Merge, .unique_keys = kId}, chunk);
      ASSERT_TRUE(out) << out.error().chain();
      EXPECT_EQ(w.rows("SELECT v FROM raw.t"), std::vector<std::string>{c.winner});
    }
  }
}

// A key that did not fit is never written (the archive keeps it); another
// column that did not fit is written as NULL. Both are counted.
TEST(WriteStage, MisfitsInKeysAndOtherColumns) {
  for (std::size_t chunk : {std::size_t{2000}, std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    Warehouse w;
    w.stage({Json{{"id", "abc"}, {"v", "a"}}, Json{{"id", 1}, {"n", "7.5"}, {"v", "b"}}, Json{{"id", 2}, {"v", "c"}}});
    auto out = w.write({.mode = Load::Merge, .unique_keys = kId}, chunk);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->rows_written, 2u);
    EXPECT_EQ(w.rows("SELECT id::VARCHAR, v, n::VARCHAR FROM raw.t ORDER BY id"),
              (std::vector<std::string>{"1|b|-", "2|c|-"}));
    EXPECT_EQ(out->drift.values, (std::map<std::string, std::uint64_t>{{"id", 1}, {"n", 1}}));
    EXPECT_EQ(w.rows("SELECT misfit_columns::VARCHAR FROM archive.t ORDER BY 1"),
              (std::vector<std::string>{"[id]", "[n]"}));
  }
}

TEST(WriteStage, KeepsStoredValuesWhenNull) {
  for (std::size_t chunk : {std::size_t{2000}, std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    Warehouse w;
    ASSERT_TRUE(tid::ensure_table(w.conn, "t", w.schema));
    w.sql("INSERT INTO raw.t (id, v, email) VALUES (1, 'old', 'a@x.io'), (2, 'old', 'b@x.io')");
    w.stage({Json{{"id", 1}, {"v", "new"}, {"email", nullptr}}, Json{{"id", 2}, {"v", "new"}, {"email", "c@x.io"}}});
    const std::vector<std::string> keep{"email"};
    auto out = w.write({.mode = Load::Merge, .unique_keys = kId, .keep_when_null = keep}, chunk);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(w.rows("SELECT id::VARCHAR, v, email FROM raw.t ORDER BY id"),
              (std::vector<std::string>{"1|new|a@x.io", "2|new|c@x.io"}));
  }
}

TEST(WriteStage, PartitionReplaceKeepsOtherDatesAndNullDays) {
  Warehouse w;
  ASSERT_TRUE(tid::ensure_table(w.conn, "t", w.schema));
  w.sql(
      "INSERT INTO raw.t (id, day, v) VALUES (1, '2024-05-01', 'old'), (2, '2024-05-02', 'old'), (3, '2024-05-03', "
      "'old')");
  w.stage({row(10, "new", "2024-05-01"), row(11, "new", "2024-05-02"), Json{{"id", 12}, {"v", "none"}}});
  auto out = w.write({.mode = Load::PartitionReplace, .partition_field = "day"});
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->rows_written, 3u);
  EXPECT_EQ(w.rows("SELECT id::VARCHAR, v FROM raw.t ORDER BY id"),
            (std::vector<std::string>{"3|old", "10|new", "11|new", "12|none"}));
}

// A report row read twice in one window, as a row that moved between two
// pages while they were read, counts once in the replaced day; without keys
// every staged row is kept.
TEST(WriteStage, PartitionReplaceWritesAKeyStagedTwiceOnce) {
  const std::vector<std::string> keys{"id", "day"};
  struct Case {
    std::vector<std::string> unique_keys;
    std::vector<std::string> stored;
  } cases[] = {
      {keys, {"3|2024-05-03|old", "10|2024-05-01|b", "11|2024-05-02|c"}},
      {{}, {"3|2024-05-03|old", "10|2024-05-01|a", "10|2024-05-01|b", "11|2024-05-02|c"}},
  };
  for (const auto& c : cases) {
    Warehouse w;
    ASSERT_TRUE(tid::ensure_table(w.conn, "t", w.schema));
    w.sql(
        "INSERT INTO raw.t (id, day, v) VALUES (1, '2024-05-01', 'old'), (10, '2024-05-01', 'old'), (3, "
        "'2024-05-03', 'old')");
    w.stage({row(10, "a", "2024-05-01"), row(11, "c", "2024-05-02"), row(10, "b", "2024-05-01")});
    auto out = w.write({.mode = Load::PartitionReplace, .unique_keys = c.unique_keys, .partition_field = "day"});
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->rows_written, c.stored.size() - 1);
    EXPECT_EQ(w.rows("SELECT id::VARCHAR, day::VARCHAR, v FROM raw.t ORDER BY id, v"), c.stored)
        << c.unique_keys.size();
  }
}

// A key read on two days of one window is written once, on the day staged
// last, and both days are replaced: the day it left keeps no older rows, so
// the key is not in the table twice.
TEST(WriteStage, PartitionReplaceReplacesEveryDayOfTheWindow) {
  Warehouse w;
  ASSERT_TRUE(tid::ensure_table(w.conn, "t", w.schema));
  w.sql(
      "INSERT INTO raw.t (id, day, v) VALUES (1, '2024-05-01', 'old'), (10, '2024-05-01', 'old'), (3, '2024-05-03', "
      "'old')");
  w.stage({row(10, "a", "2024-05-01"), row(10, "b", "2024-05-02")});
  auto out = w.write({.mode = Load::PartitionReplace, .unique_keys = kId, .partition_field = "day"});
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->rows_written, 1u);
  EXPECT_EQ(w.rows("SELECT id::VARCHAR, day::VARCHAR, v FROM raw.t ORDER BY id, day"),
            (std::vector<std::string>{"3|2024-05-03|old", "10|2024-05-02|b"}));
}

// A row of a replaced day whose key did not convert is no copy of another
// row: it is written (with a NULL key, and kept in the archive) as it is
// without keys, and neither it nor a row with a real NULL key pushes out the
// other.
TEST(WriteStage, PartitionReplaceWritesRowsWhoseKeysDidNotFit) {
  Warehouse w;
  w.stage({row(nullptr, "null key"), row("abc", "bad key"), row("xyz", "bad too"), row(nullptr, "null again"),
           row(7, "seven")});
  auto out = w.write({.mode = Load::PartitionReplace, .unique_keys = kId, .partition_field = "day"});
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->rows_written, 4u);
  EXPECT_EQ(w.rows("SELECT coalesce(id::VARCHAR, 'NULL'), v FROM raw.t ORDER BY v"),
            (std::vector<std::string>{"NULL|bad key", "NULL|bad too", "NULL|null again", "7|seven"}));
  EXPECT_EQ(out->drift.values, (std::map<std::string, std::uint64_t>{{"id", 2}}));
  EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM archive.t"), "2");
}

// A window without rows leaves a merged, appended or date-replaced table as
// it was. A whole read that gave none replaces the table with none: the
// provider's list is empty now, where its old rows stayed for good; a table
// never made stays unmade.
TEST(WriteStage, AWindowWithoutRowsEmptiesOnlyAReplacedTable) {
  const std::string date = "v";
  struct Case {
    tid::WriteRules rules;
    std::vector<std::string> left;
  } cases[] = {
      {{.mode = Load::FullReplace, .unique_keys = kId}, {}},
      {{.mode = Load::FullReplace}, {}},
      {{.mode = Load::Merge, .unique_keys = kId}, {"old"}},
      {{.mode = Load::Append}, {"old"}},
      {{.mode = Load::PartitionReplace, .partition_field = date}, {"old"}},
  };
  for (const auto& c : cases) {
    Warehouse w;
    ASSERT_TRUE(tid::ensure_table(w.conn, "t", w.schema));
    w.sql("INSERT INTO raw.t (id, v) VALUES (1, 'old')");
    w.stage({});
    auto out = w.write(c.rules);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->rows_written, 0u);
    EXPECT_EQ(w.rows("SELECT v FROM raw.t"), c.left) << static_cast<int>(c.rules.mode);
  }
  Warehouse none;
  none.stage({});
  auto out = none.write({.mode = Load::FullReplace});
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(none.one("SELECT CAST(count(*) AS VARCHAR) FROM duckdb_tables() WHERE table_name = 't'"), "0");
}

TEST(WriteStage, RefusesRulesThatCannotHold) {
  const std::vector<std::string> email{"email"}, ghost{"ghost"}, none{};
  struct Case {
    tid::WriteRules rules;
    const char* error;
  } cases[] = {
      {{.mode = Load::Merge, .unique_keys = kId, .keep_when_null = ghost}, "kept column ghost is not a column of t"},
      {{.mode = Load::Append, .keep_when_null = email}, "keeping stored values in t is only for a merge"},
      {{.mode = Load::Merge, .unique_keys = ghost}, "unique key ghost is not a column of t"},
      {{.mode = Load::Merge, .unique_keys = none}, "merging into t needs unique keys"},
      {{.mode = Load::PartitionReplace}, "replacing dates in t needs a partition field"},
  };
  for (const auto& c : cases) {
    Warehouse w;
    w.stage({row(1, "a")});
    auto out = w.write(c.rules);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().chain(), c.error);
    EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM temp.main._stage_t"), "1") << "the staged rows stay";
  }
}

// Ranges of two rows; the third range holds a row the table refuses. The
// first two ranges stay written, the third key keeps its stored row, the
// staging table survives, and nothing is archived until the window is
// written whole: read again, its misfit is archived and counted once.
TEST(WriteStage, FailureInTheMiddleOfALargeMerge) {
  Warehouse w;
  w.sql(
      "CREATE SCHEMA raw; CREATE TABLE raw.t (id BIGINT, day DATE, v VARCHAR CHECK (v <> 'boom'), n BIGINT, email "
      "VARCHAR)");
  w.sql("INSERT INTO raw.t (id, v) VALUES (1, 'old'), (2, 'old'), (3, 'old'), (4, 'old'), (5, 'old'), (6, 'old')");
  std::vector<Json> window{row(6, "twin"), row(1, "new"),  row(2, "new"), row(3, "new"),
                           row(4, "new"),  row(5, "boom"), row(6, "new")};
  window[0]["n"] = "z";  // a misfit in a row that loses to its twin
  window[1]["n"] = "x";  // a misfit in the first range
  w.stage(window);
  auto failed = w.write({.mode = Load::Merge, .unique_keys = kId}, 2);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().chain().starts_with("writing into t: ")) << failed.error().chain();
  EXPECT_EQ(w.rows("SELECT id::VARCHAR, v FROM raw.t ORDER BY id"),
            (std::vector<std::string>{"1|new", "2|new", "3|new", "4|new", "5|old", "6|old"}));
  EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM temp.main._stage_t"), "7");
  EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM duckdb_tables() WHERE schema_name = 'archive'"), "0");

  // The run abandons the window and reads it again once the cause is gone.
  ASSERT_TRUE(tid::drop_stage(w.conn, "t"));
  w.sql("DELETE FROM raw.t WHERE id = 5");
  window[5]["v"] = "new";
  w.stage(window);
  auto again = w.write({.mode = Load::Merge, .unique_keys = kId}, 2);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->rows_written, 6u);
  EXPECT_EQ(again->drift.values, (std::map<std::string, std::uint64_t>{{"n", 2}}));
  EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM archive.t"), "2");
  EXPECT_EQ(w.rows("SELECT id::VARCHAR, v FROM raw.t ORDER BY id"),
            (std::vector<std::string>{"1|new", "2|new", "3|new", "4|new", "5|new", "6|new"}));
}

// A large append commits the window once: a failure writes nothing.
TEST(WriteStage, FailedLargeAppendWritesNothing) {
  Warehouse w;
  w.sql(
      "CREATE SCHEMA raw; CREATE TABLE raw.t (id BIGINT, day DATE, v VARCHAR CHECK (v <> 'boom'), n BIGINT, email "
      "VARCHAR)");
  w.stage({row(1, "a"), Json{{"id", 2}, {"v", "b"}, {"extra", 1}}, row(3, "c"), row(4, "boom")});
  auto failed = w.write({.mode = Load::Append}, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM raw.t"), "0");
  EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM duckdb_tables() WHERE schema_name = 'archive'"), "0");
}

// A row whose key did not convert takes no part in choosing a key's winner:
// it cannot push out a row with a real NULL key, in either path.
TEST(WriteStage, KeyMisfitsDoNotWinOverNullKeys) {
  for (std::size_t chunk : {std::size_t{2000}, std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    Warehouse w;
    w.stage({Json{{"id", nullptr}, {"v", "null key"}}, Json{{"id", "abc"}, {"v", "bad key"}}});
    auto out = w.write({.mode = Load::Merge, .unique_keys = kId}, chunk);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(w.rows("SELECT coalesce(id::VARCHAR, 'NULL'), v FROM raw.t"), std::vector<std::string>{"NULL|null key"});
    EXPECT_EQ(out->drift.values, (std::map<std::string, std::uint64_t>{{"id", 1}}));
  }
}

// Every staged row that did not fit or carried an unknown field is archived
// and counted once, whether it is written or not: a merge's losing twin and
// its row with a key that did not convert as much as its winners, in a small
// window and in ranges of one row.
TEST(WriteStage, ArchivesWrittenAndUnwrittenRowsOnce) {
  const std::vector<Json> window{
      Json{{"id", 1}, {"v", "loser"}, {"n", "x"}},           Json{{"id", 1}, {"v", "winner"}},
      Json{{"id", 2}, {"v", "b"}, {"n", "y"}, {"extra", 1}}, Json{{"id", "abc"}, {"v", "bad key"}},
      Json{{"id", 3}, {"v", "c"}, {"extra", nullptr}},
  };
  struct Case {
    Load mode;
    std::uint64_t written;
    std::vector<std::string> stored;  // id|v
  } cases[] = {
      {Load::Merge, 3, {"1|winner", "2|b", "3|c"}},
      {Load::Append, 5, {"-|bad key", "1|loser", "1|winner", "2|b", "3|c"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{2000}, std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " chunk " << chunk);
      Warehouse w;
      w.stage(window);
      auto out =
          w.write({.mode = c.mode, .unique_keys = c.mode == Load::Merge ? kId : std::vector<std::string>{}}, chunk);
      ASSERT_TRUE(out) << out.error().chain();
      EXPECT_EQ(out->rows_written, c.written);
      EXPECT_EQ(w.rows("SELECT id::VARCHAR, v FROM raw.t ORDER BY id NULLS FIRST, v"), c.stored);
      EXPECT_EQ(out->drift.values, (std::map<std::string, std::uint64_t>{{"id", 1}, {"n", 2}}));
      EXPECT_EQ(out->drift.fields, (std::map<std::string, std::uint64_t>{{"extra", 2}}));
      EXPECT_EQ(w.rows("SELECT misfit_columns::VARCHAR || unknown_fields::VARCHAR || (record->>'v') FROM archive.t "
                       "ORDER BY 1"),
                (std::vector<std::string>{"[][extra]c", "[id][]bad key", "[n][]loser", "[n][extra]b"}));
    }
  }
}

// A window whose every row is written (distinct keys that all convert, or an
// append) gives the same table in one statement as in ranges of one and two
// rows: a NULL key replaces the stored NULL key, a value that did not fit is
// written as NULL and archived once, a kept column keeps its stored value.
TEST(WriteStage, WindowsWrittenWholeInAnyRanges) {
  const std::vector<Json> window{
      Json{{"id", nullptr}, {"v", "null key"}},
      Json{{"id", 1}, {"v", "b"}, {"n", "7.5"}, {"email", nullptr}},
      Json{{"id", "2"}, {"v", "c"}, {"n", "3"}, {"extra", nullptr}},
  };
  const std::vector<std::string> keep{"email"}, none{};
  struct Case {
    const char* name;
    Load mode;
    bool keyed;
    std::uint64_t written;
    std::vector<std::string> stored;  // id|v|n|email
  } cases[] = {
      {"merge", Load::Merge, true, 3, {"-|null key|-|-", "1|b|-|a@x.io", "2|c|3|-"}},
      {"append", Load::Append, false, 3, {"-|null key|-|-", "-|old|-|-", "1|b|-|-", "1|old|-|a@x.io", "2|c|3|-"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{2000}, std::size_t{2}, std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.name << " chunk " << chunk);
      Warehouse w;
      ASSERT_TRUE(tid::ensure_table(w.conn, "t", w.schema));
      w.sql("INSERT INTO raw.t (id, v, email) VALUES (NULL, 'old', NULL), (1, 'old', 'a@x.io')");
      w.stage(window);
      tid::WriteRules rules{.mode = c.mode};
      if (c.keyed) {
        rules.unique_keys = kId;
        rules.keep_when_null = keep;
      }
      auto out = w.write(rules, chunk);
      ASSERT_TRUE(out) << out.error().chain();
      EXPECT_EQ(out->rows_written, c.written);
      EXPECT_EQ(w.rows("SELECT id::VARCHAR, v, n::VARCHAR, email FROM raw.t ORDER BY id NULLS FIRST, v"), c.stored);
      EXPECT_EQ(out->drift.values, (std::map<std::string, std::uint64_t>{{"n", 1}}));
      EXPECT_EQ(out->drift.fields, (std::map<std::string, std::uint64_t>{{"extra", 1}}));
      EXPECT_EQ(w.rows("SELECT misfit_columns::VARCHAR || unknown_fields::VARCHAR || (record->>'v') FROM archive.t "
                       "ORDER BY 1"),
                (std::vector<std::string>{"[][extra]c", "[n][]b"}));
      EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM duckdb_tables() WHERE temporary"), "0") << "work tables remain";
    }
  }
}

// A write that fails keeps what the mode says (a merge its committed ranges,
// an append and a small window nothing), keeps the staged rows for the
// retry, archives nothing, and leaves no typed rows behind in memory.
TEST(WriteStage, FailedWritesKeepTheStageAndDropTheirWorkTables) {
  struct Case {
    const char* name;
    Load mode;
    std::size_t chunk;
    std::vector<std::string> stored;  // id|v afterwards
  } cases[] = {
      {"small merge", Load::Merge, 2000, {"1|old", "2|old", "3|old", "4|old"}},
      {"large merge", Load::Merge, 2, {"1|new", "2|new", "3|old", "4|old"}},
      {"small append", Load::Append, 2000, {"1|old", "2|old", "3|old", "4|old"}},
      {"large append", Load::Append, 2, {"1|old", "2|old", "3|old", "4|old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Warehouse w;
    w.sql(
        "CREATE SCHEMA raw; CREATE TABLE raw.t (id BIGINT, day DATE, v VARCHAR CHECK (v <> 'boom'), n BIGINT, email "
        "VARCHAR)");
    w.sql("INSERT INTO raw.t (id, v) VALUES (1, 'old'), (2, 'old'), (3, 'old'), (4, 'old')");
    std::vector<Json> window{row(1, "new"), row(2, "new"), row(3, "boom"), row(4, "new")};
    window[0]["n"] = "x";
    w.stage(window);
    tid::WriteRules rules{.mode = c.mode};
    if (c.mode == Load::Merge) rules.unique_keys = kId;
    auto failed = w.write(rules, c.chunk);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().chain().starts_with("writing into t: ")) << failed.error().chain();
    EXPECT_EQ(w.rows("SELECT id::VARCHAR, v FROM raw.t ORDER BY id, v"), c.stored);
    EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM temp.main._stage_t"), "4");
    EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM duckdb_tables() WHERE schema_name = 'archive'"), "0");
    EXPECT_EQ(w.rows("SELECT table_name FROM duckdb_tables() WHERE temporary AND table_name IN ('checked', "
                     "'incoming') ORDER BY 1"),
              std::vector<std::string>{});
  }
}

// Staged keys that are one typed key (two NULLs, 7 and 7.0, 0 and -0 in a
// FLOAT, a text and its equal) keep one row, the one staged last, whether the
// window is written in one statement or in ranges; keys that all differ keep
// every row.
TEST(WriteStage, EqualTypedKeysKeepOneRowInEveryPath) {
  struct Case {
    const char* type;
    std::vector<Json> keys;
    std::vector<std::string> stored;  // k|v
  } cases[] = {
      {"INTEGER", {nullptr, nullptr}, {"-|1"}},
      {"INTEGER", {7, "7.0", 8}, {"7|1", "8|2"}},
      {"FLOAT", {0.0, -0.0}, {"-0.0|1"}},
      {"STRING", {"a", "a", "b"}, {"a|1", "b|2"}},
      {"STRING", {"a", "b", nullptr}, {"-|2", "a|0", "b|1"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{2000}, std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.type << " " << Json(c.keys).dump() << " chunk " << chunk);
      Warehouse w;
      w.schema = tarvo_ingest::schema::read_table_schema(
                     fmt::format(R"([{{"name": "k", "type": "{}"}}, {{"name": "v", "type": "INTEGER"}}])", c.type))
                     .value();
      std::vector<Json> window;
      for (std::size_t i = 0; i < c.keys.size(); ++i) window.push_back(Json{{"k", c.keys[i]}, {"v", i}});
      w.stage(window);
      const std::vector<std::string> key{"k"};
      auto out = w.write({.mode = Load::Merge, .unique_keys = key}, chunk);
      ASSERT_TRUE(out) << out.error().chain();
      EXPECT_EQ(out->rows_written, c.stored.size());
      EXPECT_EQ(w.rows("SELECT k::VARCHAR, v::VARCHAR FROM raw.t ORDER BY k NULLS FIRST"), c.stored);
    }
  }
}

// What a window's commit adds (its cursor row) goes in the transaction that
// makes the window final, in every path: a window that fails adds nothing.
TEST(WriteStage, StatementsOfTheWindowsTransactionGoWithItsRows) {
  struct Case {
    Load mode;
    std::size_t chunk;
  } cases[] = {{Load::Append, 2000}, {Load::Append, 2},         {Load::Merge, 2000},
               {Load::Merge, 2},     {Load::FullReplace, 2000}, {Load::PartitionReplace, 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in ranges of {}", static_cast<int>(c.mode), c.chunk));
    Warehouse w;
    w.sql(
        "CREATE SCHEMA raw; CREATE TABLE raw.t (id BIGINT, day DATE, v VARCHAR CHECK (v <> 'boom'), n BIGINT, email "
        "VARCHAR); CREATE TABLE marks (n INTEGER)");
    const tid::WriteRules rules{
        .mode = c.mode,
        .unique_keys = c.mode == Load::Merge ? std::span<const std::string>(kId) : std::span<const std::string>(),
        .partition_field = c.mode == Load::PartitionReplace ? std::optional<std::string_view>("day") : std::nullopt,
        .in_transaction = "INSERT INTO marks VALUES (1);"};
    w.stage({row(1, "a"), row(2, "b"), row(3, "c")});
    auto written = w.write(rules, c.chunk);
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(written->rows_written, 3u);
    EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM marks"), "1");

    // The last range fails: the window is not final and adds no mark.
    w.stage({row(4, "d"), row(5, "e"), row(6, "boom")});
    ASSERT_FALSE(w.write(rules, c.chunk));
    EXPECT_EQ(w.one("SELECT count(*)::VARCHAR FROM marks"), "1");
  }
}

// Columns named like the merge's own typed values ("_typed_1", in any letter
// case) load their values as any other column does, keys and kept values
// among them, in one statement and in ranges: key 7 is staged twice, and its
// later row's missing date keeps the stored one.
TEST(WriteStage, ColumnsNamedLikeTheTypedValuesLoadTheirOwnValues) {
  for (std::size_t chunk : {std::size_t{2000}, std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    Warehouse w;
    w.schema = tarvo_ingest::schema::read_table_schema(
                   R"([{"name": "_typed_1", "type": "INTEGER"}, {"name": "_TYPED_0", "type": "STRING"},
                       {"name": "__typed_2", "type": "DATE"}, {"name": "n", "type": "INTEGER"}])")
                   .value();
    ASSERT_TRUE(tid::ensure_table(w.conn, "t", w.schema));
    w.sql("INSERT INTO raw.t VALUES (7, 'old', '2024-05-01', 1)");
    w.stage({Json{{"_typed_1", "07"}, {"_TYPED_0", "a"}, {"__typed_2", "2024-05-02"}, {"n", "2"}},
             Json{{"_typed_1", 8}, {"_TYPED_0", "b"}, {"__typed_2", "2024-05-03"}, {"n", 3}},
             Json{{"_typed_1", 7}, {"_TYPED_0", "c"}, {"n", 4}}});
    const std::vector<std::string> key{"_typed_1"};
    const std::vector<std::string> keep{"__typed_2"};
    auto out = w.write({.mode = Load::Merge, .unique_keys = key, .keep_when_null = keep}, chunk);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->rows_written, 2u);
    EXPECT_TRUE(out->drift.values.empty());
    EXPECT_EQ(w.rows("SELECT \"_typed_1\"::VARCHAR, \"_TYPED_0\", \"__typed_2\"::VARCHAR, n::VARCHAR FROM raw.t "
                     "ORDER BY 1"),
              (std::vector<std::string>{"7|c|2024-05-01|4", "8|b|2024-05-03|3"}));
  }
}
