// engine/studio/catalog.hpp: the warehouse tables Studio lists, one table's
// columns and size, and its profile column by column.
//
//   auto tables = studio::catalog(conn);                      // raw and models, schema then name
//   auto detail = studio::table_detail(conn, "raw", "orders");  // kind, rows, columns
//   auto columns = studio::profile(conn, "raw", "orders");     // fill, nulls, distinct, sample
//
// Only the schemas raw and models are shown, matched exactly: anything else
// is "No such table." before the warehouse is asked. Views are never
// counted (that would run their query). The profile is one SUMMARIZE under
// the Studio time limit and, from 10,000 rows on, where its rounded null
// percentage no longer names the count, one count of every column's values
// (of a base table, of those its statistics do not show without a null).
// Blocking (DuckDB): run on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/studio/deadline.hpp"
#include "engine/studio/error.hpp"
#include "engine/studio/page.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::studio {

struct TableSummary {
  std::string schema;
  std::string name;
  std::string kind;                   // "view" or "table"
  std::optional<std::uint64_t> rows;  // none for a view
};

struct TableDetail {
  TableSummary summary;
  std::vector<StudioColumn> columns;  // in ordinal order, types as the information schema writes them
};

struct ColumnProfile {
  std::string name;
  std::string type;
  double fill_percent = 100;
  std::uint64_t nulls = 0;
  std::uint64_t distinct = 0;         // approximate
  std::optional<std::string> sample;  // the least value, as text
};

// "No such table."
inline constexpr std::string_view kNoSuchTable = "No such table.";

// Whether Studio shows the schema: exactly raw or models.
bool shown_schema(std::string_view schema);

std::expected<std::vector<TableSummary>, StudioError> catalog(duck::Connection& conn);
std::expected<TableDetail, StudioError> table_detail(duck::Connection& conn, std::string_view schema,
                                                     std::string_view table);
std::expected<std::vector<ColumnProfile>, StudioError> profile(duck::Connection& conn, std::string_view schema,
                                                               std::string_view table,
                                                               std::chrono::milliseconds time_limit = kTimeLimit);

}  // namespace tarvo_engine::studio
