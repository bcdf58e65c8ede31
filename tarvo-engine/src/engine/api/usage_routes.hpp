// engine/api/usage_routes.hpp: GET and PATCH /v1/usage, POST /v1/usage/events and
// POST /v1/usage/ai-tool-calls.
//
// The desktop app reads and switches usage sharing and posts its own events
// (with the Mac's region and macOS version); the MCP server reports each AI
// tool call. Bodies are read before the handler's own work; the work runs on
// the blocking pool through the engine state's `Usage` and control
// database. An event that is not recorded because sharing is off, or
// because this engine has no analytics endpoint, is no failure: the answer
// says `recorded` false.
#pragma once
#include <string>
#include <vector>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"

namespace tarvo_engine::usage {
struct Status;
}

namespace tarvo_engine::api::usage_routes {

// The bindings of the family.
std::vector<Binding> bindings();

void get_usage(Call call);
void change_usage(Call call);
void post_event(Call call);
void post_ai_tool_call(Call call);

// 200 with {"sharing":…,"chosen":…,"available":…}.
rt::http::Response status_response(const usage::Status& status);
// 200 with {"recorded":…}.
rt::http::Response recorded_response(bool recorded);

}  // namespace tarvo_engine::api::usage_routes
