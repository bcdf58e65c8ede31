// engine/destinations/setup.hpp: the built-in BigQuery destination as the
// connector list shows it and as a new destination's setup is checked.
//
//   auto described = setup::info();                     // "bigquery", "Google BigQuery", three fields
//   auto ok = setup::check_config(config, secrets);     // keeps the key's client_email in config
//
// Pure; safe from any thread.
#pragma once
#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/connectors/connector.hpp"
#include "ingest/setup/form.hpp"

namespace tarvo_engine::destinations::setup {

// Built afresh on each call.
tarvo_ingest::setup::ConnectorInfo info();

// 6 to 30 bytes: a lower-case letter first, then lower-case letters,
// digits and "-", not ending in "-".
bool project_id_valid(std::string_view text);
// Not empty: a letter or "_" first, then letters, digits and "_".
bool dataset_id_valid(std::string_view text);

// Reads the secret `service_account_json` as a service-account key and sets
// the setup's `client_email` to the key's; on failure the setup is left as
// it was and the key's sentence is given (kind Invalid).
std::expected<void, connectors::ConnectorError> check_config(nlohmann::ordered_json& config,
                                                             const nlohmann::ordered_json& secrets);

}  // namespace tarvo_engine::destinations::setup
