#include "engine/in_place/in_place.hpp"

#include <nlohmann/json.hpp>

namespace tarvo_engine::in_place {

std::string dataset(const nlohmann::ordered_json& config) {
  if (!config.is_object()) return {};
  auto it = config.find("dataset_id");
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tarvo_engine::in_place
