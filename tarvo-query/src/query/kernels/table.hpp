// query/kernels/table.hpp: what every kernel returns, and the small pieces
// their tables share.
//
// The kernels are pure functions of their inputs: they read fetched rows
// (which they may reorder), keep no state between calls and take no locks.
#pragma once
#include <cmath>
#include <string>
#include <vector>

#include "query/result/result.hpp"

namespace tarvo_query::kernels {

// The columns and rows of a kernel's answer.
struct Table {
  std::vector<result::QueryResultColumn> columns;
  std::vector<result::Row> rows;
};

// A chartable dimension column whose dimension id is its key.
result::QueryResultColumn dimension_column(std::string key, std::string label, result::ColumnDataType type);
// A chartable measure column whose measure id is its key.
result::QueryResultColumn measure_column(std::string key, std::string label,
                                         result::ColumnDataType type = result::ColumnDataType::Number);

// round(x × 10^decimals) ÷ 10^decimals with halves away from zero, as a JSON
// number; null when the result is not finite.
result::Value rounded(double x, int decimals);
// A ratio as a percentage with two decimals, round(ratio × 10000) ÷ 100
// with halves away from zero, so that 23 of 160 is 14.38 (scaling by 100
// first leaves 14.375 a little short of the half); null when not finite.
result::Value percent_of(double ratio);

// Saturating 64-bit arithmetic, for windows and gaps near the limits.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace tarvo_query::kernels
