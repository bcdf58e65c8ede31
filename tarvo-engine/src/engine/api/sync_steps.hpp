// engine/api/sync_steps.hpp: the network steps of the sync routes, shared by
// their files and the app operations: the list a sync's settings ask to be
// made on the destination, and a run of one of its actions.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/api/api_error.hpp"
#include "engine/api/sync_routes.hpp"

namespace tarvo_engine::api::sync_routes {

// The settings to store: when they name a new list (a target with a name
// and no id) for an object that makes lists, the list is made and its id
// written in; otherwise the settings as given.
boost::asio::awaitable<std::expected<tarvo_ingest::destination::sync::SyncSettings, ApiError>> made_target(
    EngineState& state, const ResolvedDestination& destination, tarvo_ingest::destination::sync::SyncSettings settings);

// What a caller gives one action run; `inputs` must outlive the run.
struct ActionRun {
  const nlohmann::ordered_json& inputs;
  std::optional<std::string> idempotency_key;
  bool approved = false;
  bool dry_run = false;
};

// Runs the action `name` of the destination `id` as POST
// /v1/destinations/{id}/actions/{action} does: its inputs checked, a
// mutating or destructive one refused (422) unless approved or a dry run, a
// dry run answering the rendered request without sending it.
boost::asio::awaitable<Outcome> run_action(EngineState& state, std::string id, std::string name, ActionRun given);

}  // namespace tarvo_engine::api::sync_routes
