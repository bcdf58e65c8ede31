// api/router.hpp: the route table of the engine API.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.hpp"

namespace tarvo_engine::api {

class EngineState;

// One method binding of a path.
struct Route {
  std::string method;
  std::string path;
  std::function<void(std::shared_ptr<EngineState>, rt::http::Request&&, rt::http::Reply)> handler;
};

// The HTTP handler serving every /v1/ path for the HTTP server. Unknown
// paths answer 404 {"error":"unknown endpoint"}; a known path with another
// method answers 405 with Allow.
rt::http::Handler router(std::shared_ptr<EngineState> state);

// The largest body each request may carry.
std::size_t body_limit(std::string_view method, std::string_view target);

// Runs fn (giving a Response) on the blocking pool and replies with its
// answer.
void blocking(EngineState& state, std::function<rt::http::Response()> fn, rt::http::Reply reply);

rt::http::Response json_answer(unsigned status, std::string body);

}  // namespace tarvo_engine::api
