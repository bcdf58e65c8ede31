/*
 * Converts a sync mode to its manifest text and back; parsing the text given for a mode returns
 * that mode.
 */
#include "ingest/manifest/stream_spec.hpp"

namespace tarvo_ingest::manifest {

std::string_view sync_mode_text(SyncMode mode) {
  return mode == SyncMode::FullRefresh ? "full_refresh" : "incremental";
}

std::optional<SyncMode> parse_sync_mode(std::string_view text) {
  if (text == "incremental") return SyncMode::Incremental;
  if (text == "full_refresh") return SyncMode::FullRefresh;
  return std::nullopt;
}

}  // namespace tarvo_ingest::manifest
