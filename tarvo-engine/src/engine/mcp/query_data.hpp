// engine/mcp/query_data.hpp: the pieces of the `query_data` tool's funnel query.
//
//   funnel_step_select({"signup", "add to cart"});
//   // {"SELECT 1 AS step_index, 'signup' AS step_name, COUNT(*) AS users FROM step_0", ...}
//
// A step's event name comes from the tool's arguments, so it enters the SQL
// only as a text literal with its apostrophes doubled.
#pragma once
#include <string>
#include <vector>

namespace tarvo_engine::mcp::query_data {

// One counting SELECT per step, in order: step i (from 0) reads its users
// from the table step_i and is numbered i + 1.
std::vector<std::string> funnel_step_select(const std::vector<std::string>& steps);

}  // namespace tarvo_engine::mcp::query_data
