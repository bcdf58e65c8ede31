// query/result/result.hpp: the record every query run returns.
//
//   result::QueryRunSuccess run;
//   run.columns.push_back({.key = "day", .label = "Day", .data_type = result::ColumnDataType::Date});
//   run.rows.push_back(result::Row{{"day", result::Value("2025-01-01")}});
//   run.job_stats = result::finished_job_stats(elapsed_ms, run.rows.size());
//   run.receipt = result::new_query_receipt();
//   result::write_json(result::QueryRunResult(std::move(run)));   // {"ok":true,"columns":[...],...}
//
// The JSON forms are part of the engine API: members are written in the
// order of the structs below. An optional member is left out when empty,
// except the job's "jobId", "pageToken" and "location", which are written as
// null. Plain data; building a receipt is safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/result/value.hpp"
#include "query/spec/measures.hpp"

namespace decode {
class JsonWriter;
}

namespace tarvo_query::result {

enum class ColumnRole : std::uint8_t { Dimension, Measure };
enum class ColumnDataType : std::uint8_t { Date, String, Number };
enum class ColumnComparison : std::uint8_t { Previous, ChangePct };
std::string_view name_of(ColumnRole role);              // "dimension", "measure"
std::string_view name_of(ColumnDataType type);          // "date", "string", "number"
std::string_view name_of(ColumnComparison comparison);  // "previous", "change_pct"

// The row members that tell whether a time bucket is only partly covered.
struct BucketCoverage {
  std::string partial_key;
  std::string covered_start_key;
  std::string covered_end_key;
  friend bool operator==(const BucketCoverage&, const BucketCoverage&) = default;
};

struct QueryResultColumn {
  std::optional<std::string> source_description;
  std::string key;
  std::string label;
  ColumnRole role = ColumnRole::Dimension;
  ColumnDataType data_type = ColumnDataType::String;
  std::optional<std::string> measure_id;
  std::optional<std::string> dimension_id;
  std::optional<spec::MeasureFormat> format;
  std::optional<std::uint8_t> percent_scale;  // written only when present
  std::optional<ColumnComparison> comparison;
  bool chartable = true;
  std::optional<std::string> chartability_reason;
  std::optional<BucketCoverage> bucket_coverage;
  friend bool operator==(const QueryResultColumn&, const QueryResultColumn&) = default;
};

struct ResolutionBinding {
  std::string mapping_id;
  std::string table_ref;
  std::optional<std::string> source_id;
  friend bool operator==(const ResolutionBinding&, const ResolutionBinding&) = default;
};

// How one measure of a compiled query was resolved; copied into the result.
struct ResolutionEntry {
  std::string measure_id;
  std::string kind;
  std::string semantic_name;
  std::optional<std::string> registry_revision;
  std::optional<std::string> reporting_timezone;
  std::optional<std::string> source_binding_revision;
  std::vector<ResolutionBinding> bindings;
  std::vector<Value> joins;
  friend bool operator==(const ResolutionEntry&, const ResolutionEntry&) = default;
};

struct BreakdownValues {
  std::uint64_t shown = 0;
  std::uint64_t total = 0;
  friend bool operator==(const BreakdownValues&, const BreakdownValues&) = default;
};

struct QueryJobStats {
  std::optional<std::string> job_id;  // null when absent
  std::uint64_t elapsed_ms = 0;
  std::uint64_t total_bytes_processed = 0;
  std::uint64_t total_bytes_billed = 0;
  bool cache_hit = false;
  std::uint64_t row_count = 0;
  std::optional<std::uint64_t> returned_row_count;  // left out when absent
  std::optional<std::string> page_token;            // null when absent
  std::optional<std::string> location;              // null when absent
  bool job_complete = true;
  std::optional<bool> result_capped;                // left out when absent
  std::optional<BreakdownValues> breakdown_values;  // left out when absent
  friend bool operator==(const QueryJobStats&, const QueryJobStats&) = default;
};

struct QueryReceipt {
  std::string id;  // a UUID v4, hyphenated, lower case
  bool persisted = false;
  friend bool operator==(const QueryReceipt&, const QueryReceipt&) = default;
};

struct QueryRunSuccess {
  std::vector<QueryResultColumn> columns;
  std::vector<Row> rows;
  std::string sql;
  QueryJobStats job_stats;
  std::vector<ResolutionEntry> resolution;
  QueryReceipt receipt;
};

struct QueryRunFailure {
  std::string error;
  std::optional<std::string> code;
  std::string sql;
  std::int64_t elapsed_ms = 0;
  QueryReceipt receipt;
};

// "ok" true with the rows, or "ok" false with the error; the execution roads
// build only the first.
using QueryRunResult = std::variant<QueryRunSuccess, QueryRunFailure>;

// A fresh UUID v4 text and persisted false.
QueryReceipt new_query_receipt();

// Whole milliseconds since `start` (whole seconds × 1000 plus the
// sub-second nanoseconds ÷ 1,000,000, both truncated).
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

// The statistics of a finished local run: no job id, page token or
// location, no bytes, no cache hit, complete, both row counts `rows`.
QueryJobStats finished_job_stats(std::uint64_t elapsed_ms, std::uint64_t rows);

// Cuts a success record's rows to `limit` when there are more, setting both
// row counts to the limit and "resultCapped" to true; anything else is left
// as it is.
void apply_row_limit(QueryRunResult& result, std::optional<std::uint64_t> limit);

void write_column(decode::JsonWriter& w, const QueryResultColumn& column);
void write_resolution(decode::JsonWriter& w, const ResolutionEntry& entry);
void write_job_stats(decode::JsonWriter& w, const QueryJobStats& stats);
void write_receipt(decode::JsonWriter& w, const QueryReceipt& receipt);
void write_result(decode::JsonWriter& w, const QueryRunResult& result);
std::string write_json(const QueryRunResult& result);
std::string write_json(const QueryResultColumn& column);

}  // namespace tarvo_query::result
