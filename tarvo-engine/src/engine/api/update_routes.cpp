#include "engine/api/update_routes.hpp"

#include "engine/api/api_error.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/update/update.hpp"

namespace tarvo_engine::api {

namespace {

using Clock = std::chrono::system_clock;

// The hold changes on the async worker (it only takes the hold's lock); the
// status reads the control database on the blocking pool.
void answer_status(Call call, bool install) {
  blocking(std::move(call), [install](Call& c) -> Outcome {
    auto& state = *c.state;
    auto s = install ? update::install_now(state.control(), state.identity(), state.hold(), Clock::now())
                     : update::status(state.control(), state.identity(), state.hold(), Clock::now());
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    return json_answer(200, update::status_json(*s));
  });
}

}  // namespace

std::vector<Binding> update_routes() {
  std::vector<Binding> r;
  r.push_back({"GET", "/v1/update/prepare", [](Call call) {
                 call.state->hold().touch(Clock::now());
                 answer_status(std::move(call), false);
               }});
  r.push_back({"POST", "/v1/update/prepare", [](Call call) {
                 call.state->hold().start(Clock::now());
                 answer_status(std::move(call), false);
               }});
  r.push_back({"DELETE", "/v1/update/prepare", [](Call call) {
                 call.state->hold().end();
                 answer_status(std::move(call), false);
               }});
  r.push_back({"POST", "/v1/update/install-now", [](Call call) { answer_status(std::move(call), true); }});
  return r;
}

}  // namespace tarvo_engine::api
