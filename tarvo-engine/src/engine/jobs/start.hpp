// engine/jobs/start.hpp: starting and cancelling jobs.
//
//   auto id = jobs::start_sync(state, source_id, "manual", std::nullopt);   // every enabled stream
//   if (!id) answer(id.error().status(), id.error().message());
//   jobs::cancel(state, *id);   // asks the job to stop; its runner writes `canceled`
//
// A sync is a `queued` job row, the source's claim in the running-job
// registry, and two async tasks: the runner, and its supervisor that records
// an uncaught failure or an abort and frees the claim once the runner's task
// is gone, so a source stays claimed exactly as long as its runner runs.
//
// Threads: both functions block (control database) and run on the blocking
// pool; they spawn their tasks on the async runtime.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_engine::rates {
struct Env;
}

namespace tarvo_engine::jobs {

// Why a start or a cancel was refused. The message is the sentence the user
// sees; `status` is the HTTP status the engine API answers with.
struct StartError {
  enum class Kind { NotFound, Conflict, Invalid, Engine, DiskFull };
  Kind kind;
  std::string text;  // for Engine, the underlying error and its causes

  static StartError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static StartError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
  static StartError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static StartError engine(std::string text) { return {Kind::Engine, std::move(text)}; }
  // The engine error `error`, or DiskFull (its text the error's) when it is
  // a full disk's.
  static StartError engine(const errs::Error& error);

  // The text, or "The engine failed: {}" for Engine, or the full disk's
  // sentence.
  std::string message() const;
  // 404, 409, 400, 500 or 503 (DiskFull).
  int status() const;
  bool operator==(const StartError&) const = default;
};

// Checks the request, claims the source, creates the job and starts it.
// `streams` limits the sync to those streams (none: every enabled one).
// Gives the new job's id.
std::expected<std::string, StartError> start_sync(api::EngineState& state, const std::string& source_id,
                                                  const std::string& trigger,
                                                  std::optional<std::vector<std::string>> streams);

// Asks a queued or running job to stop: a sync's runner ends it as
// `canceled` by itself, or is aborted 30 seconds later; a job with no task
// in this process is closed as `canceled` at once.
std::expected<void, StartError> cancel(api::EngineState& state, const std::string& job_id);

// When the engine stops: every job that can be stopped is asked to, as a
// cancel asks (a sync whose rows are in ends with them, as completed), and
// the work that runs outside the jobs (connector tests) is told to end; then
// waits up to `longest` for each to record its end. False when some had not.
bool stop_everything(api::EngineState& state, std::chrono::milliseconds longest);

// When the engine starts, on the blocking pool: the models that connectors
// ship and the built-in ones brought in step with their definitions (a new
// version may build them again), then the computed properties counted from
// them, as after a sync.
std::expected<void, errs::Error> keep_models_at_start(api::EngineState& state);

// The exchange-rate refresh's environment: qel's models built again on the
// new currency or rates, then what reads their amounts, as after a sync: the
// stored models that follow them and the computed properties, the
// Customers' aggregates among them.
rates::Env rates_env(api::EngineState& state);

}  // namespace tarvo_engine::jobs
