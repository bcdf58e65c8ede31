// canonical/events_config.cpp: how a producer's mapping reads the source row.
#include <fmt/format.h>

#include "canonical/config.hpp"
#include "canonical/customers.hpp"
#include "canonical/names.hpp"
#include "decode/decoder.hpp"

namespace tarvo_canonical::events::config {

std::string IdSpec::normalised(std::string_view expr) const { return customers::normalize(expr, match); }

std::expected<std::optional<std::string>, errs::Error> Producer::mapped(std::string_view key) const {
  const std::string name(key);
  const std::string* value = nullptr;
  if (auto in = fields.find(name); in != fields.end()) {
    value = &in->second;
  } else if (auto req = required_fields.find(name); req != required_fields.end()) {
    value = &req->second;
  }
  if (!value) return std::optional<std::string>();
  const std::string& v = *value;
  if (v.starts_with('=')) return names::literal(std::string_view(v).substr(1));
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return names::literal(std::string_view(v).substr(1, v.size() - 2));
  }
  auto read = field(v);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<std::string>(std::move(*read));
}

std::expected<std::string, errs::Error> Producer::field(std::string_view path) const {
  const auto dot = path.find('.');
  auto column = names::quoted(path.substr(0, dot));
  if (!column) return std::unexpected(std::move(column.error()));
  auto reference = "raw." + *column;
  if (dot == std::string_view::npos) return reference;
  const auto json_path = path.substr(dot + 1);
  for (char c : json_path) {
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!safe)
      return std::unexpected(errs::Error(fmt::format("{}: unsafe field {}", label, decode::debug_quoted(path))));
  }
  return fmt::format("bq_json_value(json_extract({}, '$.{}'))", reference, json_path);
}

std::expected<std::string, errs::Error> Producer::required(std::string_view key) const {
  auto sql = mapped(key);
  if (!sql) return std::unexpected(std::move(sql.error()));
  if (!*sql)
    return std::unexpected(errs::Error(fmt::format("{}: the mapping has no {}", label, decode::debug_quoted(key))));
  return std::move(**sql);
}

std::expected<std::string, errs::Error> Producer::passthrough_sql() const {
  std::string out;
  for (const auto& [output, source] : passthrough) {
    auto from = names::quoted(source);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = names::quoted(output);
    if (!to) return std::unexpected(std::move(to.error()));
    out += fmt::format("raw.{} AS {}, ", *from, *to);
  }
  return out;
}

}  // namespace tarvo_canonical::events::config
