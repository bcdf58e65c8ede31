/*
 * Pins down how query results are held and written: the exact JSON text of success and failure
 * records, the row limit, receipt ids, value equality and ordering, lookup in rows, and the memory
 * budget. The JSON tests compare literal text, so key order and the choice between writing null
 * and leaving a key out are both part of what they hold fixed. sample_run supplies the success
 * record that several tests then change and write again. No database is opened here; the inputs
 * are built in memory.
 */
#include "query/result/result.hpp"

#include <limits>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/execute/options.hpp"

namespace tarvo_query {
namespace {

using result::QueryRunResult;
using result::QueryRunSuccess;
using result::Row;
using result::Value;

// Makes the given number of identical one-column rows and job stats with the same count, so a test
// can predict rowCount and returnedRowCount from its argument. The receipt id is a fixed text
// because the expected JSON contains it.
QueryRunSuccess sample_run(std::size_t rows) {
  QueryRunSuccess run;
  run.columns.push_back({.key = "day", .label = "Day", .data_type = result::ColumnDataType::Date});
  for (std::size_t i = 0; i < rows; ++i) run.rows.push_back(Row{{"day", Value("2025-01-01")}});
  run.sql = "SELECT 1";
  run.job_stats = result::finished_job_stats(7, rows);
  run.receipt = {.id = "r1"};
  return run;
}

TEST(QueryRunResult, SuccessFormKeepsKeyOrderAndNulls) {
  auto run = sample_run(0);
  // Unset jobId, pageToken and location come out as null, while the unset resultCapped and
  // breakdownValues are left out altogether. The 7 given to finished_job_stats appears as
  // elapsedMs, and the column's role and chartable come from their defaults.
  EXPECT_EQ(
      result::write_json(QueryRunResult(run)),
      R"({"ok":true,"columns":[{"key":"day","label":"Day","role":"dimension","dataType":"date","chartable":true}],)"
      R"("rows":[],"sql":"SELECT 1","jobStats":{"jobId":null,"elapsedMs":7,"totalBytesProcessed":0,)"
      R"("totalBytesBilled":0,"cacheHit":false,"rowCount":0,"returnedRowCount":0,"pageToken":null,)"
      R"("location":null,"jobComplete":true},"resolution":[],"receipt":{"id":"r1","persisted":false}})");
  // Once reset, returnedRowCount disappears from the text, so rowCount is followed directly by
  // pageToken.
  run.job_stats.returned_row_count.reset();
  run.job_stats.result_capped = true;
  run.job_stats.breakdown_values = result::BreakdownValues{.shown = 2, .total = 5};
  const auto text = result::write_json(QueryRunResult(run));
  EXPECT_NE(text.find(R"("rowCount":0,"pageToken":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("jobComplete":true,"resultCapped":true,"breakdownValues":{"shown":2,"total":5}})"),
            std::string::npos)
      << text;
}

TEST(QueryRunResult, FailureForm) {
  QueryRunResult failed = result::QueryRunFailure{
      .error = "Missing table gold.events.", .code = std::nullopt, .sql = "", .elapsed_ms = 3, .receipt = {.id = "x"}};
  // An unset code leaves no key behind, but an empty sql is still written as an empty string.
  EXPECT_EQ(
      result::write_json(failed),
      R"({"ok":false,"error":"Missing table gold.events.","sql":"","elapsedMs":3,"receipt":{"id":"x","persisted":false}})");
  std::get<result::QueryRunFailure>(failed).code = "field_unreachable";
  EXPECT_NE(result::write_json(failed).find(R"("error":"Missing table gold.events.","code":"field_unreachable","sql")"),
            std::string::npos);
}

TEST(QueryResultColumn, WritesOptionalMembersOnlyWhenSet) {
  result::QueryResultColumn c{.key = "revenue",
                              .label = "Revenue",
                              .role = result::ColumnRole::Measure,
                              .data_type = result::ColumnDataType::Number};
  EXPECT_EQ(result::write_json(c),
            R"({"key":"revenue","label":"Revenue","role":"measure","dataType":"number","chartable":true})");
  // sourceDescription is written in front of key, and the other optional members fall between the
  // fixed ones, so a change in writing order breaks this comparison even when the same members are
  // present.
  c.source_description = "Orders";
  c.measure_id = "m0";
  c.format = spec::MeasureFormat{.decimals = 2};
  c.percent_scale = 100;
  c.comparison = result::ColumnComparison::ChangePct;
  c.chartable = false;
  c.chartability_reason = "Too many values.";
  c.bucket_coverage = result::BucketCoverage{"d_partial", "d_covered_start", "d_covered_end"};
  EXPECT_EQ(result::write_json(c),
            R"({"sourceDescription":"Orders","key":"revenue","label":"Revenue","role":"measure","dataType":"number",)"
            R"("measureId":"m0","format":{"decimals":2},"percentScale":100,"comparison":"change_pct",)"
            R"("chartable":false,"chartabilityReason":"Too many values.","bucketCoverage":{"partialKey":"d_partial",)"
            R"("coveredStartKey":"d_covered_start","coveredEndKey":"d_covered_end"}})");
}

TEST(QueryRunResult, ResolutionEntries) {
  auto run = sample_run(0);
  // Only the second binding has a source_id, so only it gets a sourceId key. The joins list is not
  // filled and is still written, as an empty array.
  run.resolution.push_back({.measure_id = "m0",
                            .kind = "ads",
                            .semantic_name = "v_spend",
                            .reporting_timezone = "UTC",
                            .bindings = {{.mapping_id = "a", .table_ref = "gold.ad_data"},
                                         {.mapping_id = "b", .table_ref = "models.ads", .source_id = "s1"}}});
  const auto text = result::write_json(QueryRunResult(run));
  EXPECT_NE(text.find(R"("resolution":[{"measureId":"m0","kind":"ads","semanticName":"v_spend",)"
                      R"("reportingTimezone":"UTC","bindings":[{"mappingId":"a","tableRef":"gold.ad_data"},)"
                      R"({"mappingId":"b","tableRef":"models.ads","sourceId":"s1"}],"joins":[]}])"),
            std::string::npos)
      << text;
}

TEST(QueryRunResult, RowLimitCutsOnlyLongerSuccessRecords) {
  // With 10 rows and a limit of 3, three rows stay and the capped flag becomes true. A limit equal
  // to the row count, a larger one or none cuts nothing, and the flag then stays unset instead of
  // turning false.
  struct Case {
    std::size_t rows;
    std::optional<std::uint64_t> limit;
    std::size_t kept;
    std::optional<bool> capped;
  } cases[] = {{10, 3, 3, true},
               {10, 10, 10, std::nullopt},
               {10, 11, 10, std::nullopt},
               {10, std::nullopt, 10, std::nullopt},
               {0, 0, 0, std::nullopt}};
  for (const auto& c : cases) {
    QueryRunResult r = sample_run(c.rows);
    result::apply_row_limit(r, c.limit);
    const auto& run = std::get<QueryRunSuccess>(r);
    EXPECT_EQ(run.rows.size(), c.kept) << c.rows;
    // Both counts follow the cut: for 10 rows limited to 3, row_count is 3 as well, so the total
    // before the cut is not kept in it.
    EXPECT_EQ(run.job_stats.row_count, c.kept);
    EXPECT_EQ(run.job_stats.returned_row_count, c.kept);
    EXPECT_EQ(run.job_stats.result_capped, c.capped);
  }
}

TEST(QueryReceipt, FreshUuidV4EachTime) {
  const auto a = result::new_query_receipt();
  const auto b = result::new_query_receipt();
  // The 4 opens the third group as the UUID version, and 8, 9, a or b opens the fourth as the
  // variant. regex_match has to cover the whole id, so upper case letters or extra characters
  // fail.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.id, v4)) << a.id;
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(a.persisted);
}

TEST(ResultValue, CompactJsonAndNumbers) {
  struct Case {
    Value v;
    const char* json;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(std::int64_t{-3}), "-3"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.0), "1.0"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value("a\"b"), R"("a\"b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(result::compact_json(c.v), c.json);
  // An unsigned integer that fits is the same value as the signed one.
  EXPECT_EQ(Value(std::uint64_t{5}), Value(std::int64_t{5}));
  // Equality keeps integers and doubles apart, whereas compare_json_values below ranks 1 and 1.0
  // as equal. The two must not be used in place of each other.
  EXPECT_NE(Value(std::int64_t{1}), Value(1.0));
}

TEST(ResultValue, CompareJsonValues) {
  using std::strong_ordering;
  // big is 2^63, one more than a signed 64-bit integer can hold. If it were compared as signed it
  // would turn negative and sort below two.
  const Value null, one(std::int64_t{1}), one_d(1.0), two(std::int64_t{2}), big(std::uint64_t{1} << 63), a("a"),
      ab("ab"), yes(true);
  // A null pointer stands for an absent value and ranks the same as a JSON null, below the number
  // 1.
  struct Case {
    const Value* a;
    const Value* b;
    strong_ordering want;
  } cases[] = {
      {nullptr, &null, strong_ordering::equal}, {nullptr, &one, strong_ordering::less},
      {&one, &null, strong_ordering::greater},  {&one, &two, strong_ordering::less},
      {&one, &one_d, strong_ordering::equal},   {&big, &two, strong_ordering::greater},
      {&a, &ab, strong_ordering::less},         {&ab, &a, strong_ordering::greater},
      {&yes, &one, strong_ordering::greater},  // "true" after "1"
  };
  for (const auto& c : cases) EXPECT_EQ(result::compare_json_values(c.a, c.b), c.want);
}

TEST(ResultRow, SetKeepsPlaceAndWideRowsStayIndexed) {
  Row row;
  row.set("a", Value(std::int64_t{1}));
  row.set("b", Value(std::int64_t{2}));
  // Setting an existing key replaces its value in place: the size stays 2 and "a" remains first.
  row.set("a", Value(std::int64_t{3}));
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0].first, "a");
  EXPECT_EQ(*row.find("a"), Value(std::int64_t{3}));
  EXPECT_EQ(row.find("c"), nullptr);
  Row wide;
  for (int i = 0; i < 100; ++i) wide.set(fmt::format("k{}", i), Value(std::int64_t{i}));
  wide.set("k42", Value("x"));
  // The copy must find keys by name and by position just as the source row does, including k42,
  // whose value was replaced after all 100 keys were in.
  Row copy = wide;
  EXPECT_EQ(copy.size(), 100u);
  EXPECT_EQ(*copy.find("k42"), Value("x"));
  EXPECT_EQ(*copy.find("k99"), Value(std::int64_t{99}));
  EXPECT_EQ(copy[42].first, "k42");
}

TEST(MemoryBudget, RefusesPastTheLimitAsUnsupported) {
  execute::MemoryBudget budget(std::uint64_t{1} << 20);
  ASSERT_TRUE(budget.take(1000));
  // 1000 bytes are already taken, so another 1048576 would pass the limit of 1048576. The refused
  // request is not charged: used stays at 1000 and the peak does not move either.
  auto over = budget.take(std::uint64_t{1} << 20);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), error::QueryError::Kind::Unsupported);
  EXPECT_EQ(over.error().display(),
            "This report needs more than 1 MiB to count its events; shorten the date range or add filters.");
  EXPECT_EQ(budget.used(), 1000u);
  budget.give_back(1000);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.peak(), 1000u);
  // exceeded() builds the refusal without anything being taken, which shows the default limit in
  // the message: 1024 MiB.
  EXPECT_EQ(execute::MemoryBudget(execute::ExecuteOptions{}.memory_budget_bytes).exceeded().message(),
            "This report needs more than 1024 MiB to count its events; shorten the date range or add filters.");
}

}  // namespace
}  // namespace tarvo_query
