// engine/jobs/tasks.hpp: the async tasks of a sync job: the runner, its
// supervisor and the cancel watchdog. Internal to the jobs folder: only its
// own .cpp files include it.
//
//   auto task = rt::spawn_abortable(runtime, jobs::run(inputs));
//   rt::co_spawn_detached(runtime, jobs::supervise(job_id, source_id, state, stats, std::move(task)));
//   rt::co_spawn_detached(runtime, jobs::cancel_watchdog(state->job_clock(), task_abort_handle));
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "rt/task.hpp"

namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_ingest::limits {
class Clock;
}

namespace tarvo_engine::jobs {

struct SyncInputs;

// What the runner's task yields: for a `completed` or `warning` sync, the
// models checked after it; nothing for any other ending.
using RunValue = std::optional<std::vector<std::string>>;

// The body of one sync job, from memory admission to its recorded result.
// Never fails: every failure is recorded on the job, logged, or both.
boost::asio::awaitable<RunValue> run(std::shared_ptr<SyncInputs> inputs);

// Waits for the runner's task; records a crash or an abort on the job (with
// the statistics `stats` gives at that moment), then always frees the job's
// stopper and the source's claim. The claim goes before the ending is
// written; one the runner gave back (`given_back` set) is not released again.
boost::asio::awaitable<void> supervise(std::string job_id, std::string source_id,
                                       std::shared_ptr<api::EngineState> state,
                                       std::function<nlohmann::ordered_json()> stats, rt::JoinHandle<RunValue> task,
                                       std::shared_ptr<std::atomic<bool>> given_back = nullptr);

// How long a canceled sync has to stop by itself before its task is aborted.
inline constexpr std::chrono::seconds kCancelGrace{30};

// Sleeps the grace on the jobs' clock, then aborts the task (nothing when it
// has ended). It holds the clock alone, not the engine state, which a job
// that stopped by itself would otherwise keep for the whole grace.
boost::asio::awaitable<void> cancel_watchdog(std::shared_ptr<tarvo_ingest::limits::Clock> clock, rt::AbortHandle task);

}  // namespace tarvo_engine::jobs
