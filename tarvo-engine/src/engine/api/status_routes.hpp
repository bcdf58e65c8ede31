// engine/api/status_routes.hpp: GET /v1/status, GET /v1/connectors, and GET and
// PATCH /v1/settings.
//
// The status answer proves that the engine serves the workspace; it reads
// only memory and one setting, on the request's task, and always answers
// 200. The settings answer shows the settings screen's values; a change is
// checked whole before anything is written, then written step by step (each
// step commits on its own).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/api_error.hpp"
#include "engine/api/router.hpp"
#include "engine/power/power.hpp"

namespace tarvo_engine::api {

class EngineState;

std::vector<Binding> status_routes();

// The status answer's JSON.
std::string status_json(EngineState& state);

// The connector catalogue: one compact JSON object per connector that can be
// set up in this workspace, in catalogue order.
std::vector<std::string> connector_catalog(EngineState& state);

// The 26 reporting currencies, in order.
const std::vector<std::string_view>& reporting_currencies();

// The body of PATCH /v1/settings: every key optional, absent and null
// leaving that setting alone.
struct SettingsChange {
  std::optional<power::KeepAwakeMode> keep_awake;
  std::optional<std::string> time_zone;
  std::optional<std::string> reporting_currency;
  std::optional<bool> chat_enabled;
  std::optional<bool> social_enabled;
  std::optional<bool> ads_manager_enabled;
  std::optional<bool> task_agent_runs;
  std::optional<std::string> task_agent_time;
  std::optional<std::int64_t> task_agent_cap;
  std::optional<std::string> chat_engine;
};

// The settings answer's JSON, or the failure of a read it needs. Blocks.
std::expected<std::string, ApiError> settings_json(EngineState& state);

// Checks the change whole, then writes it and answers the settings as they
// stand after it. Blocks.
std::expected<std::string, ApiError> update_settings(EngineState& state, const SettingsChange& change);

// Whether the text is a time of day of the form %H:%M (hours 0 to 23,
// minutes 0 to 59, one or two digits each).
bool is_time_of_day(std::string_view text);

}  // namespace tarvo_engine::api
