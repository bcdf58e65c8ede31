// query/compile/compiled.hpp: what a query compiles from and to: the
// preparation context a caller fills, and the compiled query (SQL, result
// columns, measure resolutions, tables read) that every prepared query
// carries and that the compile answer shows.
//
//   compile::QueryContext context{.result_row_limit = 1000, .timezone = "Europe/Berlin", .catalog = snapshot};
//   decode::JsonWriter w;
//   w.begin_object().member("ok", true);
//   compile::write_compiled_members(w, compiled);   // "resultRowLimit", "sql", …, "tables"
//   w.end_object();
//
// Plain data. The tables read are also what the caller's read guard checks
// before the query runs.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/catalog/aggregate.hpp"
#include "query/catalog/catalog.hpp"
#include "query/result/result.hpp"

namespace decode {
class JsonWriter;
}

namespace tarvo_query::compile {

struct QueryContext {
  std::optional<std::uint64_t> result_row_limit;
  std::string timezone;  // an IANA zone name
  catalog::CatalogSnapshot catalog;
  std::map<std::string, catalog::TableRef> table_overrides;  // "events", "ads", report ids
  catalog::RegisteredReports aggregate_reports;
  std::chrono::sys_seconds now;
  bool all_breakdown_values = false;
};

struct CompiledQuery {
  std::optional<std::uint64_t> result_row_limit;
  std::optional<std::uint64_t> breakdown_value_limit;  // never set by preparation
  std::string sql;
  std::vector<result::QueryResultColumn> columns;
  std::vector<result::ResolutionEntry> resolution;  // native compilation only
  std::vector<catalog::TableRef> tables;
  friend bool operator==(const CompiledQuery&, const CompiledQuery&) = default;
};

// The members "resultRowLimit" and "breakdownValueLimit" (each left out
// when absent), "sql", "columns", "resolution" and "tables" (objects with
// "schema" and "table"), into an object the caller has opened (an answer
// may put its own members first).
void write_compiled_members(decode::JsonWriter& w, const CompiledQuery& compiled);
// The same members as one JSON object.
std::string write_json(const CompiledQuery& compiled);

}  // namespace tarvo_query::compile
