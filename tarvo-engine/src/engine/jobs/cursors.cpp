#include "engine/jobs/cursors.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/control/stream_state.hpp"

namespace tarvo_engine::jobs {

WatermarkState::WatermarkState(control::ControlDb& db, std::string source_id,
                               const std::vector<control::StreamStateRow>& rows, Fields fields)
    : db_(db), source_id_(std::move(source_id)), fields_(std::move(fields)) {
  for (const auto& r : rows) {
    if (!r.watermark) continue;
    auto field = fields_.find(r.stream);
    if (r.watermark_field && field != fields_.end() && field->second != *r.watermark_field) {
      moved_.push_back({r.stream, *r.watermark_field, field->second});
      continue;
    }
    cursors_.emplace(r.stream, *r.watermark);
  }
  moved_at_start_ = moved_;
}

std::expected<std::optional<std::string>, tarvo_ingest::error::IngestError> WatermarkState::cursor(
    std::string_view stream) const {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(stream);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

bool WatermarkState::starts_over(std::string_view stream) const {
  std::lock_guard lock(mutex_);
  return std::any_of(moved_.begin(), moved_.end(), [&](const Moved& m) { return m.stream == stream; });
}

std::expected<void, tarvo_ingest::error::IngestError> WatermarkState::save(std::string_view stream,
                                                                           std::string_view cursor) {
  {
    std::lock_guard lock(mutex_);
    cursors_.insert_or_assign(std::string(stream), std::string(cursor));
    std::erase_if(moved_, [&](const Moved& m) { return m.stream == stream; });
  }
  std::optional<std::string_view> field;
  if (auto it = fields_.find(stream); it != fields_.end()) field = it->second;
  if (auto done = control::sources::set_watermark(db_, source_id_, stream, cursor, field); !done) {
    errs::Error error(fmt::format("saving the cursor of {}", stream));
    error.caused_by(done.error());
    return std::unexpected(tarvo_ingest::error::IngestError::from(error));
  }
  return {};
}

}  // namespace tarvo_engine::jobs
