// engine/control/stream_state.hpp: one row of the control database's `stream_state`
// table: a stream's cursor, its per-stream settings and its run times.
//
// Every setting is optional: an empty field means the user has not chosen
// one, and the stream's manifest decides.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo_engine::control {

struct StreamStateRow {
  std::string stream{};
  std::optional<std::string> watermark{};           // the stream's cursor, written by the sync
  std::optional<std::string> mode{};                // "incremental" or "full_refresh"
  std::optional<std::string> reconcile_every{};     // "off", "daily" or "weekly"
  std::optional<std::string> last_reconciled_at{};  // RFC 3339
  std::optional<std::string> last_run_at{};         // RFC 3339
  std::optional<std::uint32_t> reread_days{};
  std::optional<std::uint32_t> reconcile_days{};
  std::optional<std::uint32_t> every_hours{};  // 0: follow the source's schedule
  std::optional<std::uint32_t> import_window_days{};
  std::optional<bool> enabled{};

  bool operator==(const StreamStateRow&) const = default;
};

}  // namespace tarvo_engine::control
