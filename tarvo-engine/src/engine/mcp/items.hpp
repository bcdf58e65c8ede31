// engine/mcp/items.hpp: the get_item tool, which reads one item of the
// workspace in full for an AI model.
//
//   auto item = co_await tools::get_item(client, arguments);
//   // {"kind": "source", "id": "src-1", "name": ..., "tables": [...]} or a sentence
//
// Every read is a GET (the source's newest data days one POST /v1/query)
// through the client, awaited one after another; a caller's id reaches a path
// percent-encoded as one segment or query value, so it names only its own
// route. Nothing is kept between calls, which may run at once. The clocks
// are injectable so that waiting for a job and the report's dates can be
// tested without real time passing.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/mcp/client.hpp"
#include "engine/mcp/tool_calls.hpp"

namespace tarvo_engine::mcp::tools {

struct ItemClocks {
  // Measures the wait for a job; the steady clock unless a test says.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Dates reports and judges freshness; the system clock unless a test says.
  std::function<std::chrono::system_clock::time_point()> now;
  // The pause between two reads of a running job; rt::sleep_for, which ends
  // with the call when it is cancelled, unless a test says.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // How long a BigQuery source's in-place table listing may take.
  std::chrono::milliseconds in_place_listing{10'000};
};

boost::asio::awaitable<ToolOutcome> get_item(EngineClient client, JsonValue arguments, ItemClocks clocks = {});

// The record of a source (get_item's kind "source"): the source, its streams,
// recent jobs, reading models, currency and tables.
boost::asio::awaitable<std::expected<JsonValue, EngineError>> get_source(EngineClient client, std::string id,
                                                                         ItemClocks clocks);

// Connector id to its in-place kind ("bigquery"), for the connectors that
// read their data where it lies; the engine's error when the list is not read.
boost::asio::awaitable<std::expected<std::map<std::string, std::string>, EngineError>> connectors(EngineClient client);

// The model of that id, or of that view ("models." and its slug) when no
// model has the id: the first GET's 404 when neither is found.
boost::asio::awaitable<std::expected<JsonValue, EngineError>> fetch_model(EngineClient client, std::string id);

// A caller's text as one path segment or query value.
std::string segment(std::string_view text);

}  // namespace tarvo_engine::mcp::tools
