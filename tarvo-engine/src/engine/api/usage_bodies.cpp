#include "engine/api/usage_bodies.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/api/handler.hpp"
#include "engine/api/json_bodies.hpp"

namespace tarvo_engine::api {

const decode::Struct<MacContext>& decode_shape(decode::Tag<MacContext>) {
  static const auto shape = decode::Struct<MacContext>("MacContext")
                                .optional("region", &MacContext::region)
                                .optional("osVersion", &MacContext::os_version);
  return shape;
}

const decode::Struct<AppEvent>& decode_shape(decode::Tag<AppEvent>) {
  static const auto shape = decode::Struct<AppEvent>("AppEvent", decode::Unknown::Refuse)
                                .required("event", &AppEvent::event)
                                .defaulted("properties", &AppEvent::properties)
                                .optional("mac", &AppEvent::mac);
  return shape;
}

const decode::Struct<UsageChange>& decode_shape(decode::Tag<UsageChange>) {
  static const auto shape =
      decode::Struct<UsageChange>("UsageChange", decode::Unknown::Refuse).required("sharing", &UsageChange::sharing);
  return shape;
}

const decode::Struct<AiToolCall>& decode_shape(decode::Tag<AiToolCall>) {
  static const auto shape =
      decode::Struct<AiToolCall>("AiToolCall", decode::Unknown::Refuse).required("tool", &AiToolCall::tool);
  return shape;
}

std::expected<UsageChange, rt::http::Response> read_usage_change(EngineState& state, const rt::http::Request& request) {
  return read_json_body<UsageChange>(state, request);
}

std::expected<AppEvent, rt::http::Response> read_app_event(EngineState& state, const rt::http::Request& request) {
  return read_json_body<AppEvent>(state, request);
}

std::expected<AiToolCall, rt::http::Response> read_ai_tool_call(EngineState& state, const rt::http::Request& request) {
  return read_json_body<AiToolCall>(state, request);
}

}  // namespace tarvo_engine::api
