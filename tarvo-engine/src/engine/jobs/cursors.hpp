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
  // The field each stream keeps its place by in the connector's version: its
  // cursor field, or empty for a stream whose windows keep a date.
  using Fields = std::map<std::string, std::string, std::less<>>;
  // A stream whose cursor was taken from another field than the one it
  // keeps its place by now.
  struct Moved {
    std::string stream;
    std::string was;  // empty: a window's date
    std::string now;
  };

  // A cursor taken from another field than the stream's own is left out:
  // the stream is read from its start, as on a first sync. A cursor whose
  // field is not known is kept.
  WatermarkState(control::ControlDb& db, std::string source_id, const std::vector<control::StreamStateRow>& rows,
                 Fields fields = {});

  // The streams moved to another field, as the run began.
  const std::vector<Moved>& moved_at_start() const { return moved_at_start_; }

  std::expected<std::optional<std::string>, tarvo_ingest::error::IngestError> cursor(
      std::string_view stream) const override;
  // Keeps the cursor, then writes it to the stream's row; a failed write
  // fails the save, and the run stops the stream there.
  std::expected<void, tarvo_ingest::error::IngestError> save(std::string_view stream, std::string_view cursor) override;
  // A stream moved to another field, until it saves a cursor of its own.
  bool starts_over(std::string_view stream) const override;

 private:
  control::ControlDb& db_;
  std::string source_id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> cursors_;
  Fields fields_;
  std::vector<Moved> moved_;
  std::vector<Moved> moved_at_start_;
};

}  // namespace tarvo_engine::jobs
