#include "engine/in_place/in_place.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo_engine::in_place {

namespace {

std::string text_member(const nlohmann::ordered_json& config, std::string_view key) {
  if (!config.is_object()) return {};
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string dataset(const nlohmann::ordered_json& config) { return text_member(config, "dataset_id"); }

std::string place(const nlohmann::ordered_json& config) {
  return fmt::format("bigquery/{}/{}/{}", text_member(config, "project_id"), text_member(config, "dataset_id"),
                     text_member(config, "client_email"));
}

}  // namespace tarvo_engine::in_place
