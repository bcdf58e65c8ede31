// ingest/manifest/sections/incremental.hpp: how a stream may be synced (`sync`) and
// how it is read from a point onward (`incremental`): where the first read
// starts, the cursor field, the date windows, how a window that holds too
// much is split and read in slices, and the full copy read while the stream
// has no cursor yet.
//
//   sync: {modes: [incremental, full_refresh], every_hours: 6}
//   incremental:
//     start: "{{ config.start_date }}"
//     cursor_field: updated_at
//     lookback_days: 3
//     window:
//       step_days: 1
//       backfill_step_days: 30
//       zone: "{{ config.zone | default('UTC') }}"
//       split: {when: "response.total > 10000", on_status: [400], min_minutes: 60,
//               slices: {key: "{{ record.id }}", rows: 10000}}
//     seed: {request: {url: /v1/objects}, records: {path: results}, paginator: cursor}
//
// The records are read from the stream's mapping once stream_defaults and
// presets are merged into it. Template texts and expressions are kept as
// written. Which values make sense (a window of 0 days, an empty mode list,
// slices without the split's `when`) is the manifest check's to say.
//
// They stand in the namespace `sections` with the other section records.
// The tables are immutable; read from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/paginator.hpp"
#include "ingest/manifest/request_spec.hpp"
#include "ingest/manifest/sections/records.hpp"
#include "ingest/manifest/stream_spec.hpp"

namespace tarvo_ingest::manifest {

// When the saved cursor moves: to the end of each window once it is written.
enum class CommitPolicy : std::uint8_t { WindowEnd };

const decode::Enum<SyncMode>& decode_shape(decode::Tag<SyncMode>);
const decode::Enum<CommitPolicy>& decode_shape(decode::Tag<CommitPolicy>);

namespace sections {

struct SyncSpec {
  std::vector<SyncMode> modes;               // the first is the one a run uses by default
  std::optional<std::uint32_t> every_hours;  // the stream's own sync interval
  // A full read keeps the stored rows it no longer lists, merging by
  // output.unique_keys.
  bool keep_unlisted = false;
};

// How a window of the shortest length that still holds too much is read.
struct SliceSpec {
  std::string key;         // template over the slice's last record: the next starts after it
  std::uint64_t rows = 0;  // the most records of one slice
};

// When a window that holds too much is halved, and how far.
struct SplitSpec {
  // Expression over the first page's answer; with `on_status`, also over a
  // first page refused with one of those statuses (its `status` and
  // `response`), which then splits only when it holds.
  std::optional<std::string> when;
  std::vector<std::uint16_t> on_status;  // statuses that refuse a window as too large
  std::uint32_t min_minutes = 60;
  std::optional<SliceSpec> slices;
};

struct WindowSpec {
  std::uint32_t step_days = 0;  // windows from today on
  // Windows before today; it is also the stream's import window, which the
  // user may shorten per stream. Without it the stream offers none.
  std::optional<std::uint32_t> backfill_step_days;
  std::optional<std::uint32_t> reread_step_days;  // windows over the days read again
  std::optional<std::string> zone;                // template text; left out: UTC
  std::optional<SplitSpec> split;
};

// A full copy read while the stream has no saved cursor.
struct SeedSpec {
  RequestSpec request;
  RecordsSpec records;  // left out: the whole answer
  std::optional<PaginatorRef> paginator;
};

struct IncrementalSpec {
  std::string start;  // template text: the first read's start date
  std::optional<std::string> cursor_field;
  CommitPolicy commit = CommitPolicy::WindowEnd;
  std::optional<WindowSpec> window;                // left out: one window from the cursor to now
  std::uint32_t lookback_days = 0;                 // days before the cursor read again
  std::optional<std::uint32_t> max_lookback_days;  // days the provider keeps, today included
  std::optional<SeedSpec> seed;
};

const decode::Struct<SyncSpec>& decode_shape(decode::Tag<SyncSpec>);
const decode::Struct<SliceSpec>& decode_shape(decode::Tag<SliceSpec>);
const decode::Struct<SplitSpec>& decode_shape(decode::Tag<SplitSpec>);
const decode::Struct<WindowSpec>& decode_shape(decode::Tag<WindowSpec>);
const decode::Struct<SeedSpec>& decode_shape(decode::Tag<SeedSpec>);
const decode::Struct<IncrementalSpec>& decode_shape(decode::Tag<IncrementalSpec>);

}  // namespace sections
}  // namespace tarvo_ingest::manifest
