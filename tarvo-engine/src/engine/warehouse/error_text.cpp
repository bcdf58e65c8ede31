#include "engine/warehouse/error_text.hpp"

#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::warehouse {
namespace {

std::string_view first_line(std::string_view message) {
  std::string_view rest = message;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return message;
}

void strip(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

}  // namespace

std::string duckdb_error_text(std::string_view message) {
  std::string_view text = first_line(message);
  strip(text, "Binder Error: ");
  strip(text, "Conversion Error: ");
  strip(text, "Catalog Error: ");
  if (text::first_chars(text, 180).size() == text.size()) return std::string(text);
  std::string out(text::first_chars(text, 177));
  out += "\u2026";
  return out;
}

}  // namespace tarvo_engine::warehouse
