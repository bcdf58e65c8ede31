#include "engine/jobs/tasks.hpp"

#include <nlohmann/json.hpp>

#include "engine/control/jobs.hpp"
#include "engine/destinations/push.hpp"
#include "engine/jobs/lines.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/state/job_endings.hpp"
#include "ingest/http/clock.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::jobs {

namespace {
constexpr const char* kTarget = "tarvo_engine::jobs";
}

boost::asio::awaitable<void> supervise(std::string job_id, std::string source_id,
                                       std::shared_ptr<api::EngineState> state,
                                       std::function<nlohmann::ordered_json()> stats, rt::JoinHandle<RunValue> task,
                                       std::shared_ptr<std::atomic<bool>> given_back) {
  if (!given_back) given_back = std::make_shared<std::atomic<bool>>(false);
  auto give_back = [&] {
    if (!given_back->exchange(true)) state->running().release(source_id);
  };
  auto end = co_await task.join();
  if (end.end != rt::TaskEnd::Finished) {
    // As the runner does: a client that reads the ending finds the source free.
    give_back();
    bool crashed = end.end == rt::TaskEnd::Failed;
    std::string status = crashed ? "failed" : "canceled";
    std::string error = crashed             ? "The engine failed: " + end.failure
                        : state->stopping() ? control::kStoppedJob
                                            : "Canceled by user.";
    std::string level = crashed ? "warn" : "info";
    slog::info(kTarget, "sync stopped", {slog::disp("job", job_id), slog::disp("status", status)});
    // Recorded off the async workers: the control database blocks.
    auto record = [state, job_id, status, error, level, stats] {
      log_activity(state->control(), job_id, level, error);
      // The rows the job wrote before it stopped still count.
      auto written = stats ? stats() : nlohmann::ordered_json::object();
      if (auto done = api::record_job_ending(*state, job_id, status, written, error); !done) {
        slog::error(kTarget, "could not record the job result: " + done.error().chain(), {slog::disp("job", job_id)});
      }
    };
    try {
      co_await rt::blocking(state->runtime(), std::move(record));
    } catch (const std::exception& e) {
      slog::error(kTarget, std::string("could not record the job result: ") + e.what(), {slog::disp("job", job_id)});
    }
  }
  state->running().detach(job_id);
  give_back();
  if (end.end == rt::TaskEnd::Finished && end.value && *end.value) {
    auto push = [state, source_id, models = **end.value] {
      destinations::push_after_import(*state, source_id, models);
    };
    try {
      co_await rt::blocking(state->runtime(), std::move(push));
    } catch (const std::exception& e) {
      slog::warn(kTarget, std::string("could not start the pushes after the import: ") + e.what(),
                 {slog::disp("source", source_id)});
    }
  }
}

boost::asio::awaitable<void> cancel_watchdog(std::shared_ptr<tarvo_ingest::limits::Clock> clock, rt::AbortHandle task) {
  co_await clock->sleep(kCancelGrace);
  task.abort();
}

}  // namespace tarvo_engine::jobs
