// engine/running/progress.hpp: the live figures of a running job, kept in
// memory by the running-job registry and shown by the job routes.
//
// Plain records: the sync's event receiver changes them under the
// registry's lock, the routes read copies. Nothing here is stored.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo_engine::jobs {

// One stream of a running sync.
struct StreamProgress {
  std::string stream;
  std::string display_name;
  std::string status = "waiting";  // "waiting", "running", "completed", "failed" or "canceled"
  std::uint64_t windows = 0;
  std::uint64_t windows_done = 0;
  std::optional<std::string> window_start;
  std::optional<std::string> window_end;
  std::optional<std::uint64_t> downloading_window;
  std::optional<std::string> imported_through;
  std::uint64_t rows = 0;
  std::optional<std::string> started_at;
  std::optional<std::string> last_window_at;

  bool operator==(const StreamProgress&) const = default;
};

// A point of a job's history, about ten seconds apart.
struct Sample {
  std::string at;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t memory_bytes = 0;
  std::optional<std::uint64_t> process_bytes;

  bool operator==(const Sample&) const = default;
};

struct LiveProgress {
  std::uint64_t rows = 0;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t memory_budget_bytes = 0;
  std::optional<std::uint64_t> process_bytes;
  std::optional<std::string> pressure;  // "normal", "warning", "critical" or "unknown"
  std::optional<std::string> waiting_for;
  std::optional<std::string> waiting_until;  // RFC 3339
  std::uint64_t throttles = 0;
  std::vector<StreamProgress> streams;
  std::vector<Sample> history;

  bool operator==(const LiveProgress&) const = default;
};

}  // namespace tarvo_engine::jobs
