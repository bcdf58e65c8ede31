// ingest/http/job_limits.hpp: one job's use of its request budgets.
//
//   auto limits = std::make_shared<limits::JobLimits>(limiter, store, cancel, source_id);
//   limits->count("Meta's limit", {.left = 12, .waited = 250ms});
//   limits->note_wait("Meta's limit", limits::Wait::in_flight());
//   auto now = limits->waiting();     // what the job waits for, for progress reports
//   auto figures = limits->stats();   // per label, in first-use order
//
// It enforces nothing: the limiter and the memory account do. It carries the
// job's limiter, usage store and cancel flag to the HTTP client unchanged.
// Threads: every call may come from any task; each takes one short lock.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/limits/usage_records.hpp"

namespace tarvo_ingest::limits {

class Limiter;
class UsageStore;

struct RequestUse {
  std::optional<std::uint32_t> left{};
  std::chrono::nanoseconds waited{};
};

// A request waits for a budget window until a moment, or for a free place
// among the requests in flight.
struct Wait {
  enum class Kind { Until, InFlight } kind = Kind::InFlight;
  TimePoint until{};
  static Wait in_flight() { return {Kind::InFlight, {}}; }
  static Wait until_time(TimePoint t) { return {Kind::Until, t}; }
  friend bool operator==(const Wait&, const Wait&) = default;
};

class JobLimits {
 public:
  JobLimits(std::shared_ptr<Limiter> limiter, std::shared_ptr<UsageStore> store,
            std::shared_ptr<std::atomic<bool>> cancel, std::string source_id);

  void count(const std::string& label, RequestUse use);
  void throttled(const std::string& label);
  void note_wait(const std::string& label, std::optional<Wait> wait);
  std::optional<std::pair<std::string, Wait>> waiting() const;
  std::vector<std::pair<std::string, BudgetStats>> stats() const;

  const std::string source_id;
  const std::shared_ptr<Limiter> limiter;
  const std::shared_ptr<UsageStore> store;
  const std::shared_ptr<std::atomic<bool>> cancel;

 private:
  BudgetStats& entry(const std::string& label);

  mutable std::mutex wait_mutex_;
  std::optional<std::pair<std::string, Wait>> current_wait_;
  mutable std::mutex budgets_mutex_;
  std::vector<std::pair<std::string, BudgetStats>> budgets_;
};

}  // namespace tarvo_ingest::limits
