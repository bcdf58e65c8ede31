// engine/metrics/query_data/run.hpp: a governed query from its checks to
// its answer: the workspace's catalogue, the period, the measures, one
// statement, the comparison totals, sorting, the row limit and the chart.
//
//   auto env = metrics::MetricsEnv::of(state);
//   auto answer = run_governed_query(env, request);
//   if (answer) reply(200, answer_json(*answer));  // ..., "_compiledSql": "...", "_recommendedChartType": "bar"
//
// Reads the control database and the warehouse, writes nothing. Every
// statement runs under the environment's statement limit. A refusal of the
// request (or of SQL built from it) has the kind Invalid; the catalogue, the
// control database and the reader fail as Storage or Warehouse; DuckDB
// running out of memory or being stopped at the limit as OutOfMemory or
// Timeout. Run on the blocking pool.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "decode/node.hpp"
#include "engine/metrics/operations.hpp"
#include "engine/metrics/query_data/request.hpp"

namespace decode {
class JsonWriter;
}

namespace tarvo_engine::metrics::query_data {

struct GovernedColumn {
  std::string name;
  std::string type;  // DATE, STRING or NUMBER
  std::optional<std::string> unit;
};

struct GovernedComparisonSummary {
  std::string mode;
  std::string from;
  std::string to;
  decode::Node totals;  // label -> number or null
  decode::Node deltas;  // label -> {current, previous, delta, delta_percent}
};

struct GovernedQueryResponse {
  std::string source = "governed";
  std::vector<GovernedColumn> columns;
  std::vector<std::vector<decode::Node>> rows;
  std::size_t row_count = 0;
  bool truncated = false;
  std::optional<std::string> truncation_notice;
  std::vector<decode::Node> definitions;
  ResolvedTimeRange time_range;
  std::string timezone;  // the reporting zone whose days the range and dates are, written in `time_range`
  std::optional<GovernedComparisonSummary> comparison;
  std::optional<std::uint64_t> bytes_processed;
  std::optional<std::string> sql;
  std::optional<decode::Node> chart;
};

// The answer with what travels beside it: the main statement and the chart
// type in its underscore form.
struct GovernedAnswer {
  GovernedQueryResponse response;
  std::string compiled_sql;
  std::string chart_type;
};

std::expected<GovernedAnswer, MetricError> run_governed_query(MetricsEnv& env, const GovernedQueryRequest& request);

// The response's members, keys in order, into an open object; absent
// optional keys are left out, bytes_processed is null.
void write_members(decode::JsonWriter& w, const GovernedQueryResponse& r);
// The answer of the route: the response object followed by `_compiledSql`
// and `_recommendedChartType`.
std::string answer_json(const GovernedAnswer& a);

// The row limit: `limit` (100 when absent) and `top` each brought into 1 to
// 1000, the smaller of the two.
std::size_t row_limit(const GovernedQueryRequest& request);

// Cells compared as numbers when both are, else as texts (other cells read
// as the empty text); NaN compares equal.
int compare_values(const decode::Node& a, const decode::Node& b);

}  // namespace tarvo_engine::metrics::query_data
