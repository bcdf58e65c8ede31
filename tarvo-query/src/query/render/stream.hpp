// query/render/stream.hpp: the row streams that feed the funnel and cohort
// kernels.
//
//   auto events = render::render_funnel_stream(funnel_plan);
//   // SELECT entity_key, time_ms, step_mask[, constant_key][, breakdown_val] … WHERE … IN (?, …)
//
// Column names and orders are what execution reads. Table aliases are fixed
// (t0 for the funnel, e and p for a cohort's events and people). Pure text
// functions of the plan.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "query/error/query_error.hpp"
#include "query/ir/ir.hpp"
#include "query/render/expr.hpp"

namespace tarvo_query::render {

// One row per event of a step: who, when (microseconds for a timestamp
// field, else the column's integer), and the bits of the steps it can
// satisfy (a simple CASE when every step names its own event and has no
// filter, else the bit-OR of one CASE per step).
std::expected<RenderedSql, error::QueryError> render_funnel_stream(const ir::FunnelPlan& plan);

// Active people per activity bucket and cohort bucket, in one statement.
std::expected<RenderedSql, error::QueryError> render_cohort_stream_sql(const ir::CohortPlan& plan);

// The same report as a people lookup and distinct activity pairs, for the
// kernel to join in memory.
struct HybridCohortSql {
  RenderedSql people_lookup;
  RenderedSql activity_pairs;
};
std::expected<HybridCohortSql, error::QueryError> render_cohort_hybrid_parts(const ir::CohortPlan& plan);

// Grain 0 the day (after the offset), 2 the time itself, any other the week.
std::string day_bucket_sql(std::string_view time_expr, std::int32_t grain, std::int32_t offset_minutes);

}  // namespace tarvo_query::render
