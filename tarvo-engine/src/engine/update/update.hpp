// engine/update/update.hpp: the engine's side of the desktop app's updates.
//
// The status lists the work under way; "install now" records the queued and
// running syncs and pushes in the setting `update_resume`, and `resume`
// starts them again after the restart.
//
// Threads: status, install_now and resume read the control database and
// block; run them off the async workers.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::update {

// One piece of work stopped for an update, as stored in `update_resume`.
struct Stopped {
  std::string kind;  // "sync" or "push"
  std::string job;
  std::string owner;
  std::string trigger;
};

struct RunningWork {
  std::string kind;  // "sync", "draft_run", "push", "identity" or "chat"
  std::string id;
  std::string name;
  std::optional<std::string> started_at;
  std::optional<std::int64_t> last_duration_seconds;
};

struct UpdateStatus {
  bool holding = false;
  std::optional<std::string> since;  // RFC 3339, whole seconds, "Z"
  bool ready = true;
  std::vector<RunningWork> running;
};

std::expected<UpdateStatus, errs::Error> status(api::EngineState& state, std::chrono::system_clock::time_point now);
std::expected<UpdateStatus, errs::Error> install_now(api::EngineState& state,
                                                     std::chrono::system_clock::time_point now);
// The ids of the jobs started again; never fails (problems are logged).
std::vector<std::string> resume(api::EngineState& state);

// The compact JSON forms.
std::string status_json(const UpdateStatus& status);
std::string stopped_json(const std::vector<Stopped>& records);
// Nothing when the text is not one JSON array of complete records.
std::optional<std::vector<Stopped>> parse_stopped(std::string_view text);

}  // namespace tarvo_engine::update
