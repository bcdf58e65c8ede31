// engine/api/sync_steps.hpp: the network steps of the sync routes, shared by
// their files: the list a sync's settings ask to be made on the destination.
#pragma once
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/api/api_error.hpp"
#include "engine/api/sync_routes.hpp"

namespace tarvo_engine::api::sync_routes {

// The settings to store: when they name a new list (a target with a name
// and no id) for an object that makes lists, the list is made and its id
// written in; otherwise the settings as given.
boost::asio::awaitable<std::expected<tarvo_ingest::destination::sync::SyncSettings, ApiError>> made_target(
    EngineState& state, const ResolvedDestination& destination, tarvo_ingest::destination::sync::SyncSettings settings);

}  // namespace tarvo_engine::api::sync_routes
