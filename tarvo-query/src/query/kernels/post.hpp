// query/kernels/post.hpp: the steps that finish the rows of a plan run:
// blending two sides and the change against a previous period.
//
//   auto table = kernels::blend_rows(std::move(left), std::move(right),
//                                    {.join_keys = {"country"},
//                                     .derived_columns = {{"roas", "revenue", "spend",
//                                     kernels::BlendOperation::Divide}}});
//   kernels::append_compare_change_pct(rows, {"revenue"});   // revenue_change_pct on every row
//
// Both work on result rows, whose key order is the column order, and never
// fail. Pure; no state between calls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "query/kernels/table.hpp"

namespace tarvo_query::kernels {

// Stored as numbers 0 to 4; any number above 4 multiplies.
enum class BlendOperation : std::uint8_t { Divide = 0, DividePercent = 1, Add = 2, Subtract = 3, Multiply = 4 };
BlendOperation blend_operation_from(std::uint64_t stored);

struct BlendColumn {
  std::string key;    // the output key
  std::string left;   // the first operand's key
  std::string right;  // the second operand's key
  BlendOperation operation = BlendOperation::Divide;
};

struct BlendSortKey {
  std::string key;
  bool descending = false;
};

struct BlendSettings {
  std::vector<std::string> join_keys;
  std::vector<BlendColumn> derived_columns;
  std::vector<BlendSortKey> sort_keys;  // empty keeps the merge order
};

// The text a join key value is matched by: "__null__" for absent or null,
// a string's own text, else its compact JSON (so 1 and 1.0 differ).
std::string blend_key_text(const result::Value* value);

// Left rows keyed by their join keys (a repeated key keeps the last row at
// the first one's place), right rows merged into a row of the same key or
// appended; then the derived columns, the sort, and one column per member of
// the first row (join keys as dimensions).
Table blend_rows(std::vector<result::Row> left, std::vector<result::Row> right, const BlendSettings& settings);

// For each measure m: m_change_pct = (m − m_previous) ÷ |m_previous| × 100,
// rounded to 2 decimals; null unless both are numbers and the previous one
// is not 0. Dividing by the size of the previous value keeps the sign of
// the change: −50 to −25 is +50 %.
void append_compare_change_pct(std::vector<result::Row>& rows, const std::vector<std::string>& measure_keys);

}  // namespace tarvo_query::kernels
