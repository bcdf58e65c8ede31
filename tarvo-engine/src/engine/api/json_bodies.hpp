// engine/api/json_bodies.hpp: a request's JSON body read into its body type.
//
//   auto body = read_json_body<NewSource>(state, request);   // or the refusal to answer
#pragma once
#include <expected>

#include "decode/decoder.hpp"
#include "engine/api/handler.hpp"

namespace tarvo_engine::api {

// The body as T, its tree charged to the engine's body account while it is
// read. A body without a JSON content type answers 415, one that is not JSON
// 400, and JSON that does not fit T 422.
template <class T>
std::expected<T, rt::http::Response> read_json_body(EngineState& state, const rt::http::Request& request) {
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

}  // namespace tarvo_engine::api
