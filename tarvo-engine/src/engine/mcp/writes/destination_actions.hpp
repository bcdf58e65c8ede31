// engine/mcp/writes/destination_actions.hpp: a real-time action of a
// destination, run at once when it needs no approval or is a dry run, else
// planned for the user's approval.
//
//   auto loaded = co_await writes::load_destination_actions(client, "dst-1", "add_contact");
//   auto ran = co_await writes::destination_direct(client, args);   // none: it waits for approval
//   auto plan = co_await writes::plan_destination_action(client, args);
//   // "Run Add contact (mutating) on CRM": POST /v1/destinations/dst-1/actions/add_contact
//
// The engine cannot act on destinations yet, so the dispatcher answers for
// run_destination_action before any of this runs; it is whole here for
// when it can. Only reads come before the action's one POST. The arguments
// must outlive the awaited call.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/writes/plan.hpp"

namespace tarvo_engine::mcp::writes {

// Whether the catalogue entry is the destination connector `connector`.
bool is_destination_connector(std::string_view connector, const nlohmann::ordered_json& entry);

struct LoadedAction {
  JsonValue destination;  // as the engine answered it
  JsonValue action;       // the first matching entry of its connector's actions
  // A custom destination's file is saved without approval, so what it says
  // of its own actions is not taken on trust.
  bool custom = false;
  // The custom file's sha256 as the engine lists it; null for a built-in.
  JsonValue file_digest;
};

// The sha256 of the custom destination file `connector` as the engine lists
// it, or null when the connector is no custom destination. The file is saved
// without approval, so an approved run, sync or new destination of it pins
// this: the file saved again after the approval makes it another change.
boost::asio::awaitable<std::expected<JsonValue, std::string>> custom_file_digest(EngineClient client,
                                                                                 std::string connector);

// The pins with the file's digest added under "destinationFile" when it is
// not null; pins of a built-in connector stay as they were.
nlohmann::ordered_json with_file_digest(nlohmann::ordered_json pins, const JsonValue& digest);

// The destination, its connector's action `action` (the first connector
// entry of that id only) and whether the connector is a custom destination
// of this workspace.
boost::asio::awaitable<std::expected<LoadedAction, std::string>> load_destination_actions(EngineClient client,
                                                                                          std::string id,
                                                                                          std::string action);

// The action's answer when it runs at once; none when it takes the approval
// road.
boost::asio::awaitable<std::expected<std::optional<JsonValue>, std::string>> destination_direct(
    EngineClient client, const nlohmann::ordered_json& arguments);

// The approved run, pinned to the action entry.
boost::asio::awaitable<Planned> plan_destination_action(EngineClient client, const nlohmann::ordered_json& arguments);

}  // namespace tarvo_engine::mcp::writes
