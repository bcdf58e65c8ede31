// query/render/aggregate.hpp: a plan as the SQL DuckDB runs.
//
//   auto sql = render::render_plan(plan);   // RenderedSql: text, parameters, tables, join edges
//
// An aggregate plan becomes one SELECT with positional parameters; funnels
// and cohorts become the row streams their kernels read (stream.hpp); a
// blend has no single statement and is refused. The same plan always
// renders the same bytes. Pure: only the plan is read.
#pragma once
#include <expected>

#include "query/error/query_error.hpp"
#include "query/ir/ir.hpp"
#include "query/render/expr.hpp"

namespace tarvo_query::render {

std::expected<RenderedSql, error::QueryError> render_plan(const ir::QueryPlan& plan);
std::expected<RenderedSql, error::QueryError> render_aggregate(const ir::AggregatePlan& plan);

// The name of the trailing column of a statement with grouping sets: the
// GROUPING() bits of its dimensions, so that a roll-up row is told apart
// from a NULL value.
inline constexpr const char* kGroupingColumn = "grouping_id";

}  // namespace tarvo_query::render
