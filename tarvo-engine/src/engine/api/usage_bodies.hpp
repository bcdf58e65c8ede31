// engine/api/usage_bodies.hpp: reading the bodies of the usage routes.
//
//   auto change = read_usage_change(*call.state, call.request);   // PATCH /v1/usage
//   if (!change) { call.reply(std::move(change.error())); return; }
//
// `UsageChange`, `AiToolCall` and `AppEvent` refuse keys they do not
// declare, so a misspelt key is never silently ignored; `MacContext` skips
// them (the app may send more about the Mac than the engine keeps). Each
// body may also come as the array of its values in declaration order. A
// request that cannot be read gives its plain-text refusal: 415 without a
// JSON content type, 400 for text that is not JSON, 422 for JSON of another
// shape. What the values mean is checked by the routes.
//
// A translation unit that builds or reads an `AppEvent` needs the full
// <nlohmann/json.hpp> for the property values.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rt/http_server.hpp"

namespace tarvo_engine::api {

// The facts about the Mac that the desktop app sends with an event; null is
// the same as absent.
struct MacContext {
  std::optional<std::string> region;
  std::optional<std::string> os_version;  // "osVersion"
};

// POST /v1/usage/events. `properties` keeps the order of the body; absent
// means none, null is refused.
struct AppEvent {
  std::string event;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> properties;
  std::optional<MacContext> mac;
};

// PATCH /v1/usage.
struct UsageChange {
  bool sharing = false;
};

// POST /v1/usage/ai-tool-calls.
struct AiToolCall {
  std::string tool;
};

class EngineState;

// Each charges the body's tree to the engine's body account while it is read
// (with_body_memory in engine/api/handler.hpp).
std::expected<UsageChange, rt::http::Response> read_usage_change(EngineState& state, const rt::http::Request& request);
std::expected<AppEvent, rt::http::Response> read_app_event(EngineState& state, const rt::http::Request& request);
std::expected<AiToolCall, rt::http::Response> read_ai_tool_call(EngineState& state, const rt::http::Request& request);

}  // namespace tarvo_engine::api
