#include "engine/mcp/args.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/writes/checks.hpp"

namespace tarvo_engine::mcp::tools {

namespace {

const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

const std::vector<std::string>& item_kinds() {
  static const std::vector<std::string> kinds = {"metric",      "task",     "post",  "channel",  "source",
                                                 "destination", "job",      "model", "table",    "report",
                                                 "event",       "property", "skill", "connector"};
  return kinds;
}

std::string unknown_kind(std::string_view kind) {
  return fmt::format("qel on this Mac has no {}s. Kinds here: {}.", kind, fmt::join(item_kinds(), ", "));
}

// The read tools check as the write tools do, with the same sentences.
std::expected<std::string, std::string> Args::required_str(std::string_view key) const {
  auto text = writes::required(object_, key);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

std::expected<std::optional<std::string>, std::string> Args::str(std::string_view key) const {
  auto text = writes::text(object_, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**text));
}

std::expected<void, std::string> Args::only(std::initializer_list<std::string_view> allowed) const {
  return writes::only(object_, allowed);
}

std::expected<std::vector<std::string>, std::string> Args::kinds() const {
  const auto* value = member(object_, "kinds");
  if (!value) {
    std::vector<std::string> defaults;
    for (const auto& k : item_kinds()) {
      if (k != "property") defaults.push_back(k);
    }
    return defaults;
  }
  if (!value->is_array() || value->empty()) return std::unexpected(std::string("kinds must be a list of kinds."));
  std::vector<std::string> kinds;
  for (const auto& element : *value) {
    std::string text = element.is_string() ? element.get<std::string>() : std::string();
    bool known = false;
    for (const auto& k : item_kinds()) known = known || k == text;
    if (!known) return std::unexpected(unknown_kind(text));
    kinds.push_back(std::move(text));
  }
  return kinds;
}

std::expected<std::uint64_t, std::string> Args::number(std::string_view key, std::uint64_t fallback, std::uint64_t min,
                                                       std::uint64_t max) const {
  const auto* value = member(object_, key);
  if (!value) return fallback;
  if (!value->is_number()) return std::unexpected(fmt::format("{} must be a whole number.", key));
  double n = value->get<double>();
  if (std::trunc(n) != n) return std::unexpected(fmt::format("{} must be a whole number.", key));
  if (n < static_cast<double>(min) || n > static_cast<double>(max)) {
    return std::unexpected(fmt::format("{} must be between {} and {}.", key, min, max));
  }
  return static_cast<std::uint64_t>(n);
}

}  // namespace tarvo_engine::mcp::tools
