// query/bridge/execute.hpp: running a prepared query, and its compiled form.
//
//   auto run = bridge::execute(prepared, reader, row_cap, plan_runner);   // QueryRunResult, or QueryError
//   auto compiled = bridge::into_compiled(std::move(prepared));
//
// Native queries run through execute_compiled; plans through execution's
// plan road (plan again, render, run, count in memory), or a runner the
// caller hands in; retention and attribution here. A retention's raw rows
// are counted in DuckDB, each cohort's size and retained people per period,
// and the kernel makes the table of those counts; an attribution's raw rows
// are streamed into compact records (keys numbered by first appearance)
// within the default memory budget, through execution's readers, for its
// kernel.
// Every DuckDB failure is classified, so a statement the caller's watchdog
// interrupts is Timeout. The connection is used by this call alone; the
// prepared query is left unchanged and may run again.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "query/bridge/records.hpp"
#include "query/error/query_error.hpp"
#include "query/result/result.hpp"
#include "query/spec/query_spec.hpp"

namespace duck {
class Connection;
}

namespace tarvo_query::bridge {

// Execution's road for a plan form: the registry and query kept by
// preparation in, the result out.
using PlanRunner = std::function<std::expected<result::QueryRunResult, error::QueryError>(
    duck::Connection&, const registry::SemanticRegistry&, const ir::LogicalQuery&)>;

std::expected<result::QueryRunResult, error::QueryError> execute(const PreparedQuery& prepared,
                                                                 duck::Connection& connection,
                                                                 std::optional<std::uint64_t> row_cap,
                                                                 const PlanRunner& run_plan);
// The same with plans run by runtime::execute_ir.
std::expected<result::QueryRunResult, error::QueryError> execute(const PreparedQuery& prepared,
                                                                 duck::Connection& connection,
                                                                 std::optional<std::uint64_t> row_cap);

// The compiled form alone; the plan, parameters and kernel settings go.
CompiledQuery into_compiled(PreparedQuery&& prepared);

// The compiled form of a document without running anything.
std::expected<CompiledQuery, error::QueryError> compile(const spec::QuerySpecV2& spec, const QueryContext& context);

}  // namespace tarvo_query::bridge
