// manifest/stream_spec.hpp: one stream of a connector manifest.
//
// The fields are named after the manifest's YAML keys and hold what the
// engine's per-stream settings and table naming read:
//
//   streams:
//     campaigns:
//       display_name: Campaigns
//       default: false
//       incremental: {lookback_days: 3, window: {step_days: 1, backfill_step_days: 30}}
//       sync: {modes: [incremental, full_refresh], every_hours: 6}
//       output: {table_suffix: campaign_stats}
//
// The stream's name is its key among the connector's streams and is held by
// whoever holds the streams.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_ingest::manifest {

// How a stream may be synced: from its saved cursor on, or read in full.
enum class SyncMode : std::uint8_t { Incremental, FullRefresh };

// The manifest's (and the stored setting's) text: "incremental", "full_refresh".
std::string_view sync_mode_text(SyncMode mode);
// Reads exactly "incremental" or "full_refresh"; any other text is none.
std::optional<SyncMode> parse_sync_mode(std::string_view text);

// `sync`: the modes a stream offers and how often it runs on its own.
struct SyncSpec {
  std::vector<SyncMode> modes{};  // the first is the one a run uses by default
  std::optional<std::uint32_t> every_hours{};
};

// `incremental.window`: the date windows a stream is read in.
struct WindowSpec {
  std::uint32_t step_days = 1;
  // The length of the windows before today; it is also the stream's import
  // window, which the user may shorten per stream. Without it the stream
  // offers no import window.
  std::optional<std::uint32_t> backfill_step_days{};
};

// `incremental`: reading from a saved cursor on.
struct IncrementalSpec {
  std::uint32_t lookback_days = 0;  // days read again before the cursor
  std::optional<WindowSpec> window{};
};

// `output`: where the stream's rows land.
struct OutputSpec {
  // Names the stream's raw table in place of the stream's name.
  std::optional<std::string> table_suffix{};
};

struct StreamSpec {
  std::string display_name{};
  // YAML key `default`: whether the stream is on while its source holds no
  // setting of its own for it.
  bool default_enabled = true;
  std::optional<IncrementalSpec> incremental{};
  std::optional<SyncSpec> sync{};
  OutputSpec output{};

  // The sync modes the stream offers, in order: `sync.modes` when it has a
  // `sync` section, else incremental alone when it has an `incremental`
  // section, else full_refresh alone.
  std::vector<SyncMode> modes() const;
  // `incremental.lookback_days`, 0 without an `incremental` section.
  std::uint32_t reread_days() const;
};

}  // namespace tarvo_ingest::manifest
