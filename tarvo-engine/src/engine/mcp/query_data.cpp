#include "engine/mcp/query_data.hpp"

#include <fmt/format.h>

namespace tarvo_engine::mcp::query_data {

namespace {

std::string text_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::vector<std::string> funnel_step_select(const std::vector<std::string>& steps) {
  std::vector<std::string> out;
  out.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    out.push_back(fmt::format("SELECT {} AS step_index, {} AS step_name, COUNT(*) AS users FROM step_{}", i + 1,
                              text_literal(steps[i]), i));
  }
  return out;
}

}  // namespace tarvo_engine::mcp::query_data
