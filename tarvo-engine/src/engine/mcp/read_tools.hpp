// engine/mcp/read_tools.hpp: the read tools that the read dispatcher
// (tool_calls.hpp) runs itself.
//
//   auto answer = co_await query_warehouse(client, arguments);
//   // {"source": "sql", "columns": [...], "truncated": ..., "rows": [...], ...}
//
// Each reads its arguments through tools::Args, asks the engine through the
// client it is given and keeps nothing between calls.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "engine/mcp/tool_calls.hpp"

namespace tarvo_engine::mcp::tools {

// One read-only SELECT through POST /v1/query, with typed cells.
boost::asio::awaitable<ToolOutcome> query_warehouse(EngineClient client, JsonValue arguments);
// The same answer as its indented JSON text (json_text(value, 2)), written
// from the engine's answer without reading that whole when it can be; the
// error text is the same.
boost::asio::awaitable<std::expected<std::string, std::string>> query_warehouse_text(EngineClient client,
                                                                                     JsonValue arguments);

}  // namespace tarvo_engine::mcp::tools
