// engine/in_place/in_place.hpp: the setup values of a source that reads a
// BigQuery dataset where it lies.
//
//   in_place::dataset(config);   // "shop", or "" when it reads the whole project
//   in_place::place(config);     // "bigquery/proj/shop/sync@proj.iam.gserviceaccount.com"
//   auto ok = in_place::prepare(config, secrets);   // or the sentence of what is wrong
//
// Pure; safe from any thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "engine/connectors/connector.hpp"

namespace tarvo_engine::in_place {

// The setup's `dataset_id` text, empty when absent or not a text.
std::string dataset(const nlohmann::ordered_json& config);

// The key of what a table list was listed from: "bigquery/{}/{}/{}" of the
// setup's `project_id`, `dataset_id` and `client_email` as stored, each
// empty when missing or not a text.
std::string place(const nlohmann::ordered_json& config);

// Checks a new setup before anything is asked of Google: `project_id` a
// project id (lowercase letters, digits and hyphens, with an optional
// "domain:" before it), `dataset_id` (optional; blank reads the whole
// project) letters, digits and underscores, and `service_account_json` a
// readable service-account key. It keeps the key's `client_email` in the
// config, the ids trimmed, and the key as its text (an object entered as
// JSON is written out), so every later reader sees one form. Fails with a
// ConnectorError of kind Invalid.
std::expected<void, connectors::ConnectorError> prepare(nlohmann::ordered_json& config,
                                                        nlohmann::ordered_json& secrets);

// ("dataset_id", the project id) when the values name no dataset but a
// project, so a source of a whole project is named after it; else none.
std::optional<std::pair<std::string, nlohmann::ordered_json>> name_value(const nlohmann::ordered_json& values);

}  // namespace tarvo_engine::in_place
