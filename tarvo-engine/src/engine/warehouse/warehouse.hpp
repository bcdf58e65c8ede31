// engine/warehouse/warehouse.hpp: small operations on a warehouse connection that
// many parts of the engine share.
//
//   auto tables = warehouse::raw_tables(conn, duckdb::raw_table_name("stripe", source_id, ""));
//   auto first = warehouse::preview(conn, "models", "orders", 100);
//
// The caller gives the connection (a reader of its own, or the main
// connection held under its lock) and keeps it; nothing here opens or closes
// one. Every call is synchronous: async callers use the blocking pool.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::warehouse {

struct RawTable {
  std::string schema;  // always "raw"
  std::string name;
  std::int64_t rows = 0;
};

struct TablePreview {
  std::string schema;
  std::string table;
  std::vector<std::string> columns;                           // in ordinal order
  std::vector<std::vector<std::optional<std::string>>> rows;  // SQL NULL is nothing
};

// How long a preview may run before it is stopped.
inline constexpr std::chrono::milliseconds kPreviewTimeLimit{30000};

// What a schema holds under a name (compared exactly): a view, a table, or
// nothing.
enum class RelationKind { None, View, Table };
std::expected<RelationKind, errs::Error> relation_kind(duck::Connection& conn, std::string_view schema,
                                                       std::string_view name);

// Holds the connection's session in UTC. DuckDB takes a session's zone from
// the machine unless told, and SQL that takes a TIMESTAMPTZ's calendar day or
// wall time with CAST reads it in that zone; held in UTC, only the zone the
// SQL itself names (a reporting zone's offsets) decides the day.
std::expected<void, errs::Error> hold_in_utc(duck::Connection& conn);

// Folds the write-ahead log into the database file. Never fails: the outcome
// is logged, and a checkpoint refused because other transactions are open
// is left for a later one.
void checkpoint(duck::Connection& conn, std::string_view after);

// The tables of schema "raw" whose names start with `prefix` (literally: no
// wildcards), in name order, each with its row count now.
std::expected<std::vector<RawTable>, errs::Error> raw_tables(duck::Connection& conn, std::string_view prefix);

// The names of schema "raw" that start with `prefix`, tables and views, in
// name order; nothing is read from them, so a view whose table went is
// listed too.
std::expected<std::vector<std::string>, errs::Error> raw_names(duck::Connection& conn, std::string_view prefix);

// Drops the raw tables with the prefix and the archive tables with the same
// prefix, and forgets the window cursors of those raw tables; gives how many
// raw tables went; a view of the prefix stays. Not atomic: on failure, the
// tables dropped before it stay dropped.
std::expected<std::size_t, errs::Error> drop_raw_tables(duck::Connection& conn, std::string_view prefix);

// The first `limit` rows of a table, every cell as text. Nothing when the
// table has no columns (it does not exist). A preview that runs past
// `time_limit` fails with the Studio interrupted error.
std::expected<std::optional<TablePreview>, errs::Error> preview(
    duck::Connection& conn, std::string_view schema, std::string_view table, std::uint32_t limit,
    std::chrono::milliseconds time_limit = kPreviewTimeLimit);

// The Studio interrupted error when the error or one of its causes is an
// interrupted DuckDB query; otherwise the error unchanged.
errs::Error as_interrupted(errs::Error error);

}  // namespace tarvo_engine::warehouse
