// ingest/destination/rows.hpp: choosing the rows of a sync's input to send in
// this run, inside the warehouse: every input row mapped into a payload with
// its key, cursor and hash, one row per key for "Changed rows", compared with
// what was sent and refused before, and the rows to send numbered in send
// order in the connection's temporary table `__tarvo_pending`.
//
//   auto counts = rows::select(conn, sync_id, object, settings, {"main", "contacts"});
//   for (std::int64_t after = 0;;) {
//     auto page = rows::pending(conn, after, 500);   // in __n order
//     if (!page || page->empty()) break;
//     after = page->back().n;
//   }
//
// `select` is `choose` then `stage`: a run chooses and counts the rows, reads
// its first page with `first_texts` and stages the rest while that goes out.
//
// No row travels to the program until `pending` (or `first_texts`) pages it
// out. The temporary tables live on the delivery connection, which the
// caller holds alone for the whole run.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "duck/duck.hpp"
#include "ingest/destination/file/objects.hpp"
#include "ingest/destination/mapped_select.hpp"
#include "ingest/destination/sync.hpp"

namespace tarvo_ingest::destination::rows {

struct SelectionCounts {
  std::uint64_t input = 0;
  std::uint64_t pending = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t removed = 0;
  std::uint64_t no_key = 0;
  std::uint64_t no_cursor = 0;
  std::uint64_t parked = 0;
};

// Members in their fixed order: input, pending, unchanged, duplicates,
// removed, noKey, noCursor, parked.
nlohmann::ordered_json to_json(const SelectionCounts& counts);

struct PendingRow {
  std::int64_t n = 0;
  std::string key;
  std::string hash;
  JsonValue payload;  // {"f": {...}, "p": {...}}
  std::vector<std::string> left_out;
};

struct RemovalSelection {
  std::vector<std::string> fields;
  std::int64_t to_remove = 0;
  std::int64_t forgotten = 0;  // sent before without a kept payload
};

std::expected<std::vector<sync::Column>, errs::Error> columns(duck::Connection& conn, const Input& input);

// choose, then stage.
std::expected<SelectionCounts, errs::Error> select(duck::Connection& conn, std::string_view sync_id,
                                                   const ObjectSpec& object, const sync::SyncSettings& settings,
                                                   const Input& input);

std::expected<std::vector<PendingRow>, errs::Error> pending(duck::Connection& conn, std::int64_t after,
                                                            std::int64_t limit);

// A pending row as the table holds it: its payload still JSON text, its
// left-out fields still one text, so that a page is read under the
// connection's lock and the rows are made into values away from it.
struct PendingText {
  std::int64_t n = 0;
  std::string key;
  std::string hash;
  std::string payload;
  std::string left_out;
};
// The page `pending` reads, as the table holds it.
std::expected<std::vector<PendingText>, errs::Error> pending_texts(duck::Connection& conn, std::int64_t after,
                                                                   std::int64_t limit);
// The row a page's text makes; fails when its payload is not JSON. Any
// thread.
std::expected<PendingRow, errs::Error> pending_row(PendingText text);

// The rows of a selection chosen and counted, every input row mapped and,
// for "Changed rows", one kept per key and compared with what was sent and
// refused, but not yet staged.
struct Chosen {
  SelectionCounts counts;
  std::string rows;   // the rows to send, each with its __row in __tarvo_mapped
  std::string order;  // their __row, __cursor, __key and __hash only
};
std::expected<Chosen, errs::Error> choose(duck::Connection& conn, std::string_view sync_id, const ObjectSpec& object,
                                          const sync::SyncSettings& settings, const Input& input);
// Stages the chosen rows in __tarvo_pending, numbered from 1 in send order.
std::expected<void, errs::Error> stage(duck::Connection& conn, const Chosen& chosen, std::string_view sync_id);
// The first `limit` chosen rows in send order, read before they are staged:
// the page `pending_texts(conn, 0, limit)` reads once they are. Their send
// order has no ties, so both take the same rows.
std::expected<std::vector<PendingText>, errs::Error> first_texts(duck::Connection& conn, const Chosen& chosen,
                                                                 std::string_view sync_id, std::int64_t limit);

// After a "Changed rows" selection on the same connection: the rows sent
// before whose key left the input, staged in __tarvo_pending in key order.
// For rows that are their own key, those the selection held are left out:
// an identifier of theirs that names a member alone is still in the input,
// so the member is too.
std::expected<RemovalSelection, errs::Error> select_removed(duck::Connection& conn, std::string_view sync_id);

}  // namespace tarvo_ingest::destination::rows
