/*
 * Folds one information_schema row per column into one map entry per table, then answers lookups
 * from that map without going back to the connection. The resolvers for events, ads, SEO and
 * social differ only in their candidates and their message, and share one helper that tries either
 * the override or the candidates. Both ways end in the same exact lookup by schema and table.
 */
#include "query/catalog/catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "duck/duck.hpp"

namespace tarvo_query::catalog {
namespace {

using Candidates = std::vector<std::pair<std::string_view, std::string_view>>;

// The given message is used only when no override was set and no candidate exists; a missing
// override is reported by its own name. std::cref is needed because std::expected cannot hold a
// plain reference.
TableResult resolve(const CatalogSnapshot& catalog, const std::optional<TableRef>& override_ref,
                    const Candidates& candidates, std::string_view missing) {
  if (override_ref) {
    if (const auto* table = catalog.get(override_ref->schema, override_ref->table)) return std::cref(*table);
    // The name is shown as the user wrote it: it is a sentence, never SQL.
    return std::unexpected(error::QueryError::missing_table(
        fmt::format("Missing table {}.{}.", override_ref->schema, override_ref->table)));
  }
  if (const auto* table = catalog.resolve_first(candidates)) return std::cref(*table);
  return std::unexpected(error::QueryError::missing_table(std::string(missing)));
}

}  // namespace

bool PhysicalTable::has_column(std::string_view name) const {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// The text is static, so the returned view stays valid. The reader depends on the order of the
// four selected columns, and the sort by ordinal_position is what puts each table's columns in
// ordinal order.
std::string_view catalog_query() {
  static const std::string text =
      "SELECT table_schema, table_name, column_name, data_type\n"
      "                 FROM information_schema.columns\n"
      "                 WHERE table_schema IN ('gold', 'models', 'tarvo', 'identity', 'raw')\n"
      "                 ORDER BY table_schema, table_name, ordinal_position";
  return text;
}

std::expected<CatalogSnapshot, error::QueryError> CatalogSnapshot::from_connection(duck::Connection& conn) {
  auto statement = conn.prepare(catalog_query());
  if (!statement) return std::unexpected(error::QueryError::execution(statement.error().message()));
  auto rows = statement->execute();
  if (!rows) return std::unexpected(error::QueryError::execution(rows.error().message()));
  // Filled locally and handed to the snapshot only at the end, so an error in a late row discards
  // all that was read before it.
  std::map<TableRef, PhysicalTable> tables;
  for (std::size_t row = 0; row < rows->row_count(); ++row) {
    // Schema, table, column and type, in the order of the SELECT list.
    std::string cells[4];
    for (std::size_t column = 0; column < 4; ++column) {
      auto cell = rows->text(row, column);
      if (!cell) return std::unexpected(error::QueryError::execution(cell.error().message()));
      // A cell can fail to read or be NULL, and these are separate checks. The message counts rows
      // from 1.
      if (!*cell)
        return std::unexpected(error::QueryError::execution(
            fmt::format("The catalog gave NULL for {} in row {}.", rows->columns()[column], row + 1)));
      cells[column] = std::move(**cell);
    }
    // Only the first row of a table creates its entry; later rows find it. Two rows for
    // gold.events, with event_id and event_time, leave one table with two columns.
    auto [at, added] = tables.try_emplace(TableRef{cells[0], cells[1]});
    if (added) {
      at->second.schema = cells[0];
      at->second.table = cells[1];
    }
    at->second.columns.push_back(cells[2]);
    // The type is moved because this is its last use, while the column name is needed twice and is
    // copied.
    at->second.column_types[cells[2]] = std::move(cells[3]);
  }
  return CatalogSnapshot(std::move(tables));
}

// Returns null for an unknown table, which the callers test for.
const PhysicalTable* CatalogSnapshot::get(std::string_view schema, std::string_view table) const {
  auto at = tables_.find(TableRef{std::string(schema), std::string(table)});
  return at == tables_.end() ? nullptr : &at->second;
}

// Order is preference: with both gold.events and models.events present, the events lookup stops at
// gold.
const PhysicalTable* CatalogSnapshot::resolve_first(const Candidates& candidates) const {
  for (const auto& [schema, table] : candidates)
    if (const auto* found = get(schema, table)) return found;
  return nullptr;
}

// The message spells out the candidates by hand, so a change to the list has to be made in both
// places. The same holds for the three resolvers below.
TableResult CatalogSnapshot::resolve_events(const std::optional<TableRef>& override_ref) const {
  static const Candidates candidates{{"gold", "events"}, {"models", "events"}, {"tarvo", "canonical_events"}};
  return resolve(*this, override_ref, candidates,
                 "No events table found (expected gold.events, models.events, or tarvo.canonical_events).");
}

TableResult CatalogSnapshot::resolve_ads(const std::optional<TableRef>& override_ref) const {
  static const Candidates candidates{{"gold", "ad_data"}, {"models", "ads"}};
  return resolve(*this, override_ref, candidates, "No ad data table found (expected gold.ad_data or models.ads).");
}

TableResult CatalogSnapshot::resolve_seo(const std::optional<TableRef>& override_ref) const {
  static const Candidates candidates{{"gold", "seo_data"}, {"models", "seo"}};
  return resolve(*this, override_ref, candidates, "No SEO data table found (expected gold.seo_data or models.seo).");
}

TableResult CatalogSnapshot::resolve_social(const std::optional<TableRef>& override_ref) const {
  static const Candidates candidates{{"gold", "social_data"}, {"models", "social"}};
  return resolve(*this, override_ref, candidates,
                 "No social data table found (expected gold.social_data or models.social).");
}

const Candidates& people_candidates() {
  static const Candidates candidates{{"gold", "people"}, {"models", "people"}, {"identity", "customer_profiles"}};
  return candidates;
}

}  // namespace tarvo_query::catalog
