/*
 * Assembles the state behind the engine's API from an opened workspace. create() first settles
 * leftovers in the control database, then reads the stored settings, and only then hands the
 * workspace to the new state and fills in the rest. Trouble with the database is logged as a
 * warning and does not stop the start.
 */
#include "api/engine_state.hpp"

#include <fmt/format.h>

#include "control/control_db.hpp"
#include "control/jobs.hpp"
#include "control/settings.hpp"
#include "memory/memory.hpp"
#include "power/power.hpp"
#include "slog.hpp"
#include "workspace/workspace.hpp"

namespace tarvo_engine::api {

namespace {
constexpr const char* kTarget = "tarvo_engine::api";
}

EngineState::EngineState(std::unique_ptr<workspace::Workspace> workspace, rt::Runtime& runtime, std::uint64_t budget)
    : workspace_(std::move(workspace)), runtime_(runtime), admission_(budget) {}

// Defined here, where the headers of the owned types are included, because a unique_ptr needs the
// complete type to delete it.
EngineState::~EngineState() = default;

control::ControlDb& EngineState::control() { return workspace_->control(); }

std::shared_ptr<EngineState> EngineState::create(std::unique_ptr<workspace::Workspace> workspace, StartOptions options,
                                                 bool draft_runs_allowed, rt::Runtime& runtime) {
  // Taken while workspace still owns the object; after the move below, that pointer is null.
  auto& db = workspace->control();
  // Jobs of an earlier process can no longer finish.
  if (auto r = control::fail_interrupted_jobs(db); !r) {
    slog::warn(kTarget, fmt::format("could not mark interrupted jobs as failed: {}", r.error().chain()));
  }

  power::KeepAwakeMode mode = power::KeepAwakeMode::WhileRunning;
  // Three outcomes: a failed read is logged, a missing setting is silent, and both keep
  // WhileRunning; only a stored text is parsed.
  if (auto stored = control::setting(db, "keep_awake"); !stored) {
    slog::warn(kTarget, fmt::format("could not read the keep-awake setting: {}", stored.error().chain()));
  } else if (*stored) {
    mode = power::parse_keep_awake_mode(**stored);
  }

  // A budget given in the options wins; the engine's own figure is asked for only without one.
  std::uint64_t budget = options.budget ? *options.budget : tarvo_ingest::memory::engine_budget();
  std::shared_ptr<EngineState> state(new EngineState(std::move(workspace), runtime, budget));
  auto assertion = options.assertion ? std::move(options.assertion) : std::make_unique<power::IoKitAssertion>();
  state->power_ = std::make_unique<power::Power>(std::move(assertion), mode);
  state->usage_endpoint_ = std::move(options.usage_endpoint);
  state->draft_runs_allowed_ = draft_runs_allowed;
  state->started_at_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return state;
}

void EngineState::move_secrets_to_vault() {
  // The workspace's secret record arrives with the secret store; until then
  // there are no per-item secrets to move.
}

}  // namespace tarvo_engine::api
