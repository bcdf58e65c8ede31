// engine/scheduler/scheduler.hpp: the scheduler task.
#pragma once
#include <memory>

#include "engine/update/update.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::scheduler {

// Starts the scheduler task on the state's runtime: it wakes every 30
// seconds for as long as the engine runs and is cancelled when the runtime
// shuts down.
void run(std::shared_ptr<api::EngineState> state);

// One pass: notes whether the Mac is online, honours an update hold and
// starts again the work stopped for an update. Blocking; runs on the
// blocking pool.
void pass(api::EngineState& state);

// The engine's starts of syncs and pushes, for the work an update stopped.
update::Starters starters(api::EngineState& state);

}  // namespace tarvo_engine::scheduler
