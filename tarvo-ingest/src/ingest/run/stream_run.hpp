// ingest/run/stream_run.hpp: the run settings of one stream in a connector run.
//
// The engine's sync planner fills the mode and the days; the settings it
// leaves unset are empty or 0.
#pragma once
#include <cstdint>
#include <optional>

#include "ingest/manifest/stream_spec.hpp"

namespace tarvo_ingest::run {

struct StreamRun {
  manifest::SyncMode mode = manifest::SyncMode::Incremental;
  // Days before the saved cursor that an incremental read starts again.
  std::uint32_t reread_days = 0;
  // Days per request of a stream read in date windows.
  std::optional<std::uint32_t> import_window_days{};
  // Present when a reconciliation runs: the days it reads again.
  std::optional<std::uint32_t> reconcile_days{};

  bool operator==(const StreamRun&) const = default;
};

}  // namespace tarvo_ingest::run
