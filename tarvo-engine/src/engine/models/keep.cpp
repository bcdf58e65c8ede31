#include "engine/models/keep.hpp"

#include "engine/state/engine_state.hpp"

namespace tarvo_engine::models {

std::expected<void, errs::Error> keep_after_start(api::EngineState& state) {
  // No connector of this engine ships models yet, so there is nothing to
  // bring in step.
  return {};
}

}  // namespace tarvo_engine::models
