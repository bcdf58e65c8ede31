/*
 * Keeps one job's tallies per budget label and the wait it reports at the moment. Each of the two
 * has its own mutex, so reading the wait never blocks counting, and both readers hand out copies
 * that stay valid once the lock is gone.
 */
#include "ingest/http/job_limits.hpp"

#include <algorithm>

namespace tarvo_ingest::limits {

// A null cancel flag is replaced by a new one set to false, so this constructor always leaves
// cancel pointing at a flag.
JobLimits::JobLimits(std::shared_ptr<Limiter> limiter_, std::shared_ptr<UsageStore> store_,
                     std::shared_ptr<std::atomic<bool>> cancel_, std::string source_id_)
    : source_id(std::move(source_id_)),
      limiter(std::move(limiter_)),
      store(std::move(store_)),
      cancel(cancel_ ? std::move(cancel_) : std::make_shared<std::atomic<bool>>(false)) {}

// Call with budgets_mutex_ held, and drop the reference before unlocking: a later emplace_back may
// move the entries.
BudgetStats& JobLimits::entry(const std::string& label) {
  // Jobs use a handful of budgets, so a scan beats a map here.
  auto it = std::find_if(budgets_.begin(), budgets_.end(), [&](const auto& e) { return e.first == label; });
  if (it != budgets_.end()) return it->second;
  budgets_.emplace_back(label, BudgetStats{});
  return budgets_.back().second;
}

void JobLimits::count(const std::string& label, RequestUse use) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(use.waited).count();
  std::lock_guard lock(budgets_mutex_);
  BudgetStats& s = entry(label);
  ++s.requests;
  // A negative wait adds nothing; cast to unsigned it would become a huge number.
  s.waited_ms += ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  if (use.left) s.fewest_left = s.fewest_left ? std::min(*s.fewest_left, *use.left) : *use.left;
}

void JobLimits::throttled(const std::string& label) {
  std::lock_guard lock(budgets_mutex_);
  ++entry(label).throttles;
}

void JobLimits::note_wait(const std::string& label, std::optional<Wait> wait) {
  if (!wait) {
    std::lock_guard lock(wait_mutex_);
    current_wait_.reset();
    return;
  }
  // Built before locking, so the string copy happens outside the lock.
  std::pair<std::string, Wait> next{label, *wait};
  std::lock_guard lock(wait_mutex_);
  current_wait_ = std::move(next);
}

std::optional<std::pair<std::string, Wait>> JobLimits::waiting() const {
  std::lock_guard lock(wait_mutex_);
  return current_wait_;
}

std::vector<std::pair<std::string, BudgetStats>> JobLimits::stats() const {
  std::lock_guard lock(budgets_mutex_);
  return budgets_;
}

}  // namespace tarvo_ingest::limits
