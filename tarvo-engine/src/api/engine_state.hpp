// api/engine_state.hpp: the engine's shared state.
//
// Built once at start-up and shared by reference count with every API
// handler, the scheduler and every job. It owns the opened workspace (and
// with it the control database), the update hold, the keep-awake controller,
// the admission gate and the identity runner.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "admission/admission.hpp"
#include "identity/runner.hpp"
#include "power/power.hpp"
#include "update/hold.hpp"

namespace rt {
class Runtime;
}

namespace tarvo_engine::workspace {
class Workspace;
}
namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::api {

struct StartOptions {
  // The analytics endpoint chosen at start-up; none sends nothing.
  std::optional<std::string> usage_endpoint;
  // The sleep assertion of the keep-awake controller; none takes the
  // platform's.
  std::unique_ptr<power::SleepAssertion> assertion;
  // The engine-wide memory budget; none computes it for this machine.
  std::optional<std::uint64_t> budget;
};

class EngineState {
 public:
  // Builds the state once: marks the jobs that a previous process left
  // queued, pending or running as failed, reads the keep-awake setting and
  // computes the memory budget. It does not fail.
  static std::shared_ptr<EngineState> create(std::unique_ptr<workspace::Workspace> workspace, StartOptions options,
                                             bool draft_runs_allowed, rt::Runtime& runtime);
  ~EngineState();

  workspace::Workspace& workspace() { return *workspace_; }
  control::ControlDb& control();
  rt::Runtime& runtime() { return runtime_; }
  update::Hold& hold() { return hold_; }
  power::Power& power() { return *power_; }
  admission::Admission& admission() { return admission_; }
  identity::Runner& identity() { return identity_; }
  const std::optional<std::string>& usage_endpoint() const { return usage_endpoint_; }
  bool draft_runs_allowed() const { return draft_runs_allowed_; }
  std::chrono::sys_seconds started_at() const { return started_at_; }

  // Starts moving per-item secrets into the workspace's secret record;
  // returns at once.
  void move_secrets_to_vault();

 private:
  EngineState(std::unique_ptr<workspace::Workspace> workspace, rt::Runtime& runtime, std::uint64_t budget);

  std::unique_ptr<workspace::Workspace> workspace_;
  rt::Runtime& runtime_;
  update::Hold hold_;
  std::unique_ptr<power::Power> power_;
  admission::Admission admission_;
  identity::Runner identity_;
  std::optional<std::string> usage_endpoint_;
  bool draft_runs_allowed_ = false;
  std::chrono::sys_seconds started_at_{};
};

}  // namespace tarvo_engine::api
