// engine/api/settings_body.hpp: reading the body of PATCH /v1/settings.
//
// The body is a `SettingsChange`: a JSON object (or the array of its ten
// values in declaration order) whose keys are all optional; null is the same
// as absent, unknown keys are skipped. A request that cannot be read gives
// its plain-text refusal: 415 without a JSON content type, 400 for text that
// is not JSON, 422 for JSON of another shape, 503 when the engine's body
// account cannot hold its tree now (with_body_memory in engine/api/handler.hpp).
#pragma once
#include <expected>

#include "engine/api/status_routes.hpp"
#include "rt/http_server.hpp"

namespace tarvo_engine::api {

class EngineState;

std::expected<SettingsChange, rt::http::Response> read_settings_change(EngineState& state,
                                                                       const rt::http::Request& request);

}  // namespace tarvo_engine::api
