#include "engine/studio/columns.hpp"

#include <fmt/format.h>

#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::studio {

bool is_nested_type(std::string_view type) {
  // ASCII case only: the comparison is the same in lower case.
  const std::string lower = text::ascii_lower(text::trim_unicode(type));
  if (!lower.empty() && lower.back() == ']') return true;
  for (std::string_view kind : {"struct", "map", "union", "list"}) {
    if (lower.starts_with(kind)) return true;
  }
  return false;
}

std::vector<std::string> text_column_expr(const std::vector<ResultColumn>& columns, const bool& nested_as_json) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::size_t n = i + 1;
    if (nested_as_json && is_nested_type(columns[i].type)) {
      out.push_back(fmt::format("CAST(to_json(#{}) AS VARCHAR)", n));
    } else {
      out.push_back(fmt::format("CAST(#{} AS VARCHAR)", n));
    }
  }
  return out;
}

}  // namespace tarvo_engine::studio
