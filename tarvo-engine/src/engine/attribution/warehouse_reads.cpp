/*
 * Answers from DuckDB's own listing of tables, so a table that is not there gives false, and an
 * error means that the lookup itself failed.
 */
#include "engine/attribution/warehouse_reads.hpp"

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::attribution {

// Both names enter as quoted literals and are compared as text, not parsed as identifiers. The
// listing holds base tables, so a view of the same name gives false.
std::expected<bool, errs::Error> table_exists(duck::Connection& conn, std::string_view schema, std::string_view table) {
  auto found =
      conn.query(fmt::format("SELECT count(*) > 0 FROM duckdb_tables() WHERE schema_name = {} AND table_name = {}",
                             sqltext::literal(schema), sqltext::literal(table)));
  if (!found) return std::unexpected(std::move(found.error()));
  auto yes = found->boolean(0, 0);
  if (!yes) return std::unexpected(std::move(yes.error()));
  return yes->value_or(false);
}

std::expected<bool, errs::Error> warehouse_table_exists(api::EngineState& state, std::string_view schema,
                                                        std::string_view table) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  return table_exists(*reader, schema, table);
}

}  // namespace tarvo_engine::attribution
