#include "api/router.hpp"

#include "api/api_error.hpp"
#include "api/engine_state.hpp"
#include "api/update_routes.hpp"
#include "runtime.hpp"

namespace tarvo_engine::api {

namespace {

constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

std::vector<Route> routes() {
  std::vector<Route> all;
  for (auto& r : update_routes()) all.push_back(std::move(r));
  return all;
}

std::string_view path_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace

rt::http::Response json_answer(unsigned status, std::string body) {
  return rt::http::Response::json(status, std::move(body));
}

std::size_t body_limit(std::string_view, std::string_view) { return kDefaultBodyLimit; }

void blocking(EngineState& state, std::function<rt::http::Response()> fn, rt::http::Reply reply) {
  state.runtime().spawn_blocking([fn = std::move(fn), reply = std::move(reply)] {
    rt::http::Response r;
    try {
      r = fn();
    } catch (const std::exception& e) {
      r = json_answer(500, ApiError::internal(errs::Error(e.what())).body());
    }
    reply(std::move(r));
  });
}

rt::http::Handler router(std::shared_ptr<EngineState> state) {
  auto table = std::make_shared<std::vector<Route>>(routes());
  return [state, table](rt::http::Request&& req, rt::http::Reply reply) {
    auto path = path_of(req.target);
    std::string allow;
    const Route* found = nullptr;
    bool head = req.method == "HEAD";
    for (const auto& r : *table) {
      if (r.path != path) continue;
      if (r.method == req.method || (head && r.method == "GET")) found = &r;
      if (!allow.empty()) allow += ",";
      allow += r.method;
      if (r.method == "GET") allow += ",HEAD";
    }
    if (found) {
      found->handler(state, std::move(req), std::move(reply));
      return;
    }
    if (!allow.empty()) {
      auto resp = json_answer(405, ApiError{405, "method not allowed"}.body());
      resp.headers.push_back({"Allow", allow});
      reply(std::move(resp));
      return;
    }
    reply(json_answer(404, ApiError::not_found("unknown endpoint").body()));
  };
}

}  // namespace tarvo_engine::api
