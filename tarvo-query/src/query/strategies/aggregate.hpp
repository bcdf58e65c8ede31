// query/strategies/aggregate.hpp: an Aggregate Data measure as CTEs over
// its report table.
//
//   auto out = strategies::compile_aggregate_measure(ctx, registered_reports, measure);
//   // measure_source_0: dimension_0 …, __part_0 [, __part_1], __entity_date
//   // measure_0: the metric's roll-up of the parts per breakdown
//
// The metric's roll-up decides the parts: a sum reads the metric, a ratio
// its numerator and denominator (NULL for a zero or NULL denominator), a
// weighted average the metric and its weight. Dimensions and filters name
// the report's fields (v_source is the report's label as a constant; the
// ad data report also reaches ad names with their id fallbacks and UTM
// columns). Pure.
#pragma once
#include <expected>

#include "query/catalog/aggregate.hpp"
#include "query/strategies/mod.hpp"

namespace tarvo_query::strategies {

std::expected<MeasureStrategyOutput, error::QueryError> compile_aggregate_measure(
    const MeasureContext& ctx, const catalog::RegisteredReports& registered, const spec::QueryMeasureV2& measure);

}  // namespace tarvo_query::strategies
