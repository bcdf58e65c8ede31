#include "engine/running/running_jobs.hpp"

#include <utility>

#include "engine/power/power.hpp"

namespace tarvo_engine::jobs {

bool RunningJobs::is_running(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return running_.contains(key);
}

bool RunningJobs::claim(const std::string& key) {
  std::lock_guard lock(mutex_);
  bool claimed = running_.insert(key).second;
  power_.set_running(running_.size());
  return claimed;
}

void RunningJobs::release(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(key); it != running_.end()) running_.erase(it);
  if (auto it = shared_.find(key); it != shared_.end()) shared_.erase(it);
  power_.set_running(running_.size());
}

bool RunningJobs::share(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = shared_.find(key); it != shared_.end()) {
    ++it->second;
    return true;
  }
  if (!running_.insert(key).second) return false;
  shared_.emplace(key, 1);
  power_.set_running(running_.size());
  return true;
}

void RunningJobs::unshare(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = shared_.find(key);
  if (it == shared_.end() || --it->second > 0) return;
  shared_.erase(it);
  if (auto held = running_.find(key); held != running_.end()) running_.erase(held);
  power_.set_running(running_.size());
}

void RunningJobs::again(const std::string& key) {
  std::lock_guard lock(mutex_);
  again_.insert(key);
}

bool RunningJobs::take_again(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = again_.find(key);
  if (it == again_.end()) return false;
  again_.erase(it);
  return true;
}

void RunningJobs::attach(const std::string& job_id, rt::AbortHandle abort, std::shared_ptr<std::atomic<bool>> cancel) {
  std::lock_guard lock(mutex_);
  stoppers_.insert_or_assign(job_id, Stopper{std::move(abort), std::move(cancel)});
}

void RunningJobs::detach(std::string_view job_id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = stoppers_.find(job_id); it != stoppers_.end()) stoppers_.erase(it);
    if (auto it = progress_.find(job_id); it != progress_.end()) progress_.erase(it);
  }
  detached_.notify_all();
}

std::vector<std::string> RunningJobs::stopped_by() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, stopper] : stoppers_) out.push_back(id);
  return out;
}

bool RunningJobs::wait_until_none(std::chrono::milliseconds longest) const {
  std::unique_lock lock(mutex_);
  return detached_.wait_for(lock, longest, [this] { return stoppers_.empty(); });
}

std::optional<Stopper> RunningJobs::stopper(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  auto it = stoppers_.find(job_id);
  if (it == stoppers_.end()) return std::nullopt;
  return it->second;
}

std::optional<LiveProgress> RunningJobs::progress(std::string_view job_id, bool full) const {
  std::lock_guard lock(mutex_);
  auto it = progress_.find(job_id);
  if (it == progress_.end()) return std::nullopt;
  if (full) return it->second;
  // A list of jobs needs the figures, not the samples.
  LiveProgress copy;
  copy.rows = it->second.rows;
  copy.requests = it->second.requests;
  copy.bytes = it->second.bytes;
  copy.memory_bytes = it->second.memory_bytes;
  copy.memory_budget_bytes = it->second.memory_budget_bytes;
  copy.process_bytes = it->second.process_bytes;
  copy.pressure = it->second.pressure;
  copy.waiting_for = it->second.waiting_for;
  copy.waiting_until = it->second.waiting_until;
  copy.throttles = it->second.throttles;
  copy.streams = it->second.streams;
  return copy;
}

void RunningJobs::update_progress(const std::string& job_id, const std::function<void(LiveProgress&)>& change) {
  std::lock_guard lock(mutex_);
  change(progress_[job_id]);
}

void RunningJobs::set_waiting(const std::string& job_id, std::string_view what) {
  std::lock_guard lock(mutex_);
  progress_[job_id].waiting_for = std::string(what);
}

void RunningJobs::clear_waiting(const std::string& job_id, std::string_view what) {
  std::lock_guard lock(mutex_);
  auto& p = progress_[job_id];
  if (p.waiting_for && *p.waiting_for == what) p.waiting_for.reset();
}

void RunningJobs::keep_ending(KeptEnding ending) {
  std::lock_guard lock(mutex_);
  std::erase_if(endings_, [&](const KeptEnding& e) { return e.job_id == ending.job_id; });
  endings_.push_back(std::move(ending));
}

std::vector<KeptEnding> RunningJobs::take_endings() {
  std::lock_guard lock(mutex_);
  return std::exchange(endings_, {});
}

}  // namespace tarvo_engine::jobs
