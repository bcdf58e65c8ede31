// query/bridge/segmentation.hpp: a Segment report over events as a plan.
//
// Dimensions on properties group by the property; dimensions on time group
// by the local calendar bucket of the event time (each day with its own UTC
// offset, weeks from the range's start of week, fiscal quarters and years);
// measures count, sum, average or count distinct, each with its own filters;
// an event name filters the whole query only when it is the one measure's.
// What the plan form cannot answer yet is refused by name (Unsupported).
#pragma once
#include <expected>

#include "query/bridge/records.hpp"
#include "query/error/query_error.hpp"
#include "query/spec/query_spec.hpp"

namespace tarvo_query::bridge {

std::expected<PreparedQuery, error::QueryError> prepare_events_segmentation(const spec::QuerySpecV2& spec,
                                                                            const QueryContext& context);

}  // namespace tarvo_query::bridge
