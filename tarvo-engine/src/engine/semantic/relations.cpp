/*
 * Answers what a relation is and which columns it has, in two ways. lookup_relation asks the
 * catalogue about a single name; read_relations loads the whole catalogue into a Relations, whose
 * lookup then answers from memory for tables. Both ways describe a view through describe_relation
 * at the time it is asked for, and both shape their answer with table_of. An unknown name is an
 * empty optional, and only a failed query or read is an error.
 */
#include "engine/semantic/relations.hpp"

#include <fmt/format.h>

#include "sqltext/quote.hpp"

namespace tarvo_engine::semantic {
namespace {

using contract::RegistryV3Table;
using contract::RegistryV3TableColumn;

// The sql must take the schema as parameter 1 and the name as parameter 2 and return a boolean in
// its first cell. A null there counts as false.
std::expected<bool, errs::Error> exists(duck::Connection& reader, std::string_view sql, std::string_view schema,
                                        std::string_view name) {
  auto st = reader.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, schema).bind_text(2, name);
  auto r = st->execute();
  if (!r) return std::unexpected(std::move(r.error()));
  auto found = r->boolean(0, 0);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->value_or(false);
}

// canonical is written only when true; otherwise the field keeps the default of RegistryV3Table.
RegistryV3Table table_of(std::string_view type, std::vector<RegistryV3TableColumn> columns, bool canonical,
                         const std::optional<std::string>& owner) {
  RegistryV3Table t;
  t.owner = owner;
  if (canonical) t.canonical = true;
  t.columns = std::move(columns);
  t.type = std::string(type);
  return t;
}

}  // namespace

std::expected<std::vector<RegistryV3TableColumn>, errs::Error> describe_relation(duck::Connection& reader,
                                                                                 std::string_view schema,
                                                                                 std::string_view name) {
  // Names cannot be bound as parameters in a FROM clause, so they are quoted as identifiers
  // instead. DESCRIBE gives one row per column of the query, with the name in cell 0 and the type
  // in cell 1.
  auto r = reader.query(
      fmt::format("DESCRIBE SELECT * FROM {}.{} LIMIT 0", sqltext::identifier(schema), sqltext::identifier(name)));
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<RegistryV3TableColumn> out;
  out.reserve(r->row_count());
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    auto column = r->text(i, 0);
    if (!column) return std::unexpected(std::move(column.error()));
    auto type = r->text(i, 1);
    if (!type) return std::unexpected(std::move(type.error()));
    out.push_back({column->value_or(""), type->value_or("")});
  }
  return out;
}

std::expected<std::optional<RegistryV3Table>, errs::Error> lookup_relation(duck::Connection& reader,
                                                                           std::string_view schema,
                                                                           std::string_view name, bool canonical,
                                                                           const std::optional<std::string>& owner) {
  auto table = exists(reader,
                      "SELECT count(*) > 0 FROM duckdb_tables() WHERE schema_name = ?1 AND table_name = ?2 AND NOT "
                      "temporary",
                      schema, name);
  if (!table) return std::unexpected(std::move(table.error()));
  std::string_view type = "TABLE";
  // The view query runs only for a name that is not a table, and a name that is neither returns
  // before any DESCRIBE, which would fail on it.
  if (!*table) {
    auto view = exists(reader,
                       "SELECT count(*) > 0 FROM duckdb_views() WHERE schema_name = ?1 AND view_name = ?2 AND NOT "
                       "temporary",
                       schema, name);
    if (!view) return std::unexpected(std::move(view.error()));
    if (!*view) return std::optional<RegistryV3Table>();
    type = "VIEW";
  }
  auto columns = describe_relation(reader, schema, name);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return std::optional<RegistryV3Table>(table_of(type, std::move(*columns), canonical, owner));
}

std::expected<Relations, errs::Error> read_relations(duck::Connection& reader) {
  // The views, then the columns of every relation: a relation with columns
  // that is no view is a table (a table has at least one column). The
  // catalogue's table list is not read: it sizes every table as it lists
  // them, which costs as much again as the columns.
  auto views = reader.query(
      "SELECT schema_name, view_name FROM duckdb_views() WHERE NOT temporary AND database_name = current_database()");
  if (!views) return std::unexpected(std::move(views.error()).context("reading the warehouse catalogue"));
  auto columns = reader.query(
      "SELECT schema_name, table_name, column_name, data_type, column_index FROM duckdb_columns() "
      "WHERE database_name = current_database()");
  if (!columns) return std::unexpected(std::move(columns.error()).context("reading the warehouse catalogue"));
  Relations out;
  for (std::size_t i = 0; i < views->row_count(); ++i) {
    auto schema = views->text(i, 0);
    auto name = views->text(i, 1);
    if (!schema || !name) return std::unexpected(errs::Error("reading the warehouse catalogue"));
    // Views have to be marked before the columns are read: the loop below takes any entry without
    // a mark for a table.
    out.entries_[schema->value_or("")][name->value_or("")].table = false;
  }
  for (std::size_t i = 0; i < columns->row_count(); ++i) {
    auto schema = columns->text(i, 0);
    auto name = columns->text(i, 1);
    if (!schema || !name) return std::unexpected(errs::Error("reading the warehouse catalogue"));
    auto& entry = out.entries_[schema->value_or("")][name->value_or("")];
    // This tests whether the mark is set, and the next line tests its value. A first column row
    // creates the entry and marks it as a table; a view already holds false, so its rows are
    // skipped and its columns are left for lookup to describe.
    if (!entry.table) entry.table = true;
    if (!*entry.table) continue;
    auto column = columns->text(i, 2);
    auto type = columns->text(i, 3);
    auto index = columns->int64(i, 4);
    if (!column || !type || !index) return std::unexpected(errs::Error("reading the warehouse catalogue"));
    std::int64_t at = index->value_or(0);
    // One step down is enough to mark the entry: indexes arriving as 1, 3, 2 clear the flag at 2,
    // because 2 is less than the 3 before it. Entries already in order skip the sort below.
    if (!entry.indexes.empty() && at < entry.indexes.back()) entry.sorted = false;
    entry.indexes.push_back(at);
    entry.columns.push_back({column->value_or(""), type->value_or("")});
  }
  // The catalogue lists a table's columns in order; should it not, they are
  // put in order of their index.
  for (auto& [schema, names] : out.entries_) {
    for (auto& [name, entry] : names) {
      if (entry.sorted) continue;
      std::vector<std::size_t> order(entry.columns.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Sorts positions rather than columns, because the keys sit in the parallel indexes vector:
      // indexes 1, 3, 2 give the order 0, 2, 1. Only columns is rearranged afterwards; indexes and
      // sorted keep their values as read, and lookup uses neither.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return entry.indexes[a] < entry.indexes[b]; });
      std::vector<RegistryV3TableColumn> sorted;
      sorted.reserve(order.size());
      for (auto i : order) sorted.push_back(std::move(entry.columns[i]));
      entry.columns = std::move(sorted);
    }
  }
  return out;
}

std::expected<std::optional<RegistryV3Table>, errs::Error> Relations::lookup(
    duck::Connection& reader, std::string_view schema, std::string_view name, bool canonical,
    const std::optional<std::string>& owner) const {
  // The maps compare with std::less<>, so a string_view can be searched for without building a
  // string. A miss at either level means the relation was not there when the catalogue was read.
  auto in_schema = entries_.find(schema);
  if (in_schema == entries_.end()) return std::optional<RegistryV3Table>();
  auto it = in_schema->second.find(name);
  if (it == in_schema->second.end()) return std::optional<RegistryV3Table>();
  // A table's columns are copied, not moved, so the same relation can be looked up again, perhaps
  // with another owner. The reader is not used on this path.
  if (it->second.table.value_or(false))
    return std::optional<RegistryV3Table>(table_of("TABLE", it->second.columns, canonical, owner));
  auto columns = describe_relation(reader, schema, name);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return std::optional<RegistryV3Table>(table_of("VIEW", std::move(*columns), canonical, owner));
}

}  // namespace tarvo_engine::semantic
