// query/runtime/ir.hpp: running a prepared query in plan form.
//
//   auto run = runtime::execute_ir(reader, prepared.registry, *prepared.query, options);
//
// The logical query is planned again against the registry, then by kind:
// an aggregate runs its one statement into rows (with the change against a
// previous period when asked); a funnel's statement runs on all of DuckDB's
// threads before its rows are read into the kernel, a cohort's rows stream
// into theirs; a blend runs its left side, then its right side, and merges
// them. The caller applies its row limit afterwards (`result::apply_row_limit`).
// An interrupted statement is Timeout; other DuckDB failures are Execution;
// planning, rendering and kernel errors come back unchanged and nothing
// partial is returned. Runs on the caller's thread, one statement at a time
// on the one connection.
#pragma once
#include <expected>

#include "duck/duck.hpp"
#include "query/error/query_error.hpp"
#include "query/execute/options.hpp"
#include "query/ir/ir.hpp"
#include "query/registry/registry.hpp"
#include "query/result/result.hpp"

namespace tarvo_query::runtime {

std::expected<result::QueryRunResult, error::QueryError> execute_ir(duck::Connection& connection,
                                                                    const registry::SemanticRegistry& registry,
                                                                    const ir::LogicalQuery& query,
                                                                    const execute::ExecuteOptions& options = {});

}  // namespace tarvo_query::runtime
