#include "ingest/destination/row_template.hpp"

#include <nlohmann/json.hpp>

namespace tarvo_ingest::destination {
namespace {

bool only_key(const nlohmann::ordered_json& node, const char* key) { return node.size() == 1 && node.contains(key); }

bool is_field_group(const nlohmann::ordered_json& node) {
  if (node.empty()) return false;
  for (const auto& [key, value] : node.items()) {
    if (key == "fields" && value.is_array()) continue;
    if (key == "properties" && value.is_boolean()) continue;
    return false;
  }
  return true;
}

}  // namespace

NodeKind node_kind(const nlohmann::ordered_json& node) {
  if (node.is_string()) return NodeKind::Template;
  if (node.is_array()) return NodeKind::Array;
  if (!node.is_object()) return NodeKind::Literal;
  if (only_key(node, "field") && node["field"].is_string()) return NodeKind::Field;
  if (only_key(node, "position") && node["position"] == true) return NodeKind::Position;
  if (only_key(node, "lookup") && node["lookup"] == true) return NodeKind::Lookup;
  if (node.empty()) return NodeKind::Map;
  if (is_field_group(node)) return NodeKind::Fields;
  if (only_key(node, "all_of") && node["all_of"].is_object()) return NodeKind::AllOf;
  return NodeKind::Map;
}

}  // namespace tarvo_ingest::destination
