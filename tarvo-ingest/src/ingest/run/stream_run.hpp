// ingest/run/stream_run.hpp: the run settings of one stream in a connector run.
//
//   auto settings = job.run_for("orders", spec);   // the caller's entry, else the defaults
//   if (settings.max_pages) { /* a trial run: only the latest window */ }
//
// The engine's sync planner fills the mode and the days; the settings it
// leaves unset are empty or 0. A small copyable value.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

#include "ingest/manifest/stream_spec.hpp"

namespace tarvo_ingest::manifest::sections {
struct StreamSpec;
}

namespace tarvo_ingest::run {

struct StreamRun {
  // A trial run's page limit; present: only the latest window is read.
  std::optional<std::uint64_t> max_pages{};
  // Present when a reconciliation runs: the days it reads again.
  std::optional<std::uint32_t> reconcile_days{};
  // Days per request of a stream read in date windows.
  std::optional<std::uint32_t> import_window_days{};
  // Days before the saved cursor that an incremental read starts again.
  std::uint32_t reread_days = 0;
  // An explicit range of days, both ends included.
  std::optional<std::chrono::sys_days> from{};
  std::optional<std::chrono::sys_days> until{};
  manifest::SyncMode mode = manifest::SyncMode::Incremental;

  // The settings of a stream its caller said nothing about: the stream's own
  // re-read days and its first sync mode (incremental when it lists none).
  static StreamRun defaults(const manifest::sections::StreamSpec& spec);

  bool operator==(const StreamRun&) const = default;
};

}  // namespace tarvo_ingest::run
