// engine/identity/job.hpp: one identity job: admitted on the engine's memory
// budget, then the runner's drain loop on the blocking pool.
//
//   runner.ask();
//   start_job(runtime, gate, runner, [keep = state] { run_and_log(*keep); });
//
// The job is spawned detached and its handle dropped: nothing waits for it.
// It ends at once when a drain loop already holds the run lock (that loop
// sees the requested flag); otherwise it asks the gate for kRunMemory every
// `retry` until it is granted, drains, and gives the grant back. The
// callable keeps alive whatever the runtime, gate and runner live in.
#pragma once
#include <chrono>
#include <functional>

namespace rt {
class Runtime;
}
namespace tarvo_engine::admission {
class Admission;
}

namespace tarvo_engine::identity {

class Runner;

inline constexpr std::chrono::milliseconds kAdmissionRetry{250};

// `stopping`, when given, tells that the engine is stopping: a job that has
// not begun its drain loop then ends without it (the request stays kept, so
// the next start runs it) rather than holding the engine's exit.
void start_job(rt::Runtime& runtime, admission::Admission& gate, Runner& runner, std::function<void()> once,
               std::chrono::milliseconds retry = kAdmissionRetry, std::function<bool()> stopping = {});

}  // namespace tarvo_engine::identity
