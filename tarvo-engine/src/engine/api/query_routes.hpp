// engine/api/query_routes.hpp: POST /v1/query/compile and /v1/query/execute,
// the structured query engine on the engine API.
//
//   {"spec": {...}, "timezone": "Europe/Paris", "now": "2025-03-16T12:00:00Z", "resultRowLimit": 50}
//
// Compile turns the query document into DuckDB SQL without running it;
// execute prepares it, refuses it when a failing blocking data-quality check
// guards a table it reads, and runs it on a warehouse reader of its own
// under the 30-second limit (a query stopped there answers 408). A refused
// query is 400 with its sentence (a field no table reaches also carries the
// code "field_unreachable"); DuckDB running out of memory answers 503 with
// the mark that lets the read retry try once more.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/api_error.hpp"
#include "engine/api/router.hpp"
#include "query/bridge/records.hpp"
#include "query/error/query_error.hpp"
#include "query/result/result.hpp"
#include "query/spec/query_spec.hpp"

namespace duck {
class Connection;
}
namespace decode {
template <class T>
class Struct;
template <class T>
struct Tag;
}  // namespace decode

namespace tarvo_engine::api::query_routes {

struct GovernedQueryRequest {
  tarvo_query::spec::QuerySpecV2 spec;
  std::optional<std::string> timezone;
  std::optional<std::string> now;
  // Absent: 1000 rows; null: no limit.
  std::optional<std::optional<std::uint64_t>> result_row_limit;
  bool all_breakdown_values = false;
  std::map<std::string, tarvo_query::catalog::TableRef> table_overrides;
};

const decode::Struct<GovernedQueryRequest>& decode_shape(decode::Tag<GovernedQueryRequest>);

// "2025-03-16T12:00:00Z", "…+01:00", with or without a fraction (dropped).
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text);

// The context of the request: its zone (else the workspace's), its `now`
// (else the clock), the reader's catalog, limits and table overrides.
std::expected<tarvo_query::bridge::QueryContext, ApiError> build_context(
    EngineState& state, duck::Connection& reader, const GovernedQueryRequest& request,
    std::chrono::system_clock::time_point clock_now);

ApiError map_query_error(const tarvo_query::error::QueryError& error);

// Runs the prepared query under a deadline of `limit` on the reader and cuts
// its rows to the limit; a statement stopped by the deadline is the 408
// answer, whichever road the query took. A stop asked on `stop` (the client
// has gone) stops the statement as the limit does, with the same answer,
// which nobody reads.
std::expected<tarvo_query::result::QueryRunResult, ApiError> execute_with_deadline(
    const tarvo_query::bridge::PreparedQuery& prepared, duck::Connection& reader,
    std::optional<std::uint64_t> row_limit, std::chrono::milliseconds limit, std::stop_token stop = {});

std::vector<Binding> bindings();

}  // namespace tarvo_engine::api::query_routes
