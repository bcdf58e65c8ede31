// engine/jobs/source_rows.hpp: what a sync reads and writes of its source's
// rows: the stream states, the streams' run stamp, cursors, reconciliation
// and sign-in marks. Internal to the jobs folder; each call holds the
// control database's lock for its statements and blocks.
#pragma once
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/stream_state.hpp"
#include "errs/error.hpp"
#include "ingest/state/state_store.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::jobs {

std::expected<std::vector<control::StreamStateRow>, errs::Error> stream_states(control::ControlDb& db,
                                                                               std::string_view source_id);
// Stamps the streams' last run with `at` (RFC 3339), creating their rows.
std::expected<void, errs::Error> set_streams_run(control::ControlDb& db, std::string_view source_id,
                                                 const std::vector<std::string>& streams, std::string_view at);
std::expected<void, errs::Error> set_reconciled(control::ControlDb& db, std::string_view source_id,
                                                std::string_view stream, std::string_view at);
// Sets the source's sign-in failure time, or clears it with none.
std::expected<void, errs::Error> set_source_auth_failed(control::ControlDb& db, std::string_view source_id,
                                                        std::optional<std::string_view> at);
// Whether a sync of the source ended `completed` or `warning` before.
std::expected<bool, errs::Error> synced_before(control::ControlDb& db, std::string_view source_id,
                                               std::string_view except_job);

// The run's cursors kept as the source's stream watermarks: read once at the
// start, each save written through to the stream's row.
class WatermarkState final : public tarvo_ingest::run::StateStore {
 public:
  WatermarkState(control::ControlDb& db, std::string source_id, const std::vector<control::StreamStateRow>& rows);

  std::expected<std::optional<std::string>, tarvo_ingest::error::IngestError> cursor(
      std::string_view stream) const override;
  std::expected<void, tarvo_ingest::error::IngestError> save(std::string_view stream, std::string_view cursor) override;

 private:
  control::ControlDb& db_;
  std::string source_id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> cursors_;
};

}  // namespace tarvo_engine::jobs
