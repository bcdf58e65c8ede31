// engine/models/keep.hpp: bringing shipped models in step at start.
#pragma once
#include <expected>

#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::models {

// Brings the models that connectors ship and the built-in models in step
// with their shipped definitions. Blocking: run it on the blocking pool.
std::expected<void, errs::Error> keep_after_start(api::EngineState& state);

}  // namespace tarvo_engine::models
