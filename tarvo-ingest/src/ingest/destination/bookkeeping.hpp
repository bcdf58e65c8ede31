// ingest/destination/bookkeeping.hpp: what each destination sync remembers in
// the warehouse itself (schema `_tarvo_destinations`): the key and payload
// hash of every row the destination took, every row it refused with how
// often, and the cursor the incremental mode reached.
//
//   rows::commit(conn, sync, run, SentChange::Record, accepted, rejected, cursor);   // one transaction
//   auto next = rows::cursor_after(conn, sync, "TIMESTAMP", settled);               // never backwards
//   bool kept = rows::changed(conn, sync, object, before, after);                   // else forgotten
//
// The batches settled together are recorded all or nothing, so a failed
// commit sends the same rows again next run. Every operation takes the
// delivery connection, which the caller holds alone (the run's mutex), and
// returns DuckDB's error as it comes.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duck/duck.hpp"
#include "ingest/destination/file/objects.hpp"
#include "ingest/destination/sync.hpp"

namespace tarvo_ingest::destination::rows {

inline constexpr std::string_view kStateSchema = "_tarvo_destinations";
// A row rejected this many times with the same payload is parked.
inline constexpr int kParkAttempts = 3;

struct SentRecord {
  std::string key;
  std::string hash;
  std::string payload;  // written by RecordWithPayload only
};

struct RejectionRecord {
  std::string key;
  std::string hash;
  std::string kind;  // "data", or "unknown" for a batch that may have arrived
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> payload;
};

// What a commit does to the sent record for the accepted rows.
enum class SentChange : std::uint8_t { Leave, Record, RecordWithPayload, Remove };

struct RejectedRow {
  std::string key;
  std::int64_t attempts = 0;
  std::string kind;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> payload;
  std::string run_id;
  std::string rejected_at;  // %Y-%m-%dT%H:%M:%SZ
};

std::expected<void, errs::Error> ensure_state(duck::Connection& conn);
std::expected<std::int64_t, errs::Error> sent_count(duck::Connection& conn, std::string_view sync_id);
std::expected<std::optional<std::string>, errs::Error> saved_cursor(duck::Connection& conn, std::string_view sync_id);
// A saved cursor written as SQL text: its literal, or, for a text cursor
// that holds NUL bytes, which SQL text cannot carry, the literals of the
// parts between them joined by chr(0).
std::string cursor_text(std::string_view saved);
// The cursor to save once the first `settled` pending rows are settled: the
// largest settled cursor strictly below the next unsettled row's, compared
// in the cursor column's type, never below the saved one.
std::expected<std::optional<std::string>, errs::Error> cursor_after(duck::Connection& conn, std::string_view sync_id,
                                                                    std::string_view cursor_type, std::int64_t settled);
// Whether the accepted rows' keys may be on record as sent, and as refused:
// a commit leaves out the statement that takes the old rows of its keys away
// where none can be there. Unknown is "may be".
struct OnRecord {
  bool sent = true;
  bool refused = true;
};
// Whether a key of the pending rows (__tarvo_pending) is on record as sent,
// and as refused, for the sync.
std::expected<OnRecord, errs::Error> pending_on_record(duck::Connection& conn, std::string_view sync_id);
std::expected<void, errs::Error> commit(duck::Connection& conn, std::string_view sync_id, std::string_view run_id,
                                        SentChange change, const std::vector<SentRecord>& accepted,
                                        const std::vector<RejectionRecord>& rejected,
                                        const std::optional<std::string>& cursor, OnRecord on_record = {});
// Newest first, then by key.
std::expected<std::vector<RejectedRow>, errs::Error> rejected(duck::Connection& conn, std::string_view sync_id,
                                                              std::int64_t limit);
std::expected<void, errs::Error> forget(duck::Connection& conn, std::string_view sync_id);
// What a change of a sync's settings keeps of its bookkeeping.
enum class Kept : std::uint8_t {
  // The rows sent to the same list stay sent; rejections and the cursor go.
  SentRows,
  // An object whose rows must never be sent twice keeps its cursor while its
  // object, the incremental mode and the cursor column stay: the rows sent
  // already are not sent again. Its rejections stay too while the key is
  // taken the same way, so the rows the destination refused go again under
  // the new settings. Everything else goes.
  Cursor,
  // Everything went: the next run sends every row.
  Nothing,
};

std::expected<Kept, errs::Error> changed(duck::Connection& conn, std::string_view sync_id, const ObjectSpec& object,
                                         const sync::SyncSettings& before, const sync::SyncSettings& after);

}  // namespace tarvo_ingest::destination::rows
