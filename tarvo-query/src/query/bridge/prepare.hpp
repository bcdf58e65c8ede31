// query/bridge/prepare.hpp: a validated query document prepared for running.
//
//   auto prepared = bridge::prepare(spec, context);   // PreparedQuery, or the first failure
//   const auto& compiled = prepared->compiled();       // SQL, columns, tables, before anything runs
//
// The document is validated first; then the report kind decides the form:
// a plan (breakdown hierarchies, funnels, cohorts: planned and rendered
// once as a check), or a raw-row statement (retention, attribution) whose
// rows a kernel counts. Preparation runs no SQL and keeps no state; it
// reads its arguments only, apart from the registry it builds for itself.
// Segment reports over events are plans too (segmentation.hpp); other
// Segment reports compile natively into one statement (query/compile).
#pragma once
#include <expected>

#include "query/bridge/records.hpp"
#include "query/error/query_error.hpp"
#include "query/spec/query_spec.hpp"

namespace tarvo_query::bridge {

std::expected<PreparedQuery, error::QueryError> prepare(const spec::QuerySpecV2& spec, const QueryContext& context);

}  // namespace tarvo_query::bridge
