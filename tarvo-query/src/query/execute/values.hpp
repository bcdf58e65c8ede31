// query/execute/values.hpp: the one conversion of a DuckDB result cell into a
// JSON value, and of DuckDB's failures into the query error.
//
//   auto stream = statement.stream();
//   while (*stream->next())
//     for (std::size_t r = 0; r < stream->rows(); ++r)
//       row.append(name, execute::result_value(stream->column(c), r));
//
// Numbers stay numbers (a HUGEINT past 64 bits becomes its digits, a DECIMAL
// is read from its exact text, NaN and the infinities are null), dates are
// "YYYY-MM-DD", timestamps RFC 3339 UTC texts ending in "Z", texts and blobs
// UTF-8 with U+FFFD for each invalid sequence, and any other type a
// diagnostic text that names the type and shows its raw parts. It never
// fails. Pure functions, safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "duck/duck.hpp"
#include "errs/error.hpp"
#include "query/error/query_error.hpp"
#include "query/result/value.hpp"

namespace tarvo_query::execute {

result::Value result_value(const duck::Vector& column, std::size_t row);

// A timestamp count in its unit (1 per second, 1,000, 1,000,000 or
// 1,000,000,000) as "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z", split by
// floor so a negative count lands on the earlier second; outside the years
// 0000 to 9999 the count itself as digits.
std::string timestamp_text(std::int64_t count, std::int64_t per_second);
// Days since 1970-01-01 as "YYYY-MM-DD"; outside the years 0000 to 9999 the
// day count as digits.
std::string date_text(std::int32_t days);

// A DuckDB failure by its text: an interrupt is Timeout, memory exhaustion
// OutOfMemory, anything else Execution with DuckDB's text.
error::QueryError classified(const errs::Error& failure);
// A DuckDB failure as Execution with its text, unclassified.
error::QueryError execution_failure(const errs::Error& failure);

}  // namespace tarvo_query::execute
