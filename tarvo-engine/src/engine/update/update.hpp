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
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/update/hold.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}
namespace tarvo_engine::identity {
class Runner;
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

// How the work stopped for an update starts again: each gives the new job's
// id or the start error's sentence. Given by the caller, so that this module
// needs neither the jobs nor the destinations.
struct Starters {
  std::function<std::expected<std::string, std::string>(const std::string& source_id, const std::string& trigger)> sync;
  std::function<std::expected<std::string, std::string>(const std::string& destination_id, const std::string& trigger)>
      push;
  // True once the engine has begun to stop, when nothing starts: the record
  // then waits for the first pass after the restart.
  std::function<bool()> stopping;
};

// The work under way reads from the control database and the identity
// runner; the hold says whether the app asked to wait.
std::expected<UpdateStatus, errs::Error> status(control::ControlDb& db, const identity::Runner& identity, Hold& hold,
                                                std::chrono::system_clock::time_point now);
std::expected<UpdateStatus, errs::Error> install_now(control::ControlDb& db, const identity::Runner& identity,
                                                     Hold& hold, std::chrono::system_clock::time_point now);
// The ids of the jobs started again; never fails (problems are logged).
std::vector<std::string> resume(control::ControlDb& db, const Starters& start);

// The compact JSON forms.
std::string status_json(const UpdateStatus& status);
std::string stopped_json(const std::vector<Stopped>& records);
// Nothing when the text is not one JSON array of complete records.
std::optional<std::vector<Stopped>> parse_stopped(std::string_view text);

}  // namespace tarvo_engine::update
