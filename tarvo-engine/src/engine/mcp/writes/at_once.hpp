// engine/mcp/writes/at_once.hpp: the write tools that act in the call itself,
// without the user's approval, and the direct road of an app operation.
//
//   auto saved = co_await writes::act_at_once(client, "save_connector", args);   // the engine's answer
//   auto ran = co_await writes::app_direct(client, args);
//   // an answer when the operation needs no approval or is a dry run; none when it does
//
// Each checks its arguments before any request and makes at most the reads
// it names and one change; a refusal changes nothing. Errors are the
// sentences the AI tool sees. The arguments must outlive the awaited call.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/writes/cards.hpp"

namespace tarvo_engine::mcp::writes {

// The 13 tools that need no approval, by exact name; `chat` is the chat the
// server serves, which only the dashboard tools read.
boost::asio::awaitable<std::expected<JsonValue, std::string>> act_at_once(EngineClient client, std::string_view tool,
                                                                          const nlohmann::ordered_json& arguments,
                                                                          std::optional<std::string> chat = {});

// save_report, update_report (which probes only the cards the call adds,
// replaces or changes, and makes its edit again on a new read when the
// report changed between its read and its write) and duplicate_report (any
// other name).
boost::asio::awaitable<std::expected<JsonValue, std::string>> report_write(EngineClient client, std::string_view tool,
                                                                           const nlohmann::ordered_json& arguments,
                                                                           WallClock clock = {});

// execute_app_operation without a decision: runs the operation at once when
// the app declares it needs no approval or the call is a dry run.
boost::asio::awaitable<std::expected<std::optional<JsonValue>, std::string>> app_direct(
    EngineClient client, const nlohmann::ordered_json& arguments);

}  // namespace tarvo_engine::mcp::writes
