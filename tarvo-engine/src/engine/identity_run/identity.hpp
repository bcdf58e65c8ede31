// engine/identity_run/identity.hpp: identity resolution as the engine runs
// it: asking for a run, and one run over the resolver (nothing to do, an
// incremental patch or a full resolution, then publishing and the Customers
// model in step).
//
//   identity::request(state);                 // returns at once; a job runs later
//   auto c = identity::config(state);         // what the resolver is given
//
// Runs happen in the background, one at a time (the runner's run lock);
// requests made meanwhile fold into one more run. Nothing waits for a run's
// result: it is written to the warehouse's `identity` schema and the log.
// Everything but the requests is blocking: run it on the blocking pool.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "engine/identity_status/status.hpp"
#include "errs/error.hpp"

namespace tarvo_identity::config {
struct IdentityConfig;
}

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::identity {

inline constexpr const char* kConfigFingerprintSetting = "identity_config_fp";
inline constexpr const char* kNoRecords = "identity has no records to read";
// Set while a run is asked for and not yet ended.
inline constexpr const char* kAskedSetting = "identity_run_asked";

struct IdentityRunSummary {
  std::uint64_t records = 0;
  std::uint64_t identifiers = 0;
  std::uint64_t profiles = 0;
  std::uint64_t changes = 0;
  double seconds = 0;
  // Bytes of the resolver's graph held in memory by a full run (none for a
  // patch), as the run's line names them.
  std::uint64_t graph_bytes = 0;
};

// Sets the requested flag and starts one identity job; never waits or fails.
void request(api::EngineState& state);
// The same with another run in place of `run` (the job's mechanics are the
// same); for tests.
void request_with(api::EngineState& state,
                  std::function<std::expected<std::optional<IdentityRunSummary>, errs::Error>(api::EngineState&)> run);

// At start: a run asked for that the last process did not end is asked for
// again; true when there was one.
bool resume_asked(api::EngineState& state);

// One run; none when no run was needed or identity is off.
std::expected<std::optional<IdentityRunSummary>, errs::Error> run(api::EngineState& state);

std::expected<tarvo_identity::config::IdentityConfig, errs::Error> config(api::EngineState& state);

}  // namespace tarvo_engine::identity
