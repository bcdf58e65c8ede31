// engine/in_place/in_place.hpp: the setup values of a source that reads a
// BigQuery dataset where it lies.
//
//   in_place::dataset(config);   // "shop", or "" when it reads the whole project
//   in_place::place(config);     // "bigquery/proj/shop/sync@proj.iam.gserviceaccount.com"
//
// Pure; safe from any thread.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::in_place {

// The setup's `dataset_id` text, empty when absent or not a text.
std::string dataset(const nlohmann::ordered_json& config);

// The key of what a table list was listed from: "bigquery/{}/{}/{}" of the
// setup's `project_id`, `dataset_id` and `client_email` as stored, each
// empty when missing or not a text.
std::string place(const nlohmann::ordered_json& config);

}  // namespace tarvo_engine::in_place
