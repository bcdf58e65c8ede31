// engine/metrics/alerts.hpp: checking the alert rules of saved metrics.
//
//   metrics::alerts::tick(state, now);   // each scheduler pass, unless updates are held
//
// This engine cannot compute a metric yet, so no rule is evaluated and no
// check is recorded; the tick still reads the active rules so that a store
// that cannot be read is logged. Blocking: run on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::metrics::alerts {

// The number of rules evaluated. Logs its own failures ("metric alerts could
// not list active rules: {}").
std::uint64_t tick(api::EngineState& state, std::chrono::system_clock::time_point now);

}  // namespace tarvo_engine::metrics::alerts
