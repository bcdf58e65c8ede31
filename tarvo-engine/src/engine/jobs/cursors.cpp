#include "engine/jobs/cursors.hpp"

#include <fmt/format.h>

#include "engine/control/stream_state.hpp"

namespace tarvo_engine::jobs {

WatermarkState::WatermarkState(control::ControlDb& db, std::string source_id,
                               const std::vector<control::StreamStateRow>& rows)
    : db_(db), source_id_(std::move(source_id)) {
  for (const auto& r : rows) {
    if (r.watermark) cursors_.emplace(r.stream, *r.watermark);
  }
}

std::expected<std::optional<std::string>, tarvo_ingest::error::IngestError> WatermarkState::cursor(
    std::string_view stream) const {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(stream);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, tarvo_ingest::error::IngestError> WatermarkState::save(std::string_view stream,
                                                                           std::string_view cursor) {
  {
    std::lock_guard lock(mutex_);
    cursors_.insert_or_assign(std::string(stream), std::string(cursor));
  }
  if (auto done = control::sources::set_watermark(db_, source_id_, stream, cursor); !done) {
    errs::Error error(fmt::format("saving the cursor of {}", stream));
    error.caused_by(done.error());
    return std::unexpected(tarvo_ingest::error::IngestError::from(error));
  }
  return {};
}

}  // namespace tarvo_engine::jobs
