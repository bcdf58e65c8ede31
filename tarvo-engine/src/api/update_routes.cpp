#include "api/update_routes.hpp"

#include "api/api_error.hpp"
#include "api/engine_state.hpp"
#include "update/update.hpp"

namespace tarvo_engine::api {

namespace {

using Clock = std::chrono::system_clock;

// The hold changes on the async worker (it only takes the hold's lock); the
// status reads the control database on the blocking pool.
void answer_status(std::shared_ptr<EngineState> state, rt::http::Reply reply, bool install) {
  blocking(
      *state,
      [state, install] {
        auto s = install ? update::install_now(*state, Clock::now()) : update::status(*state, Clock::now());
        if (!s) {
          auto e = ApiError::internal(s.error());
          return json_answer(e.status, e.body());
        }
        return json_answer(200, update::status_json(*s));
      },
      std::move(reply));
}

}  // namespace

std::vector<Route> update_routes() {
  std::vector<Route> r;
  r.push_back({"GET", "/v1/update/prepare", [](std::shared_ptr<EngineState> s, rt::http::Request&&, rt::http::Reply reply) {
                 s->hold().touch(Clock::now());
                 answer_status(s, std::move(reply), false);
               }});
  r.push_back({"POST", "/v1/update/prepare", [](std::shared_ptr<EngineState> s, rt::http::Request&&, rt::http::Reply reply) {
                 s->hold().start(Clock::now());
                 answer_status(s, std::move(reply), false);
               }});
  r.push_back({"DELETE", "/v1/update/prepare",
               [](std::shared_ptr<EngineState> s, rt::http::Request&&, rt::http::Reply reply) {
                 s->hold().end();
                 answer_status(s, std::move(reply), false);
               }});
  r.push_back({"POST", "/v1/update/install-now",
               [](std::shared_ptr<EngineState> s, rt::http::Request&&, rt::http::Reply reply) {
                 answer_status(s, std::move(reply), true);
               }});
  return r;
}

}  // namespace tarvo_engine::api
