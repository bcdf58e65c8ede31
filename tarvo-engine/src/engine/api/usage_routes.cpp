#include "engine/api/usage_routes.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/api/api_error.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/usage_bodies.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/events.hpp"
#include "engine/usage/queue.hpp"

namespace tarvo_engine::api::usage_routes {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kConnectedAt = "ai_tool_connected_at";

// Only this route writes the first AI tool's time; the lock keeps two calls
// that arrive together from both finding it unset and the later one
// overwriting the first time.
std::mutex& connected_at_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<void, errs::Error> note_first_ai_tool(EngineState& state) {
  std::lock_guard guard(connected_at_lock());
  auto stored = control::setting(state.control(), kConnectedAt);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return {};
  return control::set_setting(state.control(), kConnectedAt, control::timestamp(state.usage().now()));
}

std::optional<usage::MacFacts> mac_facts(const std::optional<MacContext>& mac) {
  if (!mac) return std::nullopt;
  return usage::MacFacts{.region = mac->region, .os_version = mac->os_version};
}

}  // namespace

rt::http::Response status_response(const usage::Status& status) {
  Json j;
  j["sharing"] = status.sharing;
  j["chosen"] = status.chosen;
  j["available"] = status.available;
  return json_answer(200, j.dump());
}

rt::http::Response recorded_response(bool recorded) {
  Json j;
  j["recorded"] = recorded;
  return json_answer(200, j.dump());
}

void get_usage(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto& state = *c.state;
    auto status = usage::status(state.usage(), state.control());
    if (!status) return std::unexpected(ApiError::internal(status.error()));
    return status_response(*status);
  });
}

void change_usage(Call call) {
  auto change = or_refused(call, read_usage_change(*call.state, call.request));
  if (!change) return;
  blocking(std::move(call), [on = change->sharing](Call& c) -> Outcome {
    auto& state = *c.state;
    auto status = usage::set_sharing(state.usage(), state.control(), on);
    if (!status) return std::unexpected(ApiError::internal(status.error()));
    return status_response(*status);
  });
}

void post_event(Call call) {
  auto body = or_refused(call, read_app_event(*call.state, call.request));
  if (!body) return;
  // The body reader refuses repeated keys, so every posted property is here
  // once, in the body's order: append them without the ordered object's
  // search for an equal key, which made a many-keyed body quadratic.
  Json properties = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(properties.get_ref<Json::object_t&>());
  members.reserve(body->properties.size());
  for (auto& [key, value] : body->properties) members.emplace_back(std::move(key), std::move(value));
  // A refused event stores nothing, not even the Mac facts.
  if (auto refused = usage::check_app_event(body->event, properties)) {
    call.answer(std::unexpected(ApiError(400, std::move(*refused))));
    return;
  }
  auto work = [event = std::move(body->event), properties = std::move(properties),
               mac = mac_facts(body->mac)](Call& c) -> Outcome {
    auto& state = *c.state;
    std::expected<bool, errs::Error> recorded = false;
    if (event == "App Opened") {
      // Its properties are empty (the check refuses any); it carries its own.
      recorded = usage::app_opened(state.usage(), state.control(), mac);
    } else {
      if (auto r = usage::remember_mac(state.control(), mac); !r) return std::unexpected(ApiError::internal(r.error()));
      recorded = usage::record(state.usage(), state.control(), event, properties);
    }
    if (!recorded) return std::unexpected(ApiError::internal(recorded.error()));
    return recorded_response(*recorded);
  };
  blocking(std::move(call), std::move(work));
}

void post_ai_tool_call(Call call) {
  auto body = or_refused(call, read_ai_tool_call(*call.state, call.request));
  if (!body) return;
  blocking(std::move(call), [tool = std::move(body->tool)](Call& c) -> Outcome {
    auto& state = *c.state;
    // Written whether or not sharing is on: the settings screen shows it.
    if (auto r = note_first_ai_tool(state); !r) return std::unexpected(ApiError::internal(r.error()));
    usage::ai_tool_call(state.usage(), state.control(), tool);
    rt::http::Response answer;
    answer.status = 204;
    return answer;
  });
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/usage", get_usage},
      {"PATCH", "/v1/usage", change_usage},
      {"POST", "/v1/usage/events", post_event},
      {"POST", "/v1/usage/ai-tool-calls", post_ai_tool_call},
  };
}

}  // namespace tarvo_engine::api::usage_routes
