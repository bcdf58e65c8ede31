// query/execute/compiled.hpp: running a compiled query, one SQL text that
// yields the final rows.
//
//   auto run = execute::execute_compiled(reader, {.sql = compiled.sql, .columns = compiled.columns,
//                                                  .resolution = compiled.resolution,
//                                                  .result_row_limit = compiled.result_row_limit},
//                                        options);
//
// The text takes no parameters (a placeholder fails with DuckDB's count
// error). Rows are converted with `result_value` as DuckDB's chunks stream
// in, each an ordered map in the statement's column order; a name repeated
// among the columns keeps its first place and its last value. The caller's
// row limit comes first, then the compiled query's own; rows past it are not
// read. Every DuckDB failure is classified (an interrupt by the caller's
// watchdog is Timeout) and nothing partial is returned. Runs on the caller's
// thread and uses the connection for the one statement.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "duck/duck.hpp"
#include "query/error/query_error.hpp"
#include "query/execute/options.hpp"
#include "query/result/result.hpp"

namespace tarvo_query::execute {

// What a compiled query hands over to be run.
struct CompiledStatement {
  std::string_view sql;
  std::span<const result::QueryResultColumn> columns;
  std::span<const result::ResolutionEntry> resolution;
  std::optional<std::uint64_t> result_row_limit;
};

std::expected<result::QueryRunResult, error::QueryError> execute_compiled(duck::Connection& connection,
                                                                          const CompiledStatement& compiled,
                                                                          const ExecuteOptions& options);

}  // namespace tarvo_query::execute
