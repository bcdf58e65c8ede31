// engine/jobs/cursors.hpp: a sync's cursors, kept as its source's stream
// watermarks. Internal to the jobs folder.
//
//   WatermarkState cursors(db, source_id, stream_states);   // read once at the start
//   co_await run::run_connector_streams(job, sink, cursors, events, hooks);
//
// Threads: `cursor` may be called from any task; `save` writes the control
// database and is called by the run from the blocking pool.
#pragma once
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/stream_state.hpp"
#include "ingest/state/state_store.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::jobs {

class WatermarkState final : public tarvo_ingest::run::StateStore {
 public:
  WatermarkState(control::ControlDb& db, std::string source_id, const std::vector<control::StreamStateRow>& rows);

  std::expected<std::optional<std::string>, tarvo_ingest::error::IngestError> cursor(
      std::string_view stream) const override;
  // Keeps the cursor, then writes it to the stream's row; a failed write
  // fails the save, and the run stops the stream there.
  std::expected<void, tarvo_ingest::error::IngestError> save(std::string_view stream, std::string_view cursor) override;

 private:
  control::ControlDb& db_;
  std::string source_id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> cursors_;
};

}  // namespace tarvo_engine::jobs
