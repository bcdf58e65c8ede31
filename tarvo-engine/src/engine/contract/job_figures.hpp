// engine/contract/job_figures.hpp: what a job cost and moved, as it is stored with
// the job (`JobMetrics`) and as a running job shows it (`LiveProgress`).
//
//   Totals totals;
//   totals.add(outcome);                                  // once per connector run of the sync
//   JobMetrics m = totals.metrics(memory, connector);
//   std::string stored = to_json(m).dump();               // {"memory":{…},"http":{…},…}
//   auto back = read_job_metrics(stored);                 // or "duplicate field `http` …"
//
// The JSON forms are fixed: keys in lower camel case, in the order of the
// members below. "Omitted" fields are left out of the JSON when absent;
// the memory figures are always written, null when unknown.
//
// Threads: plain values. A `Totals` is shared by the tasks of one sync
// behind the caller's mutex.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::run {
struct RunOutcome;
}

namespace tarvo_engine::contract {

template <class V>
using Named = std::vector<std::pair<std::string, V>>;  // in insertion order

struct MemoryMetrics {
  std::optional<std::uint64_t> job_peak_bytes;
  std::optional<std::uint64_t> job_budget_bytes;
  std::optional<std::uint64_t> process_peak_bytes;
  bool operator==(const MemoryMetrics&) const = default;
};

struct ConnectorFile {
  std::uint32_t version = 0;
  std::optional<std::string> sha256;
  bool operator==(const ConnectorFile&) const = default;
};

struct Volume {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Volume&) const = default;
};

struct Timing {
  std::uint64_t provider_ms = 0;
  std::uint64_t write_ms = 0;
  bool operator==(const Timing&) const = default;
};

// A stream's schema drift: values that did not fit per column, records with
// an undeclared field per field name.
struct Drift {
  std::map<std::string, std::uint64_t> values;
  std::map<std::string, std::uint64_t> fields;
  bool empty() const { return values.empty() && fields.empty(); }
  bool operator==(const Drift&) const = default;
};

struct StreamVolume {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  std::uint64_t provider_ms = 0;
  std::uint64_t write_ms = 0;
  Drift drift;                       // omitted when empty
  std::optional<std::string> error;  // omitted when absent
  bool operator==(const StreamVolume&) const = default;
};

struct LimitUse {
  std::uint64_t requests = 0;
  std::uint64_t throttles = 0;
  std::uint64_t waited_ms = 0;
  std::optional<std::uint32_t> fewest_left;  // omitted when absent
  bool operator==(const LimitUse&) const = default;
};

struct PushTotals {
  std::int64_t sent = 0;
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;
  std::int64_t skipped = 0;
  bool operator==(const PushTotals&) const = default;
};

// Every field is omitted when absent.
struct JobMetrics {
  std::optional<MemoryMetrics> memory;
  std::optional<ConnectorFile> connector;
  std::optional<Volume> http;
  std::optional<Timing> timing;
  std::optional<Named<StreamVolume>> streams;
  std::optional<Named<LimitUse>> limits;
  std::optional<PushTotals> push;
  std::optional<std::string> error_detail;
  bool operator==(const JobMetrics&) const = default;
};

struct StreamProgress {
  std::string stream;
  std::string display_name;
  std::string status = "waiting";  // waiting, running, completed, failed, canceled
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

struct Sample {
  std::string at;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t memory_bytes = 0;
  std::optional<std::uint64_t> process_bytes;
  bool operator==(const Sample&) const = default;
};

// Held in memory while a job runs; never stored.
struct LiveProgress {
  std::uint64_t rows = 0;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t memory_budget_bytes = 0;
  std::optional<std::uint64_t> process_bytes;
  std::optional<std::string> pressure;  // "normal", "warning", "critical" or "unknown"
  std::optional<std::string> waiting_for;
  std::optional<std::string> waiting_until;
  std::uint64_t throttles = 0;
  std::vector<StreamProgress> streams;
  std::vector<Sample> history;  // omitted when empty
  bool operator==(const LiveProgress&) const = default;
};

nlohmann::ordered_json to_json(const JobMetrics& metrics);
nlohmann::ordered_json to_json(const LiveProgress& progress);

// A stored figures document read back. Unlisted keys are ignored; a key
// given twice, a missing required key or a wrong type is refused with the
// reader's sentence ("duplicate field `http` at line 1 column 30").
std::expected<JobMetrics, std::string> read_job_metrics(std::string_view text);

// The running sum of a sync's figures over its connector runs.
class Totals {
 public:
  void add(const tarvo_ingest::run::RunOutcome& outcome);
  // The job's figures: these totals (HTTP, timing, streams and limits always
  // present), the memory figures given and the connector file when known.
  JobMetrics metrics(MemoryMetrics memory, std::optional<ConnectorFile> connector) const;

 private:
  Named<StreamVolume> streams_;
  Named<LimitUse> limits_;
  Volume http_;
  Timing timing_;
};

}  // namespace tarvo_engine::contract
