// engine/streams/streams.hpp: the arithmetic of per-stream sync settings.
//
//   auto current = streams::settings("campaigns", manifest, stored_row);   // row may be null
//   auto next = streams::apply(current, change);       // or the sentence for the user
//   auto row = streams::stored(stored_row, change);    // what to save
//   auto run = streams::plan(all_settings_of_the_source, now);
//
// Pure functions: they read and write no storage and use no clock but the
// time they are given.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/stream_state.hpp"
#include "errs/error.hpp"
#include "ingest/manifest/sections/stream.hpp"
#include "ingest/run/stream_run.hpp"

namespace tarvo_engine::streams {

using tarvo_ingest::manifest::SyncMode;

// How often an incremental stream is read again over a longer span.
enum class Reconcile : std::uint8_t { Off, Daily, Weekly };

// "off", "daily", "weekly": the stored text.
std::string_view reconcile_text(Reconcile every);
// Reads exactly one of the three texts.
std::optional<Reconcile> parse_reconcile(std::string_view text);

// "incremental sync" or "full refresh": the mode in sentences for the user.
std::string_view mode_label(SyncMode mode);

struct ReconcileChange {
  Reconcile every = Reconcile::Off;
  std::uint32_t days = 0;
};

// One entry of a change request; an absent field leaves that setting alone.
struct StreamChange {
  std::string stream{};
  std::optional<bool> enabled{};
  std::optional<SyncMode> mode{};
  std::optional<std::uint32_t> reread_days{};
  std::optional<std::uint32_t> every_hours{};  // 0: follow the source's schedule
  std::optional<std::uint32_t> import_window_days{};
  std::optional<ReconcileChange> reconcile{};
};

// The effective settings of one stream.
struct StreamSettings {
  std::string name{};
  std::string display_name{};
  std::vector<SyncMode> modes{};  // never empty
  SyncMode mode = SyncMode::Incremental;
  bool enabled = true;
  std::uint32_t reread_days = 0;
  // Whether its incremental read can start again days before the cursor: not
  // so for one read from its cursor field in one window up to now, whose
  // cursor goes to the request as it is (then re-read and reconcile days
  // stay 0 and off).
  bool rereads = true;
  bool windowed = false;                              // read in date windows, with an import window
  std::uint32_t import_window_default = 0;            // also the largest allowed
  std::optional<std::uint32_t> import_window_days{};  // present exactly when windowed
  std::optional<std::uint32_t> every_hours{};         // none: the source's schedule
  Reconcile reconcile_every = Reconcile::Off;
  std::uint32_t reconcile_days = 0;  // 0 when off
  std::optional<std::string> watermark{};
  std::optional<std::string> last_reconciled_at{};
  std::optional<std::string> last_run_at{};
  std::optional<std::string> next_sync_at{};  // left empty here; the routes fill it

  bool operator==(const StreamSettings&) const = default;
};

// The settings of stream `name` from its manifest entry and its stored row
// (null when it has none).
StreamSettings settings(std::string_view name, const tarvo_ingest::manifest::StreamSpec& manifest,
                        const control::StreamStateRow* row);

// The settings after `change`, or the sentence that refuses it (its message
// is for the user).
std::expected<StreamSettings, errs::Error> apply(const StreamSettings& current, const StreamChange& change);

// The row to save for `change` on top of the stored row (null when there is
// none). The change has passed apply() first.
control::StreamStateRow stored(const control::StreamStateRow* row, const StreamChange& change);

// The streams one sync runs, in the order given, and each one's run settings.
struct RunPlan {
  std::vector<std::string> streams;
  std::map<std::string, tarvo_ingest::run::StreamRun> runs;
};

RunPlan plan(const std::vector<StreamSettings>& streams, std::chrono::system_clock::time_point now);

}  // namespace tarvo_engine::streams
