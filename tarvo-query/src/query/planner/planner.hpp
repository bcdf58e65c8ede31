// query/planner/planner.hpp: a LogicalQuery checked against a semantic
// registry and resolved into a QueryPlan.
//
//   auto plan = planner::plan_query(query, registry);   // QueryPlan, or the first failed check
//
// Planning is a pure function of its two arguments: it keeps no state,
// changes neither input, and gives equal plans for equal inputs, since
// execution plans again what preparation checked. Checks run in a fixed
// order and the first failure is the answer; registry lookups pass their
// errors on unchanged. Any number of calls may run at once.
#pragma once
#include <expected>

#include "query/error/query_error.hpp"
#include "query/ir/ir.hpp"
#include "query/registry/registry.hpp"

namespace tarvo_query::planner {

std::expected<ir::QueryPlan, error::QueryError> plan_query(const ir::LogicalQuery& query,
                                                           const registry::SemanticRegistry& registry);

std::expected<ir::AggregatePlan, error::QueryError> plan_aggregate(const ir::AggregateQuery& query,
                                                                   const registry::SemanticRegistry& registry);
std::expected<ir::FunnelPlan, error::QueryError> plan_funnel(const ir::FunnelQuery& query,
                                                             const registry::SemanticRegistry& registry);
std::expected<ir::CohortPlan, error::QueryError> plan_cohort(const ir::CohortQuery& query,
                                                             const registry::SemanticRegistry& registry);

// Every field reference of an aggregate in planning order: dimensions,
// measures (inner before filter, left before right), filters depth first,
// the comparison's field.
std::vector<ir::FieldRef> collect_references(const ir::AggregateQuery& query);
void collect_references(const ir::FilterExpr& filter, std::vector<ir::FieldRef>& out);

}  // namespace tarvo_query::planner
