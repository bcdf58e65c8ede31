// engine/in_place/in_place.hpp: the setup values of a source that reads a
// BigQuery dataset where it lies.
//
//   in_place::dataset(config);   // "shop", or "" when it reads the whole project
//
// Pure; safe from any thread.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::in_place {

// The setup's `dataset_id` text, empty when absent or not a text.
std::string dataset(const nlohmann::ordered_json& config);

}  // namespace tarvo_engine::in_place
