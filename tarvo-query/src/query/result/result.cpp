#include "query/result/result.hpp"

#include "contracts/ids.hpp"
#include "decode/json_writer.hpp"

namespace tarvo_query::result {

std::string_view name_of(ColumnRole role) { return role == ColumnRole::Dimension ? "dimension" : "measure"; }

std::string_view name_of(ColumnDataType type) {
  switch (type) {
    case ColumnDataType::Date:
      return "date";
    case ColumnDataType::String:
      return "string";
    case ColumnDataType::Number:
      return "number";
  }
  return "string";
}

std::string_view name_of(ColumnComparison comparison) {
  return comparison == ColumnComparison::Previous ? "previous" : "change_pct";
}

QueryReceipt new_query_receipt() { return QueryReceipt{.id = tarvo_contracts::ids::new_uuid(), .persisted = false}; }

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  const auto count = ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
  return count / 1'000'000'000 * 1000 + count % 1'000'000'000 / 1'000'000;
}

QueryJobStats finished_job_stats(std::uint64_t elapsed_ms, std::uint64_t rows) {
  QueryJobStats s;
  s.elapsed_ms = elapsed_ms;
  s.row_count = rows;
  s.returned_row_count = rows;
  return s;
}

void apply_row_limit(QueryRunResult& result, std::optional<std::uint64_t> limit) {
  auto* run = std::get_if<QueryRunSuccess>(&result);
  if (!run || !limit || run->rows.size() <= *limit) return;
  run->rows.resize(static_cast<std::size_t>(*limit));
  run->job_stats.row_count = *limit;
  run->job_stats.returned_row_count = *limit;
  run->job_stats.result_capped = true;
}

namespace {

template <class T>
void optional_member(decode::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.member(key, *v);
}

}  // namespace

void write_column(decode::JsonWriter& w, const QueryResultColumn& c) {
  w.begin_object();
  optional_member(w, "sourceDescription", c.source_description);
  w.member("key", c.key).member("label", c.label).member("role", name_of(c.role));
  w.member("dataType", name_of(c.data_type));
  optional_member(w, "measureId", c.measure_id);
  optional_member(w, "dimensionId", c.dimension_id);
  if (c.format) w.key("format").raw(spec::write_format(*c.format));
  optional_member(w, "percentScale", c.percent_scale);
  if (c.comparison) w.member("comparison", name_of(*c.comparison));
  w.member("chartable", c.chartable);
  optional_member(w, "chartabilityReason", c.chartability_reason);
  if (c.bucket_coverage) {
    w.key("bucketCoverage").begin_object();
    w.member("partialKey", c.bucket_coverage->partial_key);
    w.member("coveredStartKey", c.bucket_coverage->covered_start_key);
    w.member("coveredEndKey", c.bucket_coverage->covered_end_key);
    w.end_object();
  }
  w.end_object();
}

void write_resolution(decode::JsonWriter& w, const ResolutionEntry& e) {
  w.begin_object();
  w.member("measureId", e.measure_id).member("kind", e.kind).member("semanticName", e.semantic_name);
  optional_member(w, "registryRevision", e.registry_revision);
  optional_member(w, "reportingTimezone", e.reporting_timezone);
  optional_member(w, "sourceBindingRevision", e.source_binding_revision);
  w.key("bindings").begin_array();
  for (const auto& b : e.bindings) {
    w.begin_object().member("mappingId", b.mapping_id).member("tableRef", b.table_ref);
    optional_member(w, "sourceId", b.source_id);
    w.end_object();
  }
  w.end_array();
  w.key("joins").begin_array();
  for (const auto& j : e.joins) write_value(w, j);
  w.end_array();
  w.end_object();
}

void write_job_stats(decode::JsonWriter& w, const QueryJobStats& s) {
  w.begin_object();
  w.member("jobId", s.job_id).member("elapsedMs", s.elapsed_ms);
  w.member("totalBytesProcessed", s.total_bytes_processed).member("totalBytesBilled", s.total_bytes_billed);
  w.member("cacheHit", s.cache_hit).member("rowCount", s.row_count);
  optional_member(w, "returnedRowCount", s.returned_row_count);
  w.member("pageToken", s.page_token).member("location", s.location).member("jobComplete", s.job_complete);
  optional_member(w, "resultCapped", s.result_capped);
  if (s.breakdown_values) {
    w.key("breakdownValues").begin_object();
    w.member("shown", s.breakdown_values->shown).member("total", s.breakdown_values->total);
    w.end_object();
  }
  w.end_object();
}

void write_receipt(decode::JsonWriter& w, const QueryReceipt& r) {
  w.begin_object().member("id", r.id).member("persisted", r.persisted).end_object();
}

void write_result(decode::JsonWriter& w, const QueryRunResult& result) {
  w.begin_object();
  if (const auto* run = std::get_if<QueryRunSuccess>(&result)) {
    w.member("ok", true);
    w.key("columns").begin_array();
    for (const auto& c : run->columns) write_column(w, c);
    w.end_array();
    w.key("rows").begin_array();
    for (const auto& r : run->rows) write_row(w, r);
    w.end_array();
    w.member("sql", run->sql);
    w.key("jobStats");
    write_job_stats(w, run->job_stats);
    w.key("resolution").begin_array();
    for (const auto& e : run->resolution) write_resolution(w, e);
    w.end_array();
    w.key("receipt");
    write_receipt(w, run->receipt);
  } else {
    const auto& failed = std::get<QueryRunFailure>(result);
    w.member("ok", false).member("error", failed.error);
    optional_member(w, "code", failed.code);
    w.member("sql", failed.sql).member("elapsedMs", failed.elapsed_ms);
    w.key("receipt");
    write_receipt(w, failed.receipt);
  }
  w.end_object();
}

std::string write_json(const QueryRunResult& result) {
  decode::JsonWriter w;
  write_result(w, result);
  return w.take();
}

std::string write_json(const QueryResultColumn& column) {
  decode::JsonWriter w;
  write_column(w, column);
  return w.take();
}

}  // namespace tarvo_query::result
