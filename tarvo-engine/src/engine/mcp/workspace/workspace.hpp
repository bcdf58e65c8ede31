// engine/mcp/workspace/workspace.hpp: get_workspace, one document about the
// workspace for an AI tool to start from.
//
//   auto document = co_await workspace::workspace(client);   // eleven keys, or the ending EngineError
//
// Every fact comes from the engine API through the client, one GET after
// another apart from the per-source fetches (at most four at once). It
// changes nothing and keeps nothing; a dropped call leaves nothing to undo.
#pragma once
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "engine/mcp/client.hpp"
#include "engine/mcp/workspace/currency.hpp"

namespace tarvo_engine::mcp::workspace {

// Read once per call, right after the status answer; the system clock
// unless a test says.
using Now = std::function<Clock::time_point()>;

boost::asio::awaitable<std::expected<JsonValue, EngineError>> workspace(EngineClient client, Now now = {});

}  // namespace tarvo_engine::mcp::workspace
