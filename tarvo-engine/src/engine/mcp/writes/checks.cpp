#include "engine/mcp/writes/checks.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/trim.hpp"

namespace tarvo_engine::mcp::writes {

namespace {

using Json = nlohmann::ordered_json;

// The argument, or none when the arguments hold no such key.
const Json* member(const Json& arguments, std::string_view key) {
  if (arguments.is_object() && arguments.contains(key)) return &arguments.at(key);
  return nullptr;
}

}  // namespace

std::expected<void, std::string> only(const Json& arguments, std::initializer_list<std::string_view> allowed) {
  if (!arguments.is_object()) return {};
  for (const auto& [key, value] : arguments.items()) {
    bool known = false;
    for (auto a : allowed) known = known || a == key;
    if (!known) return std::unexpected(fmt::format("{} isn't an argument here.", key));
  }
  return {};
}

std::expected<std::string_view, std::string> required(const Json& arguments, std::string_view key) {
  const Json* v = member(arguments, key);
  if (v == nullptr || v->is_null()) return std::unexpected(fmt::format("{} is required.", key));
  if (!v->is_string()) return std::unexpected(fmt::format("{} must be a string.", key));
  const auto& s = v->get_ref<const std::string&>();
  if (text::trim_unicode(s).empty()) return std::unexpected(fmt::format("{} is required.", key));
  return std::string_view(s);
}

std::expected<std::optional<std::string_view>, std::string> text(const Json& arguments, std::string_view key) {
  const Json* v = member(arguments, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string_view>();
  if (!v->is_string()) return std::unexpected(fmt::format("{} must be a string.", key));
  return std::optional<std::string_view>(v->get_ref<const std::string&>());
}

std::expected<std::int64_t, std::string> revision(const Json& arguments) {
  const Json* v = member(arguments, "expected_revision");
  if (v != nullptr && v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  } else if (v != nullptr && v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  return std::unexpected(std::string("expected_revision is required: the post's revision from get_item."));
}

}  // namespace tarvo_engine::mcp::writes
