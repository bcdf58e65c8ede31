// query/catalog/catalog.hpp: the query engine's picture of the warehouse.
//
//   auto catalog = catalog::CatalogSnapshot::from_connection(conn);   // one statement
//   auto events = catalog->resolve_events(spec_override);            // const PhysicalTable&, or MissingTable
//   if (events->get().has_column("person_key")) ...
//
// A snapshot is read once per query from the five schemas the engine
// queries (gold, models, tarvo, identity, raw) and never changes or
// refreshes afterwards; any number of threads may read it. Tables and
// columns are matched byte for byte, case-sensitively. Returned tables are
// references into the snapshot and live as long as it does.
#pragma once
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/error/query_error.hpp"
#include "query/spec/field_refs.hpp"

namespace duck {
class Connection;
}

namespace tarvo_query::catalog {

using spec::TableRef;

struct PhysicalTable {
  std::string schema;
  std::string table;
  std::vector<std::string> columns;                 // in ordinal order
  std::map<std::string, std::string> column_types;  // DuckDB's type text, verbatim

  bool has_column(std::string_view name) const;
  TableRef table_ref() const { return {schema, table}; }
  friend bool operator==(const PhysicalTable&, const PhysicalTable&) = default;
};

struct AggregateReportSpec;  // query/catalog/aggregate.hpp
using RegisteredReports = std::map<std::string, AggregateReportSpec>;

using TableResult = std::expected<std::reference_wrapper<const PhysicalTable>, error::QueryError>;

class CatalogSnapshot {
 public:
  // The catalog of the warehouse the connection sees; DuckDB's failure as
  // an Execution error, with nothing kept.
  static std::expected<CatalogSnapshot, error::QueryError> from_connection(duck::Connection& conn);
  // A snapshot of given tables (a stand-in warehouse).
  explicit CatalogSnapshot(std::map<TableRef, PhysicalTable> tables = {}) : tables_(std::move(tables)) {}

  const std::map<TableRef, PhysicalTable>& tables() const { return tables_; }
  const PhysicalTable* get(std::string_view schema, std::string_view table) const;
  // The first of the candidates that exists.
  const PhysicalTable* resolve_first(
      const std::vector<std::pair<std::string_view, std::string_view>>& candidates) const;

  // The override when given ("Missing table {schema}.{table}." when it is
  // not there: never a fallback), else the first default that exists.
  TableResult resolve_events(const std::optional<TableRef>& override_ref) const;
  TableResult resolve_ads(const std::optional<TableRef>& override_ref) const;
  TableResult resolve_seo(const std::optional<TableRef>& override_ref) const;
  TableResult resolve_social(const std::optional<TableRef>& override_ref) const;
  // An Aggregate Data report (query/catalog/aggregate.hpp).
  std::expected<AggregateReportSpec, error::QueryError> resolve_aggregate(std::string_view report_id,
                                                                          const std::optional<TableRef>& override_ref,
                                                                          const RegisteredReports& registered) const;

 private:
  std::map<TableRef, PhysicalTable> tables_;
};

// The people tables, in the order every reader prefers them.
const std::vector<std::pair<std::string_view, std::string_view>>& people_candidates();

// The one statement that reads the catalog.
std::string_view catalog_query();

}  // namespace tarvo_query::catalog
