// engine/mcp/writes/planners.hpp: the plans of the write tools that wait for
// the user's approval, other than the source, destination and job actions.
//
//   auto plan = co_await writes::plan_connector(client, "publish_connector", args);
//   // "Publish workspace connector Acme (acme) as v4", pinned to the draft's sha256
//   auto removal = co_await writes::plan_delete_report(client, args);   // "Delete report Weekly"
//
// Each checks the arguments before any request, then makes only reads (GET)
// and changes nothing; its refusal is the sentence the AI tool sees. What a
// plan rests on besides its request (a draft's sha256, an app's operation
// entry and agent access) goes into its pins. The arguments must outlive the
// awaited call.
#pragma once
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/mcp/client.hpp"
#include "engine/mcp/writes/plan.hpp"

namespace tarvo_engine::mcp::writes {

// Moves a task to the Trash, named by its title.
boost::asio::awaitable<Planned> plan_delete_task(EngineClient client, const nlohmann::ordered_json& arguments);
// Deletes a saved report under its stored id; "Invalid reportId." for an id
// holding "/" or "..".
boost::asio::awaitable<Planned> plan_delete_report(EngineClient client, const nlohmann::ordered_json& arguments);

// Creates a model from `name`, `sqlQuery` and `description`; no read.
Planned plan_save_model(const nlohmann::ordered_json& arguments);
// `update_model` or `delete_model` (any other name) of the model `modelId`
// names, under the record's own id.
boost::asio::awaitable<Planned> plan_model_change(EngineClient client, std::string_view tool,
                                                  const nlohmann::ordered_json& arguments);

// Maps a model's rows as customers, merged into its saved mapping.
boost::asio::awaitable<Planned> plan_customer_mapping(EngineClient client, const nlohmann::ordered_json& arguments);

// Runs a named operation of a connected app for real, when its agent access
// is "read_write".
boost::asio::awaitable<Planned> plan_app_execute(EngineClient client, const nlohmann::ordered_json& arguments);
// Creates a source (`kind` "source") or a destination from a connected app.
boost::asio::awaitable<Planned> app_operation(EngineClient client, const nlohmann::ordered_json& arguments,
                                              std::string_view kind);

// `run_connector_draft`, `infer_connector_schema` or `publish_connector`.
boost::asio::awaitable<Planned> plan_connector(EngineClient client, std::string_view tool,
                                               const nlohmann::ordered_json& arguments);

}  // namespace tarvo_engine::mcp::writes
