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
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "engine/connectors/connector.hpp"
#include "ingest/bigquery/service_account_key.hpp"

namespace tarvo_engine::in_place {

// The setup's `dataset_id` text, empty when absent or not a text.
std::string dataset(const nlohmann::ordered_json& config);

// The key of what a table list was listed from: "bigquery/{}/{}/{}" of the
// setup's `project_id`, `dataset_id` and `client_email` as stored, each
// empty when missing or not a text.
std::string place(const nlohmann::ordered_json& config);

// 6 to 30 bytes: a lower-case letter first, then lower-case letters,
// digits and "-", not ending in "-".
bool project_id_valid(std::string_view text);
// Not empty: a letter or "_" first, then letters, digits and "_".
bool dataset_id_valid(std::string_view text);

// The service-account key of a key text, or the sentence of what is wrong
// with it (kind Invalid): too large, not JSON, not a service account,
// missing fields, an unreadable private key.
std::expected<tarvo_ingest::bigquery::ServiceAccountKey, connectors::ConnectorError> read_key(const std::string& text);

// Checks a new setup before anything is asked of Google: a blank
// `project_id` becomes the project the key names; a blank `dataset_id` is
// dropped (the source reads the whole project); the project and the dataset
// must be ids by `project_id_valid` and `dataset_id_valid`, and
// `service_account_json` a readable key (`read_key`). It keeps the key's
// `client_email` in the config, the ids trimmed, and the key as its text (an
// object entered as JSON is written out), so every later reader sees one
// form. Fails with a ConnectorError of kind Invalid.
std::expected<void, connectors::ConnectorError> prepare(nlohmann::ordered_json& config,
                                                        nlohmann::ordered_json& secrets);

// ("dataset_id", the project id) when the values name no dataset but a
// project, so a source of a whole project is named after it; else none.
std::optional<std::pair<std::string, nlohmann::ordered_json>> name_value(const nlohmann::ordered_json& values);

}  // namespace tarvo_engine::in_place
