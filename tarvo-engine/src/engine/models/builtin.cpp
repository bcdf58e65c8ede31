#include "engine/models/builtin.hpp"

#include "engine/state/engine_state.hpp"

namespace tarvo_engine::models {

std::expected<std::vector<EventPartProblem>, errs::Error> ensure_tarvo_models_for(api::EngineState& state,
                                                                                  const ModelScope&) {
  std::lock_guard lock(state.kept_models_lock());
  return std::vector<EventPartProblem>{};
}

}  // namespace tarvo_engine::models
