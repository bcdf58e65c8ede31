// ingest/run/driver.hpp: the one entry point that runs a connector job: its
// streams one after the other into the sink, progress every two seconds, one
// outcome with a result per stream and one combined error.
//
//   run::RunHooks hooks{.reads = reads};                   // the slice reads; a clock for tests
//   auto outcome = co_await run::run_connector_streams(job, sink, state, events, hooks);
//   if (outcome.error) …                                   // redacted, one message, one kind
//
// It never fails as an operation: every failure ends up in the outcome. Only
// a cancel stops it early; streams not yet started are then reported
// canceled, and the windows already committed keep their cursors.
//
// Threads: one task runs the streams; the progress reporter runs beside it
// on the same executor and only reads shared counters. With the job's runtime
// that executor is one of its lanes (rt::Lane), held for the run, and the
// outcome comes back on the caller's executor.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/limits/usage_records.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/stream.hpp"

namespace tarvo_ingest::limits {
class Clock;
}
namespace tarvo_ingest::memory {
class MachineFacts;
}

namespace tarvo_ingest::run {

struct RunOutcome {
  // The process's highest footprint seen; none when it never could be read.
  std::optional<std::uint64_t> process_peak_bytes{};
  std::uint64_t job_peak_bytes = 0;
  std::uint64_t job_budget_bytes = 0;
  std::vector<StreamResult> streams{};
  std::vector<std::pair<std::string, limits::BudgetStats>> limits{};
  std::optional<error::IngestError> error{};
  std::uint64_t rows = 0;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  std::uint64_t provider_ms = 0;
  std::uint64_t write_ms = 0;
  bool canceled = false;
};

// What the driver is given beside the job: how windows are read (the
// standard ways when `reads` has no slice read), and the clock and machine
// its progress reports read (the real ones when none).
struct RunHooks {
  WindowReads reads;
  std::shared_ptr<limits::Clock> clock{};
  const memory::MachineFacts* machine = nullptr;
};

// Progress is reported this often while streams run.
inline constexpr std::int64_t kProgressEveryMs = 2'000;

// The streams to run, in order: the job's list (every manifest stream when
// it has none), then the children of streams in the list moved behind them
// in one pass: a child names its parent in `parent.stream` or reads a
// column of it through `each.from`.
std::vector<std::string> run_list(const Job& job);

boost::asio::awaitable<RunOutcome> run_connector_streams(const Job& job, Sink& sink, StateStore& state,
                                                         events::Events& events, const RunHooks& hooks);

}  // namespace tarvo_ingest::run
