#include "testkit/graphql/bulk.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/download_path.hpp"

namespace tarvo_testkit::graphql {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kBulkPrefix = "gid://shopify/BulkOperation/";

// Takes a member out of an object the way an index map's swap removal
// does: the last member moves into the freed place.
OJson take_member(OJson& object, const std::string& key) {
  std::vector<std::pair<std::string, OJson>> items;
  for (auto& [k, v] : object.items()) items.emplace_back(k, std::move(v));
  OJson taken;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].first != key) continue;
    taken = std::move(items[i].second);
    if (i + 1 != items.size()) items[i] = std::move(items.back());
    items.pop_back();
    break;
  }
  object = OJson::object();
  for (auto& [k, v] : items) object[k] = std::move(v);
  return taken;
}

}  // namespace

std::string bulk_id(std::uint64_t number) { return fmt::format("{}{}", kBulkPrefix, number); }

std::optional<std::uint64_t> bulk_number(std::string_view id) {
  if (!id.starts_with(kBulkPrefix)) return std::nullopt;
  return plus_number(id.substr(kBulkPrefix.size()));
}

void bulk_lines(const OJson& value, const std::optional<std::string>& parent_id,
                const std::optional<std::string>& type_name,
                const std::vector<std::pair<std::string, std::string>>& children, std::vector<OJson>& out) {
  if (!value.is_object()) {
    out.push_back(value);
    return;
  }
  OJson line = value;
  std::vector<std::pair<OJson, const std::string*>> queued;
  for (const auto& [key, child_type] : children) {
    auto member = line.find(key);
    if (member == line.end() || !member->is_object()) continue;
    auto edges = member->find("edges");
    if (edges == member->end() || !edges->is_array()) continue;
    OJson taken = take_member(line, key);
    for (auto& edge : taken["edges"]) {
      auto node = edge.is_object() ? edge.find("node") : edge.end();
      queued.emplace_back(edge.is_object() && node != edge.end() ? std::move(*node) : OJson(nullptr), &child_type);
    }
  }
  if (parent_id) line["__parentId"] = *parent_id;
  if (type_name) line["__typename"] = *type_name;
  std::optional<std::string> own;
  if (auto id = line.find("id"); id != line.end() && id->is_string()) own = id->get<std::string>();
  out.push_back(std::move(line));
  for (const auto& [child, child_type] : queued) bulk_lines(child, own, *child_type, children, out);
}

}  // namespace tarvo_testkit::graphql
