// query/compile/native.hpp: a Segment report compiled into one DuckDB
// statement over the measure strategies.
//
//   auto compiled = compile::compile_native(spec, zero_fill, context);
//   // WITH measure_source_0 AS (…), measure_0 AS (…)
//   // SELECT
//   //   dimension_0,
//   //   TRY_CAST((value) AS DOUBLE) AS measure_0
//   // FROM measure_0
//   // ORDER BY dimension_0 ASC
//   // LIMIT 1001
//
// Each governed measure (Ads and Aggregate Data entity measures) becomes a
// relation measure_{i} (measure_{i}_previous for a comparison) with one row
// per breakdown combination; they meet in one row per combination, with
// zero-filled periods, comparison and change columns, formulas and result
// options on top. The statement takes no parameters: document values are
// literals written by query/sql. Pure: reads no data, runs no SQL, keeps
// nothing between calls; errors are QueryError values and nothing partial
// is returned.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>

#include "query/compile/compiled.hpp"
#include "query/error/query_error.hpp"
#include "query/spec/query_spec.hpp"
#include "query/strategies/mod.hpp"
#include "query/time/calendar.hpp"

namespace tarvo_query::compile {

// `zero_fill`: the segmentation's missingValuePolicy is "zero".
std::expected<CompiledQuery, error::QueryError> compile_native(const spec::QuerySpecV2& spec, bool zero_fill,
                                                               const QueryContext& context);

// One governed measure of the document through its strategy (`previous`:
// the comparison period's relation); other kinds are refused by name.
std::expected<strategies::MeasureStrategyOutput, error::QueryError> compile_base_measure(
    const spec::QuerySpecV2& spec, const spec::QueryMeasureV2& measure, std::size_t index, bool previous,
    const time::DateRange& current, const std::optional<time::DateRange>& comparison, const QueryContext& context);

}  // namespace tarvo_query::compile
