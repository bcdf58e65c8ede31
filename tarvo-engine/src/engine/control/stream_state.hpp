// engine/control/stream_state.hpp: the control database's `stream_state` table
// (a stream's cursor, its per-stream settings and its run times) and the two
// reads of a source's finished sync jobs that source health uses.
//
//   sources::set_watermark(db, source, "orders", "2025-01-01T00:00:00+00:00");
//   auto rows = sources::stream_states(db, source);   // by stream name
//
// Every setting is optional: an empty field means the user has not chosen
// one, and the stream's manifest decides. Every write is one upsert, so a
// stream gets its row from whichever write comes first. Each operation holds
// the control database's lock from start to end; a write for an unknown
// source fails with the foreign-key error.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"

namespace sqlite {
class Connection;
}

namespace tarvo_engine::control {

class ControlDb;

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
  // The field the watermark was taken from: empty for a date the stream's
  // windows keep, none when it is not known (a re-sync's date, a cursor
  // saved before fields were kept).
  std::optional<std::string> watermark_field{};

  bool operator==(const StreamStateRow&) const = default;
};

namespace sources {

using StreamState = StreamStateRow;

// One finished sync job of a source.
struct SourceSyncJob {
  std::string status;
  std::string stats = "{}";            // compact text of a JSON object; {} when none or unreadable
  std::optional<std::string> metrics;  // compact text of the figures object; none when NULL or unreadable
  std::optional<std::string> error;

  bool operator==(const SourceSyncJob&) const = default;
};

struct NoDataSnapshot {
  std::int64_t synced_jobs = 0;  // completed or warning syncs finished at or after the time asked
  bool wrote_rows = false;       // one of them wrote a row

  bool operator==(const NoDataSnapshot&) const = default;
};

// By stream name; one unreadable row (a number out of range, a wrong type)
// fails the whole read.
std::expected<std::vector<StreamState>, errs::Error> stream_states(ControlDb& db, std::string_view source_id);
// Writes every setting of the record, a none included (a none clears the
// stored choice); the watermark and run times stay as they are. A source
// that is gone (removed while a change of its streams was on its way) gets
// nothing written and is no error.
std::expected<void, errs::Error> set_stream_settings(ControlDb& db, std::string_view source_id,
                                                     const StreamState& state);
// `field` is the field the cursor was taken from (empty for a window's date);
// none leaves it unknown.
std::expected<void, errs::Error> set_watermark(ControlDb& db, std::string_view source_id, std::string_view stream,
                                               std::string_view watermark,
                                               std::optional<std::string_view> field = std::nullopt);
// None for a stream without a row and for a NULL watermark.
std::expected<std::optional<std::string>, errs::Error> watermark(ControlDb& db, std::string_view source_id,
                                                                 std::string_view stream);
std::expected<void, errs::Error> set_reconciled(ControlDb& db, std::string_view source_id, std::string_view stream,
                                                std::string_view at);
// Stamps each stream in order under one hold of the lock, without a
// transaction: the first failure stops it and earlier streams keep the time.
std::expected<void, errs::Error> set_streams_run(ControlDb& db, std::string_view source_id,
                                                 const std::vector<std::string>& streams, std::string_view at);
// When the stream last synced without error, kept by the data-quality upkeep;
// none for a stream without a row or a time.
std::expected<std::optional<std::string>, errs::Error> stream_succeeded_at(ControlDb& db, std::string_view source_id,
                                                                           std::string_view stream);
// Stamps each stream's last success and updated_at with `at`, like
// set_streams_run: in order, the first failure stops it.
std::expected<void, errs::Error> set_streams_succeeded(ControlDb& db, std::string_view source_id,
                                                       const std::vector<std::string>& streams, std::string_view at);
// The newest `limit` completed, warning or failed syncs of the source, the
// last made first (not the latest by created_at: the clock may be put back).
std::expected<std::vector<SourceSyncJob>, errs::Error> recent_source_sync_jobs(ControlDb& db,
                                                                               std::string_view source_id,
                                                                               std::int64_t limit);
std::expected<NoDataSnapshot, errs::Error> source_no_data_snapshot(ControlDb& db, std::string_view source_id,
                                                                   std::string_view since);

// The three reads on a connection whose lock the caller holds, for a list
// that reads many sources under one hold (see sources_list.hpp).
std::expected<std::vector<StreamState>, errs::Error> stream_states(sqlite::Connection& c, std::string_view source_id);
std::expected<std::vector<SourceSyncJob>, errs::Error> recent_source_sync_jobs(sqlite::Connection& c,
                                                                               std::string_view source_id,
                                                                               std::int64_t limit);
std::expected<NoDataSnapshot, errs::Error> source_no_data_snapshot(sqlite::Connection& c, std::string_view source_id,
                                                                   std::string_view since);

// The same three reads for the sources of `ids` (text that is valid UTF-8
// without a NUL byte), one statement each, answers in the order of `ids`:
// each source's answer is what its own read gives, its failure its own
// read's. An error when the statement itself fails.
std::expected<std::vector<std::expected<std::vector<StreamState>, errs::Error>>, errs::Error> stream_states_of(
    sqlite::Connection& c, const std::vector<std::string_view>& ids);
std::expected<std::vector<std::vector<SourceSyncJob>>, errs::Error> recent_source_sync_jobs_of(
    sqlite::Connection& c, const std::vector<std::string_view>& ids, std::int64_t limit);
std::expected<std::vector<NoDataSnapshot>, errs::Error> source_no_data_snapshots_of(
    sqlite::Connection& c, const std::vector<std::string_view>& ids, std::string_view since);

}  // namespace sources

}  // namespace tarvo_engine::control
