// query/compile/result_options.hpp: a document's `resultOptions` over a
// compiled result: filters on measure values, a rank, the sort and the row
// limit.
//
//   auto wrapped = compile::apply_result_options(statement, *spec.result_options, context.result_row_limit);
//   // CTEs … ordered_query_result; "SELECT *, RANK() … FROM ordered_query_result WHERE … ORDER BY … LIMIT …"
//
// Options name measures and breakdowns by id; which column they mean is
// read from the result columns, never from the SQL. Column keys written into
// the SQL must be plain identifiers. Errors are InvalidQuery values and
// leave the statement as it was.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>

#include "query/compile/statement.hpp"
#include "query/error/query_error.hpp"
#include "query/spec/query_spec.hpp"

namespace tarvo_query::compile {

std::expected<Statement, error::QueryError> apply_result_options(const Statement& statement,
                                                                 const spec::QueryResultOptions& options,
                                                                 std::optional<std::uint64_t> row_limit);

// The LIMIT of a result: the option's limit, the row limit plus one (so
// the caller sees the result was cut), or the smaller of the two.
std::optional<std::uint64_t> result_limit(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> row_limit);

}  // namespace tarvo_query::compile
