// engine/api/settings_body.hpp: reading the body of PATCH /v1/settings.
//
// The body is a `SettingsChange`: a JSON object (or the array of its ten
// values in declaration order) whose keys are all optional; null is the same
// as absent, unknown keys are skipped. A request that cannot be read gives
// its plain-text refusal: 415 without a JSON content type, 400 for text that
// is not JSON, 422 for JSON of another shape.
#pragma once
#include <expected>

#include "engine/api/status_routes.hpp"
#include "rt/http_server.hpp"

namespace tarvo_engine::api {

std::expected<SettingsChange, rt::http::Response> read_settings_change(const rt::http::Request& request);

}  // namespace tarvo_engine::api
