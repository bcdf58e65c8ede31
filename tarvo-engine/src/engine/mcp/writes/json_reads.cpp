#include "engine/mcp/writes/json_reads.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace tarvo_engine::mcp::writes::reads {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  const auto* text = text_member(object, key);
  return text ? *text : std::string(fallback);
}

Json copy_or_null(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value ? *value : Json();
}

const Json& list_or_empty(const Json& object, std::string_view key) {
  static const Json empty = Json::array();
  const Json* value = member(object, key);
  return value && value->is_array() ? *value : empty;
}

bool null_or_absent(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return !value || value->is_null();
}

std::optional<std::int64_t> whole_number(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

}  // namespace tarvo_engine::mcp::writes::reads
