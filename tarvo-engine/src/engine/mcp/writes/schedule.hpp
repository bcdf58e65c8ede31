// engine/mcp/writes/schedule.hpp: the sync, pause and resume of a source or a
// destination, and the check a model change passes before it is planned.
//
//   auto plan = co_await writes::integration_action(client, args, "pause", "source");
//   // "Pause source Shop": PATCH /v1/sources/src-1 {"state": "paused"}
//   auto model = co_await writes::load_editable_model(client, args);  // the record, or why not
//
// Each makes only reads: integration_action one GET of the source or
// destination, load_editable_model those of tools::fetch_model. The
// argument checks come before any request; a failed read is reworded for
// the item's kind. The arguments must outlive the awaited call.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/writes/plan.hpp"

namespace tarvo_engine::mcp::writes {

// `action` "sync", "pause" or anything else for resume; `kind` "source"
// (argument `sourceId`, path "/v1/sources/") or anything else for a
// destination (`integrationId`, "/v1/destinations/").
boost::asio::awaitable<Planned> integration_action(EngineClient client, const nlohmann::ordered_json& arguments,
                                                   std::string_view action, std::string_view kind);

// Refuses a model the engine keeps in step (`tarvoModel` set) or one that
// came with a source (`sourceId` set); a member counts as set when present
// and not null.
std::expected<void, std::string> editable(const nlohmann::ordered_json& model);

// The model named by `modelId` (its id or "models." and its view), when an
// AI tool may change it.
boost::asio::awaitable<std::expected<JsonValue, std::string>> load_editable_model(
    EngineClient client, const nlohmann::ordered_json& arguments);

}  // namespace tarvo_engine::mcp::writes
