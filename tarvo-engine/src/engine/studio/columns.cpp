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

std::string finite_json(std::string_view json) {
  if (json.find_first_of("NI") == std::string_view::npos) return std::string(json);
  std::string out;
  out.reserve(json.size() + 8);
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      continue;
    }
    bool replaced = false;
    for (std::string_view word : {"-Infinity", "Infinity", "NaN"}) {
      if (json.substr(i).starts_with(word)) {
        out += '"';
        out += word;
        out += '"';
        i += word.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  return out;
}

}  // namespace tarvo_engine::studio
