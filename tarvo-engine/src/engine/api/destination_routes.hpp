// engine/api/destination_routes.hpp: the routes under /v1/destinations:
// listing, reading, adding, changing and removing destinations, and
// starting a push by hand.
//
// Adding checks everything (connector, name, sign-in, setup, inputs, the
// connection) before anything is stored; the secrets are saved before the
// record and removed again when the record cannot be written. A BigQuery
// destination starts its first push with the trigger "manual".
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/api_error.hpp"
#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"
#include "engine/control/destinations.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::api::destination_routes {

std::vector<Binding> bindings();

// The trimmed name, none for a missing or blank one; 400 "Name must be 120
// characters or fewer." for a longer one (counted in characters).
std::expected<std::optional<std::string>, ApiError> checked_name(const std::optional<std::string>& name);

// The inputs to store (each kind and id once, first kept) and the name of
// the first, or the 400 of the first bad one. Blocking: it reads the
// control database.
std::expected<std::pair<std::vector<control::destinations::DestinationInput>, std::string>, ApiError> checked_inputs(
    EngineState& state, const std::vector<control::destinations::DestinationInput>& inputs);

// The record as the routes answer it, its syncs read from the sync records.
// Blocking: it reads the control database.
std::expected<nlohmann::ordered_json, ApiError> record_json(EngineState& state,
                                                            const control::destinations::Destination& d);

// POST /v1/destinations/{id}/sync, also called by the app routes.
void start_manual_push(Call call);

}  // namespace tarvo_engine::api::destination_routes
