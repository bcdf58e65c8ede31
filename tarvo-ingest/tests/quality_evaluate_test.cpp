// Evaluation of every check kind against a small in-memory warehouse, with
// the results' exact texts; the shared scan and the time limit of a run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/quality/quality.hpp"

namespace tarvo_ingest::quality {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

class QualityEvaluate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = duckdb::open_in_memory();
    ASSERT_TRUE(c) << c.error().chain();
    conn_.emplace(std::move(*c));
    exec("CREATE SCHEMA IF NOT EXISTS raw");
    // 1,000 rows: 150 NULL emails, 3 blank names, amounts 0..999.
    exec(
        "CREATE TABLE raw.people AS SELECT i AS id, CASE WHEN i < 150 THEN NULL ELSE 'p' || i END AS email, "
        "CASE WHEN i < 3 THEN '  ' WHEN i < 5 THEN 'N/A ' ELSE 'n' END AS name, i - 10 AS amount, "
        "TIMESTAMP '2024-05-01 00:00:00' + INTERVAL (i) MINUTE AS updated_at, {'id': i} AS payload "
        "FROM range(1000) t(i)");
    exec("CREATE TABLE raw.empty (id INTEGER)");
    exec("CREATE TABLE raw.ref AS SELECT * FROM range(1000) t(i)");
    exec("CREATE TABLE raw.subject AS SELECT * FROM range(1101) t(i)");
    exec("CREATE TABLE raw.big AS SELECT i, CASE WHEN i = 0 THEN NULL ELSE 'x' END AS v FROM range(30000) t(i)");
  }
  void exec(const std::string& sql) {
    auto r = conn_->query(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().chain();
  }
  CheckResult run(const char* table, Kind kind, json settings, CheckContext context = {},
                  std::optional<Target> ref = std::nullopt) {
    return evaluate(*conn_, Target{"raw", table}, ref, kind, settings, context, now_);
  }
  std::optional<duck::Connection> conn_;
  Clock::time_point now_ = std::chrono::sys_days(std::chrono::year(2024) / 5 / 2) + std::chrono::hours(6) +
                           std::chrono::minutes(27) + std::chrono::seconds(21) + std::chrono::milliseconds(600);
};

struct Expect {
  const char* table;
  Kind kind;
  json settings;
  CheckStatus status;
  const char* message;  // empty: none
  json expected;
  json actual;
};

TEST_F(QualityEvaluate, KindsGiveTheirResults) {
  const Expect cases[] = {
      {"people", Kind::NullRate, json{{"column_path", "email"}, {"max", 0.1}}, CheckStatus::Failed,
       "email: 15.00% null (150/1,000) violates <= 0.1", "<= 0.1", 0.15},
      {"empty", Kind::NullRate, json{{"column_path", "id"}, {"max", 0}}, CheckStatus::Passed, "", "<= 0", 0.0},
      {"people", Kind::NullKeyword, json{{"column_path", "name"}, {"max", 0}}, CheckStatus::Failed,
       "name: 0.20% look-alike-null (2/1,000) violates <= 0", "<= 0", 0.002},
      {"people", Kind::RowCount, json{{"threshold", "= 1000"}}, CheckStatus::Passed, "", "= 1000", 1000},
      {"people", Kind::RowCount, json{{"threshold", "= 1234"}}, CheckStatus::Failed, "row count 1,000 violates = 1234",
       "= 1234", 1000},
      {"empty", Kind::RowCount, json{{"min", 1}}, CheckStatus::Failed, "row count 0 violates >= 1", ">= 1", 0},
      {"people", Kind::RowCount, json{{"min", 1}, {"where", "email IS NULL --"}}, CheckStatus::Passed, "", ">= 1", 150},
      {"missing", Kind::RowCount, json{{"min", 1}}, CheckStatus::Failed, "table not found", nullptr, nullptr},
      {"missing", Kind::Freshness, json{{"max_age_hours", 1}, {"timestamp_column", "t"}}, CheckStatus::Error,
       "table not found", nullptr, nullptr},
      {"people", Kind::EmptyString, json{{"column_path", "email"}}, CheckStatus::Failed,
       "150 of 1000 rows have no email", "<= 0", 0.15},
      {"people", Kind::EmptyString, json{{"column_path", "name"}, {"include", {"empty"}}, {"max", 0.001}},
       CheckStatus::Failed, "name: 0.30% missing (3/1,000) violates <= 0.001", "<= 0.001", 0.003},
      {"people", Kind::Schema, json{{"required_columns", {"b", "a", "a", "id"}}}, CheckStatus::Failed,
       "missing required columns: a, b", json{{"required_columns", {"a", "b", "id"}}},
       json{{"missing", {"a", "b"}}, {"forbidden_present", json::array()}, {"type_mismatches", json::array()}}},
      {"people", Kind::Schema, json{{"required_columns", {"payload.id"}}, {"type_assertions", {{"amount", "numeric"}}}},
       CheckStatus::Failed, "type mismatch: amount (expected numeric, got INT64)",
       json{{"required_columns", {"payload.id"}}, {"type_assertions", {{"amount", "numeric"}}}},
       json{{"missing", json::array()},
            {"forbidden_present", json::array()},
            {"type_mismatches", {"amount (expected numeric, got INT64)"}}}},
      {"people", Kind::CustomSql, json{{"sql", "SELECT 0;;"}, {"expect", "single_value_true"}}, CheckStatus::Failed,
       "value 0 is falsy", "truthy value", 0},
      {"people", Kind::CustomSql, json{{"sql", "SELECT 'false'"}, {"expect", "single_value_true"}}, CheckStatus::Passed,
       "", "truthy value", "false"},
      {"people", Kind::CustomSql, json{{"sql", "SELECT * FROM range(3)"}, {"expect", "single_value_true"}},
       CheckStatus::Failed, "query returned 3 rows; expected exactly 1", "exactly 1 row", 3},
      {"people", Kind::CustomSql, json{{"sql", "SELECT 7"}, {"expect", "scalar"}, {"threshold", ">= 1"}},
       CheckStatus::Passed, "", ">= 1", 7.0},
      {"people", Kind::CustomSql, json{{"sql", "SELECT 0"}, {"expect", "scalar"}, {"threshold", ">= 1"}},
       CheckStatus::Failed, "value 0.0 violates >= 1", ">= 1", 0.0},
      {"people", Kind::CustomSql, json{{"sql", "SELECT NULL"}, {"expect", "scalar"}, {"threshold", ">= 1"}},
       CheckStatus::Error, "query result null is not numeric", nullptr, nullptr},
      {"people", Kind::CustomSql, json{{"sql", "SELECT '12'"}, {"expect", "scalar"}, {"threshold", ">= 1"}},
       CheckStatus::Passed, "", ">= 1", 12.0},
      {"people", Kind::CustomSql, json{{"sql", "SELECT id FROM raw.people WHERE id < 4"}}, CheckStatus::Failed,
       "query returned 4 rows; expected 0", "0 rows", 4},
      {"people", Kind::CustomSql,
       json{{"column_path", "amount"}, {"column_rule", {{"kind", "sign"}, {"sign", "non_negative"}}}},
       CheckStatus::Failed, "value 10.0 violates = 0", "= 0", 10.0},
      {"people", Kind::CustomSql,
       json{{"column_path", "email"}, {"column_rule", {{"kind", "pattern"}, {"pattern", "p[0-9]+"}}}},
       CheckStatus::Passed, "", "= 0", 0.0},
  };
  for (const auto& c : cases) {
    auto r = run(c.table, c.kind, c.settings);
    const std::string label = c.settings.dump();
    EXPECT_EQ(status_name(r.status), status_name(c.status)) << label << ": " << r.message.value_or("");
    EXPECT_EQ(r.message.value_or(""), c.message) << label;
    if (c.status != CheckStatus::Error) {
      EXPECT_EQ(r.expected, c.expected) << label;
      EXPECT_EQ(r.actual, c.actual) << label;
    }
  }
}

// A null-like word is lowered as DuckDB lowers the column's values, in every
// script: words whose capitals lie outside the Latin, basic Greek and basic
// Cyrillic letters (Greek with its accent, Vietnamese, full-width, Armenian)
// kept them, never matched a value, and the check passed.
TEST_F(QualityEvaluate, NullLikeWordsOfEveryScriptMatchTheirValues) {
  exec(
      "CREATE TABLE raw.words AS SELECT * FROM (VALUES ('\u03AC\u03B3\u03BD\u03C9\u03C3\u03C4\u03BF'), "
      "('kh\u00F4ng x\u00E1c \u0111\u1ECBnh'), ('\uFF4E\uFF4F\uFF4E\uFF45'), ('\u0579\u056F\u0561'), "
      "('n/a'), ('ok')) t(w)");
  const json words = {"\u0386\u0393\u039D\u03A9\u03A3\u03A4\u039F", "KH\u00D4NG X\u00C1C \u0110\u1ECANH",
                      "\uFF2E\uFF2F\uFF2E\uFF25", "\u0549\u053F\u0531", "N/A"};
  auto keyword = run("words", Kind::NullKeyword, json{{"column_path", "w"}, {"max", 0}, {"keywords", words}});
  EXPECT_EQ(keyword.message.value_or(""), "w: 83.33% look-alike-null (5/6) violates <= 0");
  auto missing = run("words", Kind::EmptyString,
                     json{{"column_path", "w"}, {"include", {"null_like"}}, {"keywords", words}, {"max", 0}});
  EXPECT_EQ(missing.message.value_or(""), "w: 83.33% missing (5/6) violates <= 0");
}

// Allowed values are written as texts; a number column's values are read as
// numbers (a DOUBLE writes 10 as 10.0, a DECIMAL as 10.00), a text column's
// as the texts they are.
TEST_F(QualityEvaluate, AllowedValuesCompareNumbersAsNumbers) {
  exec(
      "CREATE TABLE raw.amounts AS SELECT CAST(v AS DOUBLE) AS d, CAST(v AS DECIMAL(10, 2)) AS m, "
      "CAST(v AS INTEGER) AS i, CAST(v AS VARCHAR) AS t FROM (VALUES (10), (20), (-5), (30)) x(v)");
  struct Case {
    const char* column;
    json values;
    double invalid;
  } cases[] = {
      {"d", {"10", "20", "-5", "30"}, 0},
      {"m", {"10", "20", "-5", "30"}, 0},
      {"i", {"10", "20", "-5", "30"}, 0},
      {"t", {"10", "20", "-5", "30"}, 0},
      {"d", {"10", "20"}, 2},
      {"m", {"10.0", "2e1", "x"}, 2},
      {"t", {"10.0", "20"}, 3},
      {"d", {"ten"}, 4},
  };
  for (const auto& c : cases) {
    auto r = run("amounts", Kind::CustomSql,
                 json{{"column_path", c.column}, {"column_rule", {{"kind", "allowed_values"}, {"values", c.values}}}});
    EXPECT_EQ(r.actual, c.invalid) << c.column << " " << c.values.dump() << ": " << r.message.value_or("");
  }
}

// A sign or range rule compares the column in its own type; on a column of
// other values the check's error says what the column holds, alone or in a
// scan shared with other checks of the table.
TEST_F(QualityEvaluate, ASignOrRangeRuleOnOtherValuesSaysWhatTheColumnHolds) {
  exec(
      "CREATE TABLE raw.typed AS SELECT CAST(v AS VARCHAR) AS t, v AS n, DATE '2024-01-01' AS d, {'x': v} AS s "
      "FROM (VALUES (10), (20), (-5)) x(v)");
  const json non_negative{{"kind", "sign"}, {"sign", "non_negative"}};
  const json positive{{"kind", "sign"}, {"sign", "positive"}};
  const json numbers{{"kind", "range"}, {"value_type", "number"}, {"operator", "gte"}, {"min", "1"}};
  const json dates{{"kind", "range"}, {"value_type", "date"}, {"min", "2024-01-01"}};
  struct Case {
    const char* column;
    json rule;
    CheckStatus status;
    std::string message;
  } cases[] = {
      {"t", non_negative, CheckStatus::Error, "t holds text, not numbers, so it cannot be tested as non-negative."},
      {"t", positive, CheckStatus::Error, "t holds text, not numbers, so it cannot be tested as positive."},
      {"t", numbers, CheckStatus::Error, "t holds text, not numbers, so it cannot be tested against a number range."},
      {"t", dates, CheckStatus::Error, "t holds text, not dates, so it cannot be tested against a date range."},
      {"d", non_negative, CheckStatus::Error,
       "d holds DATE values, not numbers, so it cannot be tested as non-negative."},
      {"n", dates, CheckStatus::Error,
       "n holds INTEGER values, not dates, so it cannot be tested against a date range."},
      {"s", numbers, CheckStatus::Error,
       "s holds STRUCT(x INTEGER) values, not numbers, so it cannot be tested against a number range."},
      {"s.x", non_negative, CheckStatus::Failed, "value 1.0 violates = 0"},
      {"n", numbers, CheckStatus::Failed, "value 1.0 violates = 0"},
      {"d", dates, CheckStatus::Passed, ""},
  };
  std::vector<CheckInput> together{{Target{"raw", "typed"}, std::nullopt, Kind::RowCount, json{{"min", 1}}, {}}};
  for (const auto& c : cases) {
    const json settings{{"column_path", c.column}, {"column_rule", c.rule}};
    together.push_back({Target{"raw", "typed"}, std::nullopt, Kind::CustomSql, settings, {}});
    auto r = run("typed", Kind::CustomSql, settings);
    EXPECT_EQ(status_name(r.status), status_name(c.status)) << settings.dump();
    EXPECT_EQ(r.message.value_or(""), c.message) << settings.dump();
  }
  auto shared = evaluate_all(*conn_, together, now_);
  EXPECT_EQ(shared[0].status, CheckStatus::Passed);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(shared[i + 1].message.value_or(""), cases[i].message) << together[i + 1].settings.dump();
  // Another failure of the statement is still told as the database tells it.
  auto missing = run("typed", Kind::CustomSql, json{{"column_path", "no_such"}, {"column_rule", non_negative}});
  EXPECT_TRUE(missing.message.value_or("").starts_with("query failed: ")) << missing.message.value_or("");
}

TEST_F(QualityEvaluate, EmptyStringComparesTheExactCount) {
  // One missing value among 30,000 rounds to a rate of 0 but still breaks "at most 0".
  auto r = run("big", Kind::EmptyString, json{{"column_path", "v"}, {"max", 0}});
  EXPECT_EQ(r.status, CheckStatus::Failed);
  EXPECT_EQ(r.actual, 0.0);
  EXPECT_EQ(r.message.value_or(""), "1 of 30000 rows have no v");
  EXPECT_EQ(r.metadata["empties"], 1);
}

TEST_F(QualityEvaluate, DriftAgainstAReference) {
  const Target ref{"raw", "ref"};
  auto over = run("subject", Kind::DeltaRowCount, json{{"ref_subject_id", "raw.ref"}, {"tolerance_pct", 10}}, {}, ref);
  EXPECT_EQ(over.status, CheckStatus::Failed);
  EXPECT_EQ(over.message.value_or(""), "row count drift 10.10% (1,101 vs ref 1,000) violates |delta_pct| <= 10");
  EXPECT_EQ(over.actual, 10.1);
  EXPECT_EQ(over.metadata.dump(), R"({"ref_count":1000,"subject_count":1101,"ref":"raw.ref"})");
  auto within = run("subject", Kind::DeltaRowCount,
                    json{{"ref_subject_id", "raw.ref"}, {"tolerance_pct", 10}, {"where", "i < 1100"}}, {}, ref);
  EXPECT_EQ(within.status, CheckStatus::Passed);
  // A drift of exactly the bound (70 rows more than 1,000: 7 %) is on it; the
  // clause is read in both tables.
  for (const char* where : {"i < 1070"}) {
    for (auto [bounds, status] : {std::pair{json{{"tolerance_pct", 7}}, CheckStatus::Passed},
                                  std::pair{json{{"threshold", "<= 7"}}, CheckStatus::Passed},
                                  std::pair{json{{"threshold", "< 7"}}, CheckStatus::Failed},
                                  std::pair{json{{"threshold", ">= 7"}}, CheckStatus::Passed}}) {
      json settings = bounds;
      settings["ref_subject_id"] = "raw.ref";
      settings["where"] = where;
      auto r = run("subject", Kind::DeltaRowCount, settings, {}, ref);
      EXPECT_EQ(status_name(r.status), status_name(status)) << settings.dump() << ": " << r.message.value_or("");
      EXPECT_EQ(r.actual, 7.0) << settings.dump();
    }
  }
  auto both_empty = run("empty", Kind::DeltaRowCount, json{{"ref_subject_id", "raw.empty"}, {"tolerance_pct", 1}}, {},
                        Target{"raw", "empty"});
  EXPECT_EQ(both_empty.status, CheckStatus::Passed);
  EXPECT_EQ(both_empty.expected, "0 rows (matching ref)");
  auto threshold_wins = run("subject", Kind::DeltaRowCount,
                            json{{"ref_subject_id", "raw.ref"}, {"tolerance_pct", 50}, {"threshold", "<= 5"}}, {}, ref);
  EXPECT_EQ(threshold_wins.status, CheckStatus::Failed);
  auto no_ref = run("subject", Kind::DeltaRowCount, json{{"ref_subject_id", "x.y"}, {"tolerance_pct", 1}});
  EXPECT_EQ(no_ref.message.value_or(""),
            "delta_row_count requires subject_id and ref_subject_id to be tables in this workspace");
}

TEST_F(QualityEvaluate, FreshnessByColumnAndStream) {
  auto stale = run("people", Kind::Freshness, json{{"max_age_hours", 24}, {"timestamp_column", "updated_at"}});
  // Newest value 2024-05-01 16:39; now 2024-05-02 06:27:21.6: 13.81 hours.
  EXPECT_EQ(stale.status, CheckStatus::Passed);
  EXPECT_EQ(stale.expected, "stale_hours <= 24");
  EXPECT_EQ(stale.actual, 13.81);
  EXPECT_EQ(stale.metadata.dump(), R"({"last_sync_at":"2024-05-01T16:39:00+00:00","mode":"column"})");
  auto late = run("people", Kind::Freshness, json{{"max_age_hours", 1.5}, {"timestamp_column", "updated_at"}});
  EXPECT_EQ(late.message.value_or(""), "data is 13.8h stale; SLA is 1.5h");
  // Texts in mixed forms: the newest instant is 04:10:29Z, written with an
  // offset, where the largest text is the older 01:20:29Z.
  exec(
      "CREATE TABLE raw.stamps AS SELECT * FROM (VALUES ('2024-05-02T01:20:29Z'), ('2024-05-02 09:40:29+05:30'), "
      "(NULL), ('2024-05-01')) t(seen)");
  auto mixed = run("stamps", Kind::Freshness, json{{"max_age_hours", 3}, {"timestamp_column", "seen"}});
  EXPECT_EQ(mixed.status, CheckStatus::Passed) << mixed.message.value_or("");
  EXPECT_EQ(mixed.actual, 2.28);
  EXPECT_EQ(mixed.metadata["last_sync_at"], "2024-05-02T04:10:29+00:00");
  auto words = run("people", Kind::Freshness, json{{"max_age_hours", 1}, {"timestamp_column", "name"}});
  EXPECT_EQ(words.message.value_or(""), "name holds n, which is not a time");
  CheckContext off{.last_success = now_, .stream_off = true};
  auto skipped = run("people", Kind::Freshness, json{{"max_age_hours", 1}, {"mode", "stream"}, {"stream", "s"}}, off);
  EXPECT_EQ(skipped.status, CheckStatus::Skipped);
  EXPECT_EQ(skipped.message.value_or(""), "the stream is off");
  auto never = run("people", Kind::Freshness, json{{"max_age_hours", 1}, {"mode", "stream"}, {"stream", "s"}});
  EXPECT_EQ(never.message.value_or(""), "the stream has not completed a sync yet");
  CheckContext synced{.last_success = now_ - std::chrono::minutes(90)};
  auto by_stream =
      run("people", Kind::Freshness, json{{"max_age_hours", 2}, {"mode", "stream"}, {"stream", "s"}}, synced);
  EXPECT_EQ(by_stream.status, CheckStatus::Passed);
  EXPECT_EQ(by_stream.expected, "observation_age_hours <= 2");
}

TEST_F(QualityEvaluate, PolicyIsRecordedAndWarnSoftensAFailure) {
  auto warned = run("empty", Kind::RowCount, json{{"min", 1}, {"on_failure", "warn"}});
  EXPECT_EQ(warned.status, CheckStatus::Warning);
  EXPECT_EQ(warned.metadata.dump(), R"({"check_policy":{"on_failure":"warn","outcome":"failed"}})");
  auto blocked = run("empty", Kind::RowCount, json{{"min", 1}, {"on_failure", "block"}});
  EXPECT_EQ(blocked.status, CheckStatus::Failed);
  EXPECT_EQ(blocked.metadata["check_policy"]["outcome"], "failed");
  auto bad = run("empty", Kind::RowCount, json{{"min", 1}, {"on_failure", "Warn"}});
  EXPECT_EQ(bad.status, CheckStatus::Error);
  EXPECT_EQ(bad.message.value_or(""), "on_failure must be warn, block or none");
}

TEST_F(QualityEvaluate, WhereIsOneConditionOnTheCheckedTable) {
  const Target people{"raw", "people"};
  for (const char* fine : {"email IS NULL", "id < 10 AND name = 'n' -- rows of today", "amount BETWEEN 1 AND 5"}) {
    EXPECT_FALSE(where_problem(*conn_, people, fine, "row_count")) << fine;
  }
  const std::string refused = "row_count `where` must be one condition on the rows of raw.people, without subqueries";
  for (const char* bad : {"id IN (SELECT i FROM raw.ref)", "EXISTS (SELECT 1 FROM raw.ref)", "1=1 GROUP BY id",
                          "1=1 UNION ALL SELECT count(*) FROM raw.ref", "1=1 LIMIT 0", "id = 1) OR (1 = 1",
                          "(SELECT max(i) FROM raw.ref) > 0", "id = 1 /* unterminated", "1=1 ORDER BY id"}) {
    EXPECT_EQ(where_problem(*conn_, people, bad, "row_count").value_or(""), refused) << bad;
    auto r = run("people", Kind::RowCount, json{{"min", 1}, {"where", bad}});
    EXPECT_EQ(r.status, CheckStatus::Error) << bad;
    EXPECT_EQ(r.message.value_or(""), refused) << bad;
  }
}

TEST_F(QualityEvaluate, SharedScanGivesEachCheckItsOwnResult) {
  std::vector<CheckInput> checks = {
      {Target{"raw", "people"}, std::nullopt, Kind::NullRate, json{{"column_path", "email"}, {"max", 0.1}}, {}},
      {Target{"raw", "people"}, std::nullopt, Kind::RowCount, json{{"min", 1}}, {}},
      {Target{"raw", "people"}, std::nullopt, Kind::RowCount, json{{"min", 1}, {"where", "email IS NULL --"}}, {}},
      {Target{"raw", "people"}, std::nullopt, Kind::NullRate, json{{"column_path", "no_such"}, {"max", 0.1}}, {}},
      {Target{"raw", "people"}, std::nullopt, Kind::EmptyString, json{{"column_path", "name"}}, {}},
      {Target{"raw", "empty"}, std::nullopt, Kind::RowCount, json{{"min", 1}}, {}},
      {Target{"raw", "people"},
       std::nullopt,
       Kind::Freshness,
       json{{"max_age_hours", 24}, {"timestamp_column", "updated_at"}},
       {}},
  };
  auto together = evaluate_all(*conn_, checks, now_);
  ASSERT_EQ(together.size(), checks.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    auto alone = evaluate(*conn_, checks[i].target, checks[i].reference, checks[i].kind, checks[i].settings,
                          checks[i].context, now_);
    EXPECT_EQ(together[i].stored(), alone.stored()) << i;
    EXPECT_EQ(together[i].status, alone.status) << i;
  }
  // Only the check of the missing column reports the database's error.
  EXPECT_EQ(together[3].status, CheckStatus::Error);
  EXPECT_TRUE(together[3].message->starts_with("query failed: ")) << *together[3].message;
  EXPECT_EQ(together[0].status, CheckStatus::Failed);
}

// A watch whose limit has always passed.
struct Expired : Watch {
  int begun = 0;
  void begin() override { ++begun; }
  std::optional<std::string> end() override { return "The check took longer than 30 seconds and was stopped."; }
};

TEST_F(QualityEvaluate, AStoppedCheckIsAnErrorWithTheWatchSentence) {
  // The data did not break the checks, so none of them failed, and a
  // blocking one guards nothing.
  Expired watch;
  std::vector<CheckInput> checks = {
      {Target{"raw", "people"}, std::nullopt, Kind::RowCount, json{{"min", 1}, {"on_failure", "block"}}, {}},
      {Target{"raw", "people"},
       std::nullopt,
       Kind::NullRate,
       json{{"column_path", "email"}, {"max", 1}, {"on_failure", "warn"}},
       {}},
      {Target{"raw", "people"}, std::nullopt, Kind::CustomSql, json{{"sql", "SELECT 1"}}, {}},
  };
  auto results = evaluate_all(*conn_, checks, now_, &watch);
  EXPECT_EQ(watch.begun, 2);  // one shared scan, one custom statement
  for (const auto& r : results) {
    EXPECT_EQ(r.status, CheckStatus::Error);
    EXPECT_EQ(r.message.value_or(""), "The check took longer than 30 seconds and was stopped.");
    EXPECT_TRUE(r.expected.is_null() && r.actual.is_null());
  }
  EXPECT_EQ(results[0].metadata["check_policy"], (json{{"on_failure", "block"}, {"outcome", "error"}}));
  EXPECT_EQ(results[1].metadata["check_policy"]["outcome"], "error");
}

TEST(QualityEvaluateMemory, AStatementThatRunsOutOfMemoryIsAnErrorAndTheConnectionGoesOn) {
  // No spilling and a small limit, so a large sort cannot finish.
  auto db = duck::Database::open(
      ":memory:", duck::Config().set("max_memory", "16MB").set("temp_directory", "").set("threads", "1"));
  ASSERT_TRUE(db) << db.error().chain();
  auto conn = duck::Connection::connect(std::move(*db));
  ASSERT_TRUE(conn) << conn.error().chain();
  ASSERT_TRUE(conn->query("CREATE SCHEMA raw; CREATE TABLE raw.t AS SELECT * FROM range(3) r(i)"));
  const json heavy = "SELECT list(i ORDER BY random()) FROM range(20000000) t(i)";
  std::vector<CheckInput> checks = {
      {Target{"raw", "t"},
       std::nullopt,
       Kind::CustomSql,
       json{{"sql", heavy}, {"expect", "single_value_true"}, {"on_failure", "block"}},
       {}},
      {Target{"raw", "t"},
       std::nullopt,
       Kind::CustomSql,
       json{{"sql", heavy}, {"expect", "scalar"}, {"threshold", ">= 1"}},
       {}},
      {Target{"raw", "t"}, std::nullopt, Kind::RowCount, json{{"min", 1}}, {}},
  };
  auto results = evaluate_all(*conn, checks, Clock::now());
  for (int i : {0, 1}) {
    EXPECT_EQ(results[i].status, CheckStatus::Error) << i;
    EXPECT_EQ(results[i].message.value_or(""), kOutOfMemory) << i;
  }
  EXPECT_EQ(results[0].metadata["check_policy"]["outcome"], "error");
  EXPECT_EQ(results[2].status, CheckStatus::Passed) << results[2].message.value_or("");
}

}  // namespace
}  // namespace tarvo_ingest::quality
