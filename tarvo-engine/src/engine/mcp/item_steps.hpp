// engine/mcp/item_steps.hpp: the small steps get_item's kind readers
// (items.cpp, source_item.cpp) and the workspace view (mcp/workspace) share;
// not for other callers.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/mcp/client.hpp"

namespace tarvo_engine::mcp::tools {

// The member of an object, or null when the value is no object or lacks it.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, std::string_view key);
// The text, or the empty text for any other value.
std::string text_or_empty(const nlohmann::ordered_json& value);
// "inactive" for a record whose state is exactly "paused", else "active".
std::string active_or_not(const nlohmann::ordered_json& record);
// One GET through the client.
boost::asio::awaitable<std::expected<JsonValue, EngineError>> engine_get(const EngineClient& client, std::string path);

}  // namespace tarvo_engine::mcp::tools
