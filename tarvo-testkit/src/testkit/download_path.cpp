#include "testkit/download_path.hpp"

#include <algorithm>
#include <charconv>

namespace tarvo_testkit {

std::optional<std::uint64_t> plus_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> download_number(std::string_view url_template, std::string_view path) {
  std::string_view tmpl = url_template;
  if (auto scheme = tmpl.find("://"); scheme != std::string_view::npos) {
    auto slash = tmpl.find('/', scheme + 3);
    tmpl = slash == std::string_view::npos ? std::string_view() : tmpl.substr(slash);
  }
  auto at = tmpl.find("{n}");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view prefix = tmpl.substr(0, at), suffix = tmpl.substr(at + 3);
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
    return std::nullopt;
  }
  return plus_number(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

}  // namespace tarvo_testkit
