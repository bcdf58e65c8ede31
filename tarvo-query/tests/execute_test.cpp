#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/execute/compiled.hpp"
#include "query/execute/values.hpp"

namespace tarvo_query {
namespace {

using error::QueryError;
using result::QueryRunSuccess;

duck::Connection memory_connection() {
  auto db = duck::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().message();
  auto c = duck::Connection::connect(*db);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Runs one SQL text through the compiled road and gives its success record.
QueryRunSuccess run_sql(duck::Connection& c, std::string_view sql, std::optional<std::uint64_t> compiled_limit = {},
                        execute::ExecuteOptions options = {}) {
  auto r = execute::execute_compiled(c, {.sql = sql, .result_row_limit = compiled_limit}, options);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
  if (!r) return {};
  return std::get<QueryRunSuccess>(std::move(*r));
}

std::string first_cell_json(duck::Connection& c, const std::string& expression) {
  auto run = run_sql(c, "SELECT " + expression + " AS v");
  if (run.rows.size() != 1) return "<no row>";
  return result::compact_json(run.rows[0][0].second);
}

TEST(ResultValue, OneRowPerDuckDbType) {
  auto c = memory_connection();
  struct Case {
    const char* expression;
    const char* json;
  } cases[] = {
      {"NULL", "null"},
      {"CAST(NULL AS INTEGER)", "null"},
      {"true", "true"},
      {"CAST(-5 AS TINYINT)", "-5"},
      {"CAST(-300 AS SMALLINT)", "-300"},
      {"CAST(-70000 AS INTEGER)", "-70000"},
      {"CAST(-9223372036854775808 AS BIGINT)", "-9223372036854775808"},
      {"CAST(255 AS UTINYINT)", "255"},
      {"CAST(65535 AS USMALLINT)", "65535"},
      {"CAST(4294967295 AS UINTEGER)", "4294967295"},
      {"CAST(18446744073709551615 AS UBIGINT)", "18446744073709551615"},
      {"CAST(9223372036854775807 AS HUGEINT)", "9223372036854775807"},
      {"CAST(9223372036854775808 AS HUGEINT)", "\"9223372036854775808\""},
      {"CAST(-9223372036854775808 AS HUGEINT)", "-9223372036854775808"},
      {"CAST(-9223372036854775809 AS HUGEINT)", "\"-9223372036854775809\""},
      {"CAST(-170141183460469231731687303715884105728 AS HUGEINT)", "\"-170141183460469231731687303715884105728\""},
      {"CAST(1.5 AS FLOAT)", "1.5"},
      {"CAST('infinity' AS FLOAT)", "null"},
      {"CAST(0.1 AS DOUBLE)", "0.1"},
      {"CAST('nan' AS DOUBLE)", "null"},
      {"CAST('-infinity' AS DOUBLE)", "null"},
      {"CAST(12.50 AS DECIMAL(10,2))", "12.5"},
      {"CAST(-0.05 AS DECIMAL(4,2))", "-0.05"},
      {"CAST(123456789012345678.9 AS DECIMAL(38,1))", "1.2345678901234568e17"},
      {"CAST(3 AS DECIMAL(3,0))", "3.0"},
      {"'caf\xC3\xA9'", "\"caf\xC3\xA9\""},
      {"'\\xFF\\x41'::BLOB",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"DATE '1970-01-01'", "\"1970-01-01\""},
      {"DATE '0001-03-01'", "\"0001-03-01\""},
      {"DATE '-0044-03-15'", "\"-735525\""},
      {"make_timestamp(1000000)", "\"1970-01-01T00:00:01Z\""},
      {"make_timestamp(1250000)", "\"1970-01-01T00:00:01.250Z\""},
      {"make_timestamp(1000001)", "\"1970-01-01T00:00:01.000001Z\""},
      {"make_timestamp(-1)", "\"1969-12-31T23:59:59.999999Z\""},
      {"CAST('2024-02-29 13:14:15' AS TIMESTAMP_S)", "\"2024-02-29T13:14:15Z\""},
      {"CAST('2024-02-29 13:14:15.5' AS TIMESTAMP_MS)", "\"2024-02-29T13:14:15.500Z\""},
      {"CAST('1970-01-01 00:00:01.123456789' AS TIMESTAMP_NS)", "\"1970-01-01T00:00:01.123456789Z\""},
      {"CAST('1969-12-31 23:59:59.999999999' AS TIMESTAMP_NS)", "\"1969-12-31T23:59:59.999999999Z\""},
      {"CAST('2024-01-01 12:00:00+02' AS TIMESTAMPTZ)", "\"2024-01-01T10:00:00Z\""},
      {"CAST('infinity' AS TIMESTAMP)", "\"9223372036854775807\""},
      {"CAST('12:34:56' AS TIME)", "\"TIME(45296000000)\""},
      {"INTERVAL '1 month 2 days 3 seconds'", "\"INTERVAL(months: 1, days: 2, micros: 3000000)\""},
      {"CAST(340282366920938463463374607431768211455 AS UHUGEINT)",
       "\"UHUGEINT(340282366920938463463374607431768211455)\""},
      {"[1, NULL, 3]", "\"LIST([INTEGER(1), NULL, INTEGER(3)])\""},
      {"{'a': 1, 'b': 'x'}", "\"STRUCT(a: INTEGER(1), b: VARCHAR(\\\"x\\\"))\""},
      {"MAP {'k': 2}", "\"MAP([STRUCT(key: VARCHAR(\\\"k\\\"), value: INTEGER(2))])\""},
      {"CAST([1, 2] AS INTEGER[2])", "\"ARRAY([INTEGER(1), INTEGER(2)])\""},
      {"CAST('b' AS ENUM('a', 'b'))", "\"ENUM(1, \\\"b\\\")\""},
      {"union_value(n := 4)", "\"UNION(n: INTEGER(4))\""},
      {"CAST('9a1c2b3d-0000-4000-8000-00000000000f' AS UUID)", "\"UUID(9a1c2b3d-0000-4000-8000-00000000000f)\""},
      {"CAST('10110' AS BIT)", "\"BIT(10110)\""},
  };
  for (const auto& k : cases) EXPECT_EQ(first_cell_json(c, k.expression), k.json) << k.expression;
}

TEST(ResultValue, TimestampTextEdges) {
  struct Case {
    std::int64_t count, per_second;
    const char* text;
  } cases[] = {
      {0, 1, "1970-01-01T00:00:00Z"},
      {-1, 1'000, "1969-12-31T23:59:59.999Z"},
      {1'123'456'789, 1'000'000'000, "1970-01-01T00:00:01.123456789Z"},
      {253402300799, 1, "9999-12-31T23:59:59Z"},
      {253402300800, 1, "253402300800"},
      {-62167219200, 1, "0000-01-01T00:00:00Z"},
      {-62167219201, 1, "-62167219201"},
  };
  for (const auto& k : cases) EXPECT_EQ(execute::timestamp_text(k.count, k.per_second), k.text) << k.count;
}

TEST(ExecuteCompiled, RowsInColumnOrderWithTheCompiledRecord) {
  auto c = memory_connection();
  result::QueryResultColumn col{.key = "a", .label = "A"};
  result::ResolutionEntry res{.measure_id = "m0", .kind = "ads", .semantic_name = "v_spend"};
  const std::string sql = "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y' ORDER BY a";
  auto r = execute::execute_compiled(c, {.sql = sql, .columns = {&col, 1}, .resolution = {&res, 1}}, {});
  ASSERT_TRUE(r);
  const auto& run = std::get<QueryRunSuccess>(*r);
  ASSERT_EQ(run.rows.size(), 2u);
  EXPECT_EQ(run.rows[1], (result::Row{{"a", result::Value(std::int64_t{2})}, {"b", result::Value("y")}}));
  EXPECT_EQ(run.columns, std::vector<result::QueryResultColumn>{col});
  EXPECT_EQ(run.resolution, std::vector<result::ResolutionEntry>{res});
  EXPECT_EQ(run.sql, sql);
  EXPECT_EQ(run.job_stats.row_count, 2u);
  EXPECT_EQ(run.job_stats.returned_row_count, 2u);
  EXPECT_EQ(run.job_stats.result_capped, std::nullopt);
  EXPECT_EQ(run.job_stats.job_id, std::nullopt);
  EXPECT_EQ(run.receipt.id.size(), 36u);
}

TEST(ExecuteCompiled, RepeatedColumnNameKeepsFirstPlaceAndLastValue) {
  auto c = memory_connection();
  auto run = run_sql(c, "SELECT 1 AS value, 'mid' AS other, 2 AS value");
  ASSERT_EQ(run.rows.size(), 1u);
  EXPECT_EQ(run.rows[0], (result::Row{{"value", result::Value(std::int64_t{2})}, {"other", result::Value("mid")}}));
}

TEST(ExecuteCompiled, CallerLimitFirstThenCompiledLimit) {
  auto c = memory_connection();
  struct Case {
    int rows;
    std::optional<std::uint64_t> compiled, caller;
    std::size_t kept;
    std::optional<bool> capped;
  } cases[] = {
      {250, 100, std::nullopt, 100, true},     {100, 100, std::nullopt, 100, std::nullopt},
      {250, 100, 500, 250, std::nullopt},      {5000, 100, 3000, 3000, true},
      {0, 100, std::nullopt, 0, std::nullopt}, {7000, std::nullopt, std::nullopt, 7000, std::nullopt},
  };
  for (const auto& k : cases) {
    auto run = run_sql(c, fmt::format("SELECT range AS i FROM range({})", k.rows), k.compiled, {.row_limit = k.caller});
    EXPECT_EQ(run.rows.size(), k.kept) << k.rows;
    EXPECT_EQ(run.job_stats.row_count, k.kept);
    EXPECT_EQ(run.job_stats.returned_row_count, k.kept);
    EXPECT_EQ(run.job_stats.result_capped, k.capped);
  }
}

TEST(ExecuteCompiled, FailuresAreClassified) {
  auto c = memory_connection();
  auto placeholder = execute::execute_compiled(c, {.sql = "SELECT ? AS a"}, {});
  ASSERT_FALSE(placeholder);
  EXPECT_EQ(placeholder.error().kind(), QueryError::Kind::Execution);
  EXPECT_NE(placeholder.error().display().find("Query execution failed: "), std::string::npos);
  auto missing = execute::execute_compiled(c, {.sql = "SELECT * FROM nowhere"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), QueryError::Kind::Execution);
  EXPECT_NE(missing.error().message().find("nowhere"), std::string::npos);
  // A failure while rows stream in drops what was read.
  auto late = execute::execute_compiled(
      c, {.sql = "SELECT CASE WHEN range < 100000 THEN range ELSE error('late failure') END AS v FROM range(200000)"},
      {});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("late failure"), std::string::npos);
}

TEST(ExecuteCompiled, AnInterruptIsTimeout) {
  auto c = memory_connection();
  auto interrupter = c.interrupter();
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // Interrupt until the statement has ended: the first call may come before it starts.
    while (!done.load()) {
      interrupter.interrupt();
      std::this_thread::yield();
    }
  });
  auto r = execute::execute_compiled(
      c, {.sql = "SELECT count(md5(CAST(range AS VARCHAR))) AS n FROM range(20000000000)"}, {});
  done = true;
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QueryError::Kind::Timeout);
  EXPECT_EQ(r.error().display(), "The query took longer than 30 seconds and was stopped.");
  // The connection serves the next statement.
  auto after = run_sql(c, "SELECT 42 AS n");
  ASSERT_EQ(after.rows.size(), 1u);
}

}  // namespace
}  // namespace tarvo_query
