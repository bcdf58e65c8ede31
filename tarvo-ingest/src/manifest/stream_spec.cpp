#include "manifest/stream_spec.hpp"

namespace tarvo_ingest::manifest {

std::string_view sync_mode_text(SyncMode mode) {
  return mode == SyncMode::FullRefresh ? "full_refresh" : "incremental";
}

std::optional<SyncMode> parse_sync_mode(std::string_view text) {
  if (text == "incremental") return SyncMode::Incremental;
  if (text == "full_refresh") return SyncMode::FullRefresh;
  return std::nullopt;
}

std::vector<SyncMode> StreamSpec::modes() const {
  if (sync) return sync->modes;
  if (incremental) return {SyncMode::Incremental};
  return {SyncMode::FullRefresh};
}

std::uint32_t StreamSpec::reread_days() const { return incremental ? incremental->lookback_days : 0; }

}  // namespace tarvo_ingest::manifest
