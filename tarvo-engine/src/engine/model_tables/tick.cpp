// The stored models' share of the scheduler pass: queue the scheduled runs
// that came due, then start every queued run that may start.
#include <set>
#include <string>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "contracts/timestamp.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/control/settings.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/model_tables/schedule.hpp"
#include "engine/models/store.hpp"
#include "engine/state/engine_state.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::model_tables {

namespace {

constexpr const char* kTarget = "tarvo_engine::model_tables";

using std::chrono::sys_seconds;

std::optional<sys_seconds> last_job(control::ControlDb& db, const std::string& model_id) {
  auto created = control::last_model_job_created(db, model_id);
  if (!created || !*created) return std::nullopt;
  auto parsed = tarvo_contracts::timestamp::parse_rfc3339(**created);
  if (!parsed) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(parsed->utc);
}

// A job that at once ends "canceled": the due time passed while a run was
// still active.
void record_skip(control::ControlDb& db, const std::string& model_id) {
  auto job_id = tarvo_contracts::ids::new_uuid();
  auto created = control::create_model_job(db, job_id, model_id, "scheduled");
  if (created) {
    created = control::finish_job(db, job_id, "canceled", nlohmann::ordered_json::object(), kSkipped);
  }
  if (!created) {
    slog::warn(kTarget, "could not record a skipped scheduled run: " + created.error().chain(),
               {slog::disp("model", model_id)});
  }
}

void queue_scheduled(api::EngineState& state, const std::string& model_id) {
  auto queued = models::queue_stored_run(state, model_id, "scheduled");
  if (!queued) {
    slog::warn(kTarget, "could not queue a scheduled run: " + queued.error().chain(), {slog::disp("model", model_id)});
  }
}

// What a due run does while a run of the model is still active; whether it
// asked the running one to stop.
bool overlap(api::EngineState& state, const std::string& model_id, Overlap rule, const std::string& active_job,
             bool running) {
  switch (rule) {
    case Overlap::Skip:
      record_skip(state.control(), model_id);
      return false;
    case Overlap::BufferOne:
      if (running) {
        queue_scheduled(state, model_id);
      } else {
        record_skip(state.control(), model_id);
      }
      return false;
    case Overlap::CancelOther:
      if (running) interrupt(active_job);
      queue_scheduled(state, model_id);
      return running;
    case Overlap::BufferAll:
    case Overlap::AllowAll:
      queue_scheduled(state, model_id);
      return false;
  }
  return false;
}

}  // namespace

std::vector<std::string> tick(api::EngineState& state, std::chrono::system_clock::time_point now) {
  auto& db = state.control();
  finish_unrecorded(state);
  auto rows = control::model_tables(db);
  if (!rows) {
    slog::warn(kTarget, "could not read the scheduled models: " + rows.error().chain());
    return {};
  }
  auto setting = control::setting(db, "time_zone");
  const date::time_zone* zone = schedule_zone(setting ? *setting : std::nullopt);
  auto at = std::chrono::floor<std::chrono::seconds>(now);
  // A model whose run this pass asked to stop starts its next run on a later
  // pass, once the stopped one has ended, even when it ends at once.
  std::set<std::string> stopping;
  for (const auto& row : *rows) {
    auto read = read_policy(row.trigger);
    if (!read || read->kind != PolicyKind::Schedule || !read->spec) continue;
    auto model = control::model(db, row.model_id);
    if (!model || !*model || !(*model)->enabled) continue;
    if (!zone || !is_due(*read->spec, at, last_job(db, row.model_id), *zone)) continue;
    auto active = control::active_model_job(db, row.model_id);
    if (!active || !*active) {
      queue_scheduled(state, row.model_id);
      continue;
    }
    if (overlap(state, row.model_id, read->spec->overlap, (*active)->first, (*active)->second == "running"))
      stopping.insert(row.model_id);
  }

  auto queued = control::queued_model_jobs(db);
  if (!queued) {
    slog::warn(kTarget, "could not read the queued model runs: " + queued.error().chain());
    return {};
  }
  std::vector<std::string> started;
  for (auto& [job_id, model_id] : *queued) {
    if (stopping.contains(model_id)) continue;
    state.runtime().spawn_blocking(
        [owner = state.shared_from_this(), model_id, job_id] { run_and_follow(*owner, model_id, job_id); });
    started.push_back(job_id);
  }
  return started;
}

}  // namespace tarvo_engine::model_tables
