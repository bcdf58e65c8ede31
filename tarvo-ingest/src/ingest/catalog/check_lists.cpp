#include "ingest/catalog/check_lists.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/manifest.hpp"

namespace tarvo_ingest::catalog {

namespace {

template <std::size_t N>
std::vector<std::string> names_outside(const std::set<std::string>& names,
                                       const std::array<std::string_view, N>& offered) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) out.push_back(name);
  }
  return out;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void append(std::vector<TemplateEntry>& out, std::vector<TemplateEntry> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

std::vector<std::string> parent_request_paths(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [name, s] : m.streams) {
    if (s.parent) out.push_back(fmt::format("streams.{}.request.", name));
  }
  for (const auto& [name, o] : m.setup.options) {
    if (o.parent) out.push_back(fmt::format("setup.options.{}.request.", name));
  }
  return out;
}

std::vector<std::string> lookup_request_paths(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [name, s] : m.streams) {
    if (s.lookup) out.push_back(fmt::format("streams.{}.lookup.request.", name));
  }
  return out;
}

std::vector<std::string> each_paths(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [name, s] : m.streams) {
    if (s.each) out.push_back(fmt::format("streams.{}.", name));
  }
  return out;
}

std::vector<std::string> slice_request_paths(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [name, s] : m.streams) {
    if (s.incremental && s.incremental->window && s.incremental->window->split &&
        s.incremental->window->split->slices) {
      out.push_back(fmt::format("streams.{}.request.", name));
    }
  }
  return out;
}

std::vector<PaginatorEntry> named_paginators(const manifest::Manifest& m) {
  std::vector<PaginatorEntry> out;
  out.reserve(m.paginators.size());
  for (const auto& [name, p] : m.paginators) out.push_back({fmt::format("paginators.{}", name), &p});
  return out;
}

std::vector<std::string> names_outside_error_rule(const std::set<std::string>& names) {
  static constexpr std::array<std::string_view, 5> kOffered = {"status", "response", "headers", "error", "path"};
  return names_outside(names, kOffered);
}

std::vector<std::string> names_outside_answer_rule(const std::set<std::string>& names) {
  static constexpr std::array<std::string_view, 4> kOffered = {"status", "response", "headers", "error"};
  return names_outside(names, kOffered);
}

std::vector<std::string> kept_names(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [list, o] : m.setup.options) {
    for (const auto& [key, t] : o.details) out.push_back(key);
  }
  if (const auto* oauth = std::get_if<manifest::AuthSpec::Oauth2>(&m.auth.kind); oauth && oauth->account) {
    for (const auto& [key, t] : oauth->account->values) out.push_back(key);
  }
  return out;
}

std::vector<TemplateEntry> value_templates(const nlohmann::ordered_json& value, std::string_view path) {
  if (value.is_string()) return {{std::string(path), value.get<std::string>()}};
  if (value.is_array()) return list_templates(value, path);
  if (value.is_object()) return map_templates(value, path);
  return {};
}

std::vector<TemplateEntry> list_templates(const nlohmann::ordered_json& list, std::string_view path) {
  std::vector<TemplateEntry> out;
  if (!list.is_array()) return out;
  for (std::size_t i = 0; i < list.size(); ++i) append(out, value_templates(list[i], fmt::format("{}.{}", path, i)));
  return out;
}

std::vector<TemplateEntry> map_templates(const nlohmann::ordered_json& map, std::string_view path) {
  std::vector<TemplateEntry> out;
  if (!map.is_object()) return out;
  for (const auto& [key, value] : map.items()) append(out, value_templates(value, fmt::format("{}.{}", path, key)));
  return out;
}

std::string_view leading_name(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && name_char(text[n])) ++n;
  return text.substr(0, n);
}

}  // namespace tarvo_ingest::catalog
