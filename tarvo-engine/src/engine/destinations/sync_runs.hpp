// engine/destinations/sync_runs.hpp: the push of a destination driven by a
// destination file: every active sync delivered in turn, each run recorded.
//
//   auto done = co_await syncs::run(state, job_id, destination, file, stored_secrets);
//   done.accepted_by_sync;   // {"Orders → Events": 120}
//   done.notes;              // {"Refunds → Events: 3 rows rejected"}
//
// The destination's sign-in and HTTP access are built once (64 MiB of job
// memory for all its syncs); the syncs then run one after another. A
// failure never ends the call: it becomes a job event, a failed run record
// and a note. A canceled delivery stops the syncs after it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/control/destinations.hpp"
#include "engine/destinations/syncs.hpp"
#include "ingest/destination/destination_file.hpp"

namespace tarvo_engine::destinations::syncs {

struct RunTotals {
  std::int64_t sent = 0;
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;
  std::int64_t skipped = 0;
};

struct SyncRunsResult {
  // Sync name to the rows the destination accepted, in run order.
  nlohmann::ordered_json accepted_by_sync = nlohmann::ordered_json::object();
  std::vector<std::string> notes;
  RunTotals totals;
};

// `cancel`, when given, is the push job's own flag: once set, each sync
// sends nothing more, records what was answered, and ends canceled; the
// syncs after it are not run.
boost::asio::awaitable<SyncRunsResult> run(api::EngineState& state, std::string job_id,
                                           const control::destinations::Destination& destination,
                                           const tarvo_ingest::destination::DestinationFile& file,
                                           nlohmann::ordered_json credentials,
                                           std::shared_ptr<std::atomic<bool>> cancel = nullptr);

}  // namespace tarvo_engine::destinations::syncs
