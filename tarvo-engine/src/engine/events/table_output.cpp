#include "engine/events/table_output.hpp"

#include <string>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace tarvo_engine::events {

namespace {

// A single-quoted SQL literal with any inner single quote doubled.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::expected<std::optional<std::pair<std::int64_t, std::int64_t>>, errs::Error> table_output(duck::Connection& conn,
                                                                                              std::string_view schema,
                                                                                              std::string_view table) {
  auto exists_stmt = conn.prepare("SELECT count(*) > 0 FROM duckdb_tables() WHERE schema_name = ? AND table_name = ?");
  if (!exists_stmt) return std::unexpected(std::move(exists_stmt.error()));
  auto exists = exists_stmt->bind_text(1, schema).bind_text(2, table).execute();
  if (!exists) return std::unexpected(std::move(exists.error()));
  auto found = exists->boolean(0, 0);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->value_or(false)) return std::nullopt;

  const std::string name = tarvo_ingest::duckdb::qualified(schema, table);
  // DuckDB's storage information reads its table name as a qualified name in
  // which a double quote only opens or closes quoting; a name holding one
  // would be read as another table's, so it is refused rather than measured
  // wrongly.
  if (schema.find('"') != std::string_view::npos || table.find('"') != std::string_view::npos) {
    return std::unexpected(errs::Error(fmt::format(
        "cannot measure the storage of {}: DuckDB's storage information does not take names with a double quote",
        name)));
  }
  auto count = conn.query(fmt::format("SELECT count(*) FROM {}", name));
  if (!count) return std::unexpected(std::move(count.error()));
  auto rows = count->int64(0, 0);
  if (!rows) return std::unexpected(std::move(rows.error()));

  auto size = conn.query(fmt::format(
      "SELECT CAST(count(DISTINCT block_id) * (SELECT max(block_size) FROM pragma_database_size()) AS BIGINT) "
      "FROM pragma_storage_info({}) WHERE block_id >= 0",
      literal(name)));
  if (!size) return std::unexpected(std::move(size.error()));
  auto bytes = size->int64(0, 0);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::pair{rows->value_or(0), bytes->value_or(0)};
}

}  // namespace tarvo_engine::events
