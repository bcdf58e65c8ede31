#include "engine/warehouse/warehouse.hpp"

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/studio/deadline.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/duckdb/window_cursor.hpp"
#include "ingest/schema/quote.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::warehouse {

std::expected<RelationKind, errs::Error> relation_kind(duck::Connection& conn, std::string_view schema,
                                                       std::string_view name) {
  auto st = conn.prepare("SELECT table_type FROM information_schema.tables WHERE table_schema = ? AND table_name = ?");
  if (!st) return std::unexpected(std::move(st.error()));
  auto r = st->bind_text(1, schema).bind_text(2, name).execute();
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->row_count() == 0) return RelationKind::None;
  auto type = r->text(0, 0);
  if (!type) return std::unexpected(std::move(type.error()));
  return type->value_or("") == "VIEW" ? RelationKind::View : RelationKind::Table;
}

std::expected<void, errs::Error> hold_in_utc(duck::Connection& conn) {
  if (auto set = conn.query("SET TimeZone = 'UTC'"); !set)
    return std::unexpected(std::move(set.error()).context("holding the session's zone in UTC"));
  return {};
}

namespace {

constexpr std::string_view kTarget = "tarvo_engine::warehouse";

constexpr std::string_view kListTablesOrdered =
    "SELECT table_name FROM information_schema.tables\n"
    "         WHERE table_schema = ? AND starts_with(table_name, ?) ORDER BY table_name";
// Only the tables: a view of the same prefix, made by hand, is no table of
// the source, and DROP TABLE refuses it, which left the source unremovable
// with the tables before it gone.
constexpr std::string_view kListBaseTablesOrdered =
    "SELECT table_name FROM information_schema.tables\n"
    "         WHERE table_schema = ? AND starts_with(table_name, ?) AND table_type = 'BASE TABLE' ORDER BY table_name";
constexpr std::string_view kListColumns =
    "SELECT column_name FROM information_schema.columns\n"
    "         WHERE table_schema = ? AND table_name = ? ORDER BY ordinal_position";

// The first column of every row as text.
std::expected<std::vector<std::string>, errs::Error> names(duck::Connection& conn, std::string_view sql,
                                                           std::string_view first, std::string_view second) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto result = stmt->bind_text(1, first).bind_text(2, second).execute();
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<std::string> out;
  out.reserve(result->row_count());
  for (std::size_t row = 0; row < result->row_count(); ++row) {
    auto name = result->text(row, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    out.push_back(name->value_or(std::string()));
  }
  return out;
}

std::expected<void, errs::Error> drop_table(duck::Connection& conn, std::string_view schema, std::string_view name) {
  auto r = conn.query(fmt::format("DROP TABLE {}", tarvo_ingest::duckdb::qualified(schema, name)));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::optional<TablePreview>, errs::Error> read_preview(duck::Connection& conn, std::string_view schema,
                                                                     std::string_view table, std::uint32_t limit) {
  auto columns = names(conn, kListColumns, schema, table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (columns->empty()) return std::nullopt;

  std::string exprs;
  for (const auto& column : *columns) {
    if (!exprs.empty()) exprs += ", ";
    exprs += fmt::format("CAST({} AS VARCHAR)", tarvo_ingest::schema::quote(column));
  }
  auto result = conn.query(
      fmt::format("SELECT {} FROM {} LIMIT {}", exprs, tarvo_ingest::duckdb::qualified(schema, table), limit));
  if (!result) return std::unexpected(std::move(result.error()));

  TablePreview preview{
      .schema = std::string(schema), .table = std::string(table), .columns = std::move(*columns), .rows = {}};
  preview.rows.reserve(result->row_count());
  for (std::size_t row = 0; row < result->row_count(); ++row) {
    auto& cells = preview.rows.emplace_back();
    cells.reserve(preview.columns.size());
    for (std::size_t col = 0; col < preview.columns.size(); ++col) {
      auto cell = result->text(row, col);
      if (!cell) return std::unexpected(std::move(cell.error()));
      cells.push_back(std::move(*cell));
    }
  }
  return preview;
}

bool names_an_interrupt(const std::string& text) {
  return text.find("INTERRUPT") != std::string::npos || text.find("Interrupted") != std::string::npos;
}

}  // namespace

void checkpoint(duck::Connection& conn, std::string_view after) {
  const auto start = std::chrono::steady_clock::now();
  auto r = conn.query("CHECKPOINT");
  if (r) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    slog::debug(kTarget, "warehouse checkpointed",
                {slog::str("after", after), slog::num("ms", static_cast<std::int64_t>(ms.count()))});
    return;
  }
  const std::string text = r.error().chain();
  // DuckDB refuses to checkpoint while other connections have write
  // transactions open; the next checkpoint catches up, so that is no fault.
  if (text.find("transactions") != std::string::npos) {
    slog::debug(kTarget, fmt::format("warehouse checkpoint deferred: {}", text), {slog::str("after", after)});
  } else if (duck::kind(r.error()) == duck::ErrorKind::Invalidated) {
    // DuckDB has stopped the database: every statement of every connection
    // fails from now on, and the routes say so, until the engine restarts.
    slog::error(kTarget, fmt::format("warehouse stopped by a failed checkpoint: {}", text),
                {slog::str("after", after)});
  } else {
    slog::warn(kTarget, fmt::format("warehouse checkpoint failed: {}", text), {slog::str("after", after)});
  }
}

std::expected<std::vector<std::string>, errs::Error> raw_names(duck::Connection& conn, std::string_view prefix) {
  return names(conn, kListTablesOrdered, "raw", prefix);
}

std::expected<std::vector<RawTable>, errs::Error> raw_tables(duck::Connection& conn, std::string_view prefix) {
  auto listed = names(conn, kListTablesOrdered, "raw", prefix);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<RawTable> tables;
  tables.reserve(listed->size());
  for (auto& name : *listed) {
    auto count = conn.query(fmt::format("SELECT count(*) FROM {}", tarvo_ingest::duckdb::qualified("raw", name)));
    if (!count) return std::unexpected(std::move(count.error()));
    auto rows = count->int64(0, 0);
    if (!rows) return std::unexpected(std::move(rows.error()));
    tables.push_back(RawTable{.schema = "raw", .name = std::move(name), .rows = rows->value_or(0)});
  }
  return tables;
}

std::expected<std::size_t, errs::Error> drop_raw_tables(duck::Connection& conn, std::string_view prefix) {
  auto tables = names(conn, kListBaseTablesOrdered, "raw", prefix);
  if (!tables) return std::unexpected(std::move(tables.error()));
  for (const auto& name : *tables) {
    if (auto r = drop_table(conn, "raw", name); !r) return std::unexpected(std::move(r.error()));
  }
  auto archived = names(conn, kListBaseTablesOrdered, "archive", prefix);
  if (!archived) return std::unexpected(std::move(archived.error()));
  for (const auto& name : *archived) {
    if (auto r = drop_table(conn, "archive", name); !r) return std::unexpected(std::move(r.error()));
  }
  // The cursors their windows committed go with them.
  if (auto r = tarvo_ingest::duckdb::forget_cursor_rows(conn, {}, prefix); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return tables->size();
}

std::expected<std::optional<TablePreview>, errs::Error> preview(duck::Connection& conn, std::string_view schema,
                                                                std::string_view table, std::uint32_t limit,
                                                                std::chrono::milliseconds time_limit) {
  auto deadline = studio::Deadline::start(conn, time_limit);
  auto result = read_preview(conn, schema, table, limit);
  if (!result) return std::unexpected(as_interrupted(std::move(result.error())));
  return result;
}

errs::Error as_interrupted(errs::Error error) {
  bool interrupted = names_an_interrupt(error.message());
  if (!interrupted) {
    for (const auto& cause : error.causes()) {
      if (names_an_interrupt(cause)) {
        interrupted = true;
        break;
      }
    }
  }
  if (!interrupted) return error;
  return errs::Error::with(studio::StudioError::Interrupted,
                           std::string(studio::message(studio::StudioError::Interrupted)));
}

}  // namespace tarvo_engine::warehouse
