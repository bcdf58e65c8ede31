// query/compile/compiled.hpp: what a query compiles from and to: the
// preparation context a caller fills, and the compiled query (SQL, result
// columns, measure resolutions, tables read) that every prepared query
// carries and that the compile answer shows.
//
//   compile::QueryContext context{.result_row_limit = 1000, .timezone = "Europe/Berlin", .catalog = snapshot};
//   decode::JsonWriter w;
//   w.begin_object().member("ok", true);
//   compile::write_compiled_members(w, compiled);   // "sql", "resultRowLimit", …, "resolution"
//   w.end_object();
//
// Plain data. The tables read are for the caller's read guard and are not
// part of the JSON form.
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

// The members "sql", "resultRowLimit" and "breakdownValueLimit" (each left
// out when absent), "columns" and "resolution" (written even when empty),
// into an object the caller has opened (the compile answer puts its own
// members first).
void write_compiled_members(decode::JsonWriter& w, const CompiledQuery& compiled);
// The same members as one JSON object.
std::string write_json(const CompiledQuery& compiled);

}  // namespace tarvo_query::compile
