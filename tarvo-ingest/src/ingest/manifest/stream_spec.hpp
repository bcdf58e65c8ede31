// ingest/manifest/stream_spec.hpp: the ways a stream of a connector manifest may be
// synced. The stream itself is manifest::StreamSpec of
// manifest/sections/stream.hpp; this header stays small because the run
// settings and the `sync` section name a mode without needing the stream.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo_ingest::manifest {

// How a stream may be synced: from its saved cursor on, or read in full.
enum class SyncMode : std::uint8_t { Incremental, FullRefresh };

// The manifest's (and the stored setting's) text: "incremental", "full_refresh".
std::string_view sync_mode_text(SyncMode mode);
// Reads exactly "incremental" or "full_refresh"; any other text is none.
std::optional<SyncMode> parse_sync_mode(std::string_view text);

}  // namespace tarvo_ingest::manifest
