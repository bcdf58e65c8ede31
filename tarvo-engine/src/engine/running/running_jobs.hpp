// engine/running/running_jobs.hpp: the in-memory registry of running jobs.
//
//   if (!running.claim(source_id)) return conflict;     // one sync per source
//   running.attach(job_id, task.abort_handle(), cancel);
//   auto stop = running.stopper(job_id);                // what cancel acts on
//   running.detach(job_id); running.release(source_id); // by the job's watcher
//
// It keeps the keys of running work (source ids of syncs, destination ids of
// pushes, in one set), the destinations that must push once more, how to
// stop each running job, each job's live progress and the endings of jobs
// that the control database refused to record. The keep-awake
// controller learns the number of running keys after every claim and
// release. Nothing is persisted: after a restart the registry is empty.
//
// Threads: every operation may be called from any thread; each holds the
// registry's one mutex for its whole body and calls out under it only to the
// keep-awake controller (registry first, then power; never the reverse).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/contract/job_figures.hpp"
#include "rt/abort.hpp"

namespace tarvo_engine::power {
class Power;
}

namespace tarvo_engine::jobs {

using contract::LiveProgress;
using contract::Sample;
using contract::StreamProgress;

// A job's ending that the control database refused (a full disk), kept to
// be written again: its final status, its stats as compact JSON text, its
// error and the time it ended.
struct KeptEnding {
  std::string job_id;
  std::string status;
  std::string stats;
  std::optional<std::string> error;
  std::chrono::system_clock::time_point at;
};

// How to stop one running job: its task's abort handle and, for jobs that
// stop by themselves when asked (syncs), their cancel flag.
struct Stopper {
  rt::AbortHandle abort;
  std::shared_ptr<std::atomic<bool>> cancel;
};

class RunningJobs {
 public:
  // `power` outlives the registry.
  explicit RunningJobs(power::Power& power) : power_(power) {}
  RunningJobs(const RunningJobs&) = delete;
  RunningJobs& operator=(const RunningJobs&) = delete;

  bool is_running(std::string_view key) const;
  // True when the key was free and is now the caller's; false when it was
  // already claimed. Either way the keep-awake count is brought up to date.
  bool claim(const std::string& key);
  // Frees the key (an absent key changes nothing) and updates the count.
  void release(std::string_view key);
  // A claim that work of one kind shares (a source's uploads, which may run
  // side by side): true when the key was free or is already shared, false
  // while a claim of its own holds it. Each share ends with one unshare;
  // the last frees the key.
  bool share(const std::string& key);
  void unshare(std::string_view key);

  // Destination pushes asked for while one ran: several asks give one more.
  void again(const std::string& key);
  bool take_again(std::string_view key);

  // Stores the job's stopper, replacing (not stopping) an earlier one.
  void attach(const std::string& job_id, rt::AbortHandle abort, std::shared_ptr<std::atomic<bool>> cancel);
  // Forgets the job's stopper, without stopping anything, and its progress.
  void detach(std::string_view job_id);
  // A copy of the job's stopper, taken under the lock.
  std::optional<Stopper> stopper(std::string_view job_id) const;
  // The ids of every job with a stopper, and the wait until none has one
  // (each detached); false when `longest` passed first.
  std::vector<std::string> stopped_by() const;
  bool wait_until_none(std::chrono::milliseconds longest) const;

  // A copy of the job's live progress; its history only when `full`.
  std::optional<LiveProgress> progress(std::string_view job_id, bool full) const;
  // Changes the job's progress under the lock, creating it empty when the
  // job has none. `change` must not block or call back into the registry.
  void update_progress(const std::string& job_id, const std::function<void(LiveProgress&)>& change);
  // The job's waiting mark ("memory", "warehouse").
  void set_waiting(const std::string& job_id, std::string_view what);
  // Clears the mark only when it reads `what`.
  void clear_waiting(const std::string& job_id, std::string_view what);

  // Keeps an ending to be written again (replacing an earlier one of the
  // same job); takes every kept ending, oldest first, leaving none.
  void keep_ending(KeptEnding ending);
  std::vector<KeptEnding> take_endings();

 private:
  power::Power& power_;
  mutable std::mutex mutex_;
  mutable std::condition_variable detached_;
  std::set<std::string, std::less<>> running_;
  std::map<std::string, std::uint32_t, std::less<>> shared_;  // keys of running_ held by shares, and their number
  std::set<std::string, std::less<>> again_;
  std::map<std::string, Stopper, std::less<>> stoppers_;
  std::map<std::string, LiveProgress, std::less<>> progress_;
  std::vector<KeptEnding> endings_;
};

}  // namespace tarvo_engine::jobs
