#include "ingest/duckdb/window_cursor.hpp"

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "ingest/duckdb/table_growth.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/schema/quote.hpp"

namespace tarvo_ingest::duckdb {

namespace {

std::expected<bool, errs::Error> cursor_table_exists(duck::Connection& connection, const Place& place) {
  return table_exists_in(connection, place, kCursorSchema, kCursorTable);
}

std::string optional_literal(const std::optional<std::string>& text) { return text ? literal(*text) : "NULL"; }

}  // namespace

std::string cursor_table_ref(const Place& place) {
  if (!place.named) return qualified(kCursorSchema, kCursorTable);
  return fmt::format("{}.{}", schema::quote(place.named->database), qualified(kCursorSchema, kCursorTable));
}

std::string file_mark_stream(std::string_view stream) { return fmt::format("{} (appended file)", stream); }

std::expected<void, errs::Error> ensure_cursor_table(duck::Connection& connection, const Place& place) {
  auto exists = cursor_table_exists(connection, place);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  const std::string schema_ref =
      place.named ? fmt::format("{}.{}", schema::quote(place.named->database), schema::quote(kCursorSchema))
                  : schema::quote(kCursorSchema);
  auto made =
      connection.query(fmt::format("CREATE SCHEMA IF NOT EXISTS {}; CREATE TABLE IF NOT EXISTS {} (raw_table VARCHAR "
                                   "NOT NULL, stream VARCHAR NOT NULL, from_cursor "
                                   "VARCHAR, \"cursor\" VARCHAR NOT NULL, load_time VARCHAR NOT NULL);",
                                   schema_ref, cursor_table_ref(place)));
  if (made) return {};
  // Another job's connection may have made it in the meantime.
  auto now = cursor_table_exists(connection, place);
  if (now && *now) return {};
  return std::unexpected(made.error().context("making the table of window cursors"));
}

std::string cursor_row_sql(const Place& place, std::string_view table, const PendingCursor& pending,
                           std::string_view load_time) {
  const auto ref = cursor_table_ref(place);
  return fmt::format(
      "DELETE FROM {0} WHERE raw_table = {1} AND stream = {2}; INSERT INTO {0} VALUES ({1}, {2}, {3}, "
      "{4}, {5});",
      ref, literal(table), literal(pending.stream), optional_literal(pending.from), literal(pending.cursor),
      literal(load_time));
}

std::expected<void, errs::Error> forget_cursor_rows(duck::Connection& connection, const Place& place,
                                                    std::string_view prefix, std::optional<std::string_view> stream) {
  auto exists = cursor_table_exists(connection, place);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto forget = connection.prepare(fmt::format("DELETE FROM {} WHERE starts_with(raw_table, ?){}",
                                               cursor_table_ref(place), stream ? " AND stream = ?" : ""));
  if (!forget) return std::unexpected(forget.error());
  forget->bind_text(1, prefix);
  if (stream) forget->bind_text(2, *stream);
  if (auto done = forget->execute(); !done) return std::unexpected(done.error());
  return {};
}

std::expected<std::optional<run::CommittedCursor>, errs::Error> read_cursor_row(duck::Connection& connection,
                                                                                const Place& place,
                                                                                std::string_view table,
                                                                                std::string_view stream) {
  auto exists = cursor_table_exists(connection, place);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::nullopt;
  auto read = connection.prepare(fmt::format(
      "SELECT from_cursor, \"cursor\" FROM {} WHERE raw_table = ? AND stream = ?", cursor_table_ref(place)));
  if (!read) return std::unexpected(read.error());
  read->bind_text(1, table).bind_text(2, stream);
  auto rows = read->execute();
  if (!rows) return std::unexpected(rows.error());
  if (rows->row_count() == 0) return std::nullopt;
  auto from = rows->text(0, 0);
  if (!from) return std::unexpected(from.error());
  auto cursor = rows->text(0, 1);
  if (!cursor) return std::unexpected(cursor.error());
  if (!*cursor) return std::nullopt;
  return run::CommittedCursor{.from = std::move(*from), .cursor = std::move(**cursor)};
}

}  // namespace tarvo_ingest::duckdb
