// ingest/duckdb/window_cursor.hpp: the cursor row a window's commit writes beside
// its rows, so that a window the warehouse holds is known to have moved its
// stream even when the run's state store never saved that cursor.
//
//   ensure_cursor_table(conn, place);                                  // when a stream prepares its table
//   auto sql = cursor_row_sql(place, raw, {.stream = "orders", .from = "5", .cursor = "9"}, load_time);
//   // ... run `sql` in the transaction that writes the window's rows ...
//   auto last = read_cursor_row(conn, place, raw, "orders");           // {from "5", cursor "9"}
//
// One row per raw table and stream: the last committed window that moved the
// cursor. The table is made on demand in a schema of its own ("_ingest"),
// apart from the raw and archive tables that users see; a warehouse without
// it (written before it existed) reads as having no cursor row.
//
// Runs on the blocking pool under the connection's lock.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.hpp"
#include "ingest/duckdb/schema_statement.hpp"
#include "ingest/run/sink.hpp"

namespace duck {
class Connection;
}

namespace tarvo_ingest::duckdb {

inline constexpr std::string_view kCursorSchema = "_ingest";
inline constexpr std::string_view kCursorTable = "window_cursors";

// The quoted name of the cursor table: "_ingest"."window_cursors" in the
// local warehouse, "db"."_ingest"."window_cursors" in a named place.
std::string cursor_table_ref(const Place& place);

// The row under which a raw table's file mark is kept: a stream name that no
// manifest's stream has.
std::string file_mark_stream(std::string_view stream);

// The cursor a stream's open window moves to, as the run announced it.
struct PendingCursor {
  std::string stream;
  std::optional<std::string> from;
  std::string cursor;
};

// Creates the cursor table when it is missing. Another connection creating
// it at the same moment is no failure.
std::expected<void, errs::Error> ensure_cursor_table(duck::Connection& connection, const Place& place);

// The statements that replace the cursor row of raw table `table`'s stream;
// meant for the transaction that writes the window's rows.
std::string cursor_row_sql(const Place& place, std::string_view table, const PendingCursor& pending,
                           std::string_view load_time);

// Removes the cursor rows of the raw tables whose names begin with `prefix`
// (a source's tables, as they are dropped), or only those of `stream` (a
// stream read again from a date); a missing table is fine.
std::expected<void, errs::Error> forget_cursor_rows(duck::Connection& connection, const Place& place,
                                                    std::string_view prefix,
                                                    std::optional<std::string_view> stream = std::nullopt);

// The cursor row of raw table `table`'s stream; none without one or without
// the table.
std::expected<std::optional<run::CommittedCursor>, errs::Error> read_cursor_row(duck::Connection& connection,
                                                                                const Place& place,
                                                                                std::string_view table,
                                                                                std::string_view stream);

}  // namespace tarvo_ingest::duckdb
