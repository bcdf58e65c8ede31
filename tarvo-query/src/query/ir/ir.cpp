#include "query/ir/ir.hpp"

#include <fmt/format.h>

namespace tarvo_query::ir {

std::string FieldRef::binding_key() const {
  if (const auto* local = std::get_if<Local>(&ref)) return fmt::format("local:{}", local->column);
  const auto& join = std::get<Join>(ref);
  return fmt::format("join:{}:{}", join.edge, join.column);
}

const std::vector<std::string>& QueryPlan::tables() const {
  return std::visit([](const auto& p) -> const std::vector<std::string>& { return p.tables; }, plan);
}

std::vector<std::string> indexed_names(unsigned start, unsigned end) {
  std::vector<std::string> names;
  for (unsigned n = start; n < end; ++n) names.push_back(fmt::format("dimension_{}", n));
  return names;
}

std::string table_name(const registry::DatasetDef& dataset) {
  return fmt::format("{}.{}", dataset.table.schema, dataset.table.table);
}

}  // namespace tarvo_query::ir
