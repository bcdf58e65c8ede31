// engine/mcp/query_data_tool.hpp: the `query_data` tool, which answers a
// data question on one of two roads.
//
//   auto answer = co_await query_data_tool(client, arguments, today);
//   // governed: the engine's POST /v1/metrics/query-data answer with a query_ref
//   // compiled: {"source": "governed", "analysisType": "events", ..., "query_ref": "qref_local_v1_..."}
//
// Questions over saved metrics, events, entities, groups or formulas go
// whole to the engine's governed query; the five local kinds (segmentation,
// ads, events, funnel, retention) are compiled here and run through the
// engine's read-only POST /v1/query. The tool keeps nothing between calls.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/mcp/tool_calls.hpp"

namespace tarvo_engine::mcp::query_data {

// True when a measure object names a metric, event, entity, group or formula.
bool has_governed_kind(const nlohmann::ordered_json& measures);
// Whether the call goes to the engine's governed query; key presence decides.
bool is_hosted_governed_query(const nlohmann::ordered_json& arguments);

// At most `limit` rows, each cut to the columns and its cells typed by them;
// the cells are moved out of `rows`.
nlohmann::ordered_json typed_rows(nlohmann::ordered_json rows, const nlohmann::ordered_json& columns,
                                  std::uint64_t limit);
// `name` then `type` of each column description.
nlohmann::ordered_json column_summaries(const nlohmann::ordered_json& columns);

struct LocalQueryResult {
  JsonValue columns;
  JsonValue rows;
  std::uint64_t total_rows = 0;
  JsonValue duration;
};

// One SELECT through POST /v1/query, capped at `max_rows` there and here.
boost::asio::awaitable<std::expected<LocalQueryResult, EngineError>> run_local_sql(EngineClient client, std::string sql,
                                                                                   std::uint64_t max_rows);
// The pieces of it: the body it posts, and what it makes of the answer.
nlohmann::ordered_json local_query_body(std::string sql, std::uint64_t max_rows);
LocalQueryResult local_query_result(nlohmann::ordered_json answer, std::uint64_t max_rows);

// `today` is the current day in UTC.
boost::asio::awaitable<ToolOutcome> query_data_tool(EngineClient client, JsonValue arguments,
                                                    std::chrono::sys_days today);

}  // namespace tarvo_engine::mcp::query_data
