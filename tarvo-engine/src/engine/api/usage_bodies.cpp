#include "engine/api/usage_bodies.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/api/handler.hpp"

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

namespace {

template <class T>
std::expected<T, rt::http::Response> read_body(EngineState& state, const rt::http::Request& request) {
  if (!json_content_type(request)) return std::unexpected(refuse_content_type());
  std::expected<T, decode::Error> body = std::unexpected(decode::Error{});
  auto charged = with_body_memory(state, request.body.size(), [&] { body = decode::from_json<T>(request.body); });
  if (!charged) return std::unexpected(std::move(charged.error()));
  if (!body) {
    const auto& e = body.error();
    return std::unexpected(e.category == decode::Category::Syntax ? refuse_json_syntax(e.detail())
                                                                  : refuse_json_shape(e.detail()));
  }
  return std::move(*body);
}

}  // namespace

std::expected<UsageChange, rt::http::Response> read_usage_change(EngineState& state, const rt::http::Request& request) {
  return read_body<UsageChange>(state, request);
}

std::expected<AppEvent, rt::http::Response> read_app_event(EngineState& state, const rt::http::Request& request) {
  return read_body<AppEvent>(state, request);
}

std::expected<AiToolCall, rt::http::Response> read_ai_tool_call(EngineState& state, const rt::http::Request& request) {
  return read_body<AiToolCall>(state, request);
}

}  // namespace tarvo_engine::api
