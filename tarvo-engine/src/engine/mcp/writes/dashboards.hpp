// engine/mcp/writes/dashboards.hpp: the dashboards an AI tool shows inside a
// qel chat: presenting one, and editing one of this chat in place.
//
//   auto shown = co_await writes::save_presentation(client, chat, "present_dashboard", args);
//   // {id, presentationId, chatId, title, description, config, revision, savedReportId, message}
//
// Every card is completed and checked (its SQL probed) before the one
// write; a refusal writes nothing. The arguments must outlive the awaited
// call.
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

// present_dashboard, or edit_dashboard_presentation (any other name), for
// the chat the server serves (none outside a chat).
boost::asio::awaitable<std::expected<JsonValue, std::string>> save_presentation(EngineClient client,
                                                                                std::optional<std::string> chat,
                                                                                std::string_view tool,
                                                                                const nlohmann::ordered_json& arguments,
                                                                                WallClock clock = {});

}  // namespace tarvo_engine::mcp::writes
