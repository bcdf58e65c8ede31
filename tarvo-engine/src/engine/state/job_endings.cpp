#include "engine/state/job_endings.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::api {

namespace {
constexpr const char* kTarget = "tarvo_engine::jobs";
}

std::expected<void, errs::Error> record_job_ending(EngineState& state, std::string_view job_id, std::string_view status,
                                                   const nlohmann::ordered_json& stats,
                                                   std::optional<std::string_view> error) {
  auto& db = state.control();
  const auto at = db.now();
  auto done = control::finish_job(db, job_id, status, stats, error, at);
  if (done || !stats.is_object()) return done;
  std::string text;
  try {
    text = stats.dump();
  } catch (const nlohmann::ordered_json::exception&) {
    return done;  // stats that cannot be written never will be
  }
  state.running().keep_ending({.job_id = std::string(job_id),
                               .status = std::string(status),
                               .stats = std::move(text),
                               .error = error ? std::optional<std::string>(*error) : std::nullopt,
                               .at = at});
  return done;
}

std::size_t record_kept_job_endings(EngineState& state) {
  auto& db = state.control();
  auto& running = state.running();
  std::vector<jobs::KeptEnding> kept = running.take_endings();
  std::size_t written = 0;
  for (auto& ending : kept) {
    std::optional<std::string_view> error;
    if (ending.error) error = *ending.error;
    auto stats = nlohmann::ordered_json::parse(ending.stats);
    if (auto done = control::finish_job(db, ending.job_id, ending.status, stats, error, ending.at); !done) {
      running.keep_ending(std::move(ending));
      continue;
    }
    ++written;
    slog::info(kTarget, "a job's ending that could not be recorded when it ended is recorded now",
               {slog::disp("job", ending.job_id), slog::disp("status", ending.status)});
    // A kept ending of a model's run (one an earlier process left active)
    // is the model's last run too, as it is when the start marks it.
    auto row = control::job(db, ending.job_id);
    if (row && *row && (*row)->model_id) {
      if (auto f = control::finish_model_run(db, *(*row)->model_id, ending.job_id, ending.status, error, ending.at);
          !f) {
        slog::warn(kTarget, "could not record an interrupted model run: " + f.error().chain(),
                   {slog::str("model", *(*row)->model_id)});
      }
    }
  }
  return written;
}

}  // namespace tarvo_engine::api
