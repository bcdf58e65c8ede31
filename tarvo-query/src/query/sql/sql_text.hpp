// query/sql/sql_text.hpp: the small SQL text builders every query writer uses.
//
//   auto column = sql::quote_ident("event_time", "time column");   // "\"event_time\"", or InvalidQuery
//   auto name = sql::sql_string("O'Brien");                        // "'O''Brien'"
//   auto plan = sql::json_extract_string_sql("\"e\".\"properties\"", "plan");
//
// Names are validated, never repaired: only ASCII letters, digits and
// underscores, not starting with a digit, are quoted. Values and JSON keys
// are written through libs/sqltext, so no text can change what a statement
// does; a text holding a NUL byte is refused, since DuckDB would read it cut
// short. Pure functions of their arguments; errors are QueryError values of
// kind InvalidQuery.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "query/error/query_error.hpp"

namespace tarvo_query::sql {

bool is_valid_identifier(std::string_view text);

// The name in double quotes, or "Invalid {kind} identifier: \"{name}\"".
std::expected<std::string, error::QueryError> quote_ident(std::string_view name, std::string_view kind);

// "schema"."table"; the schema is checked first, and only the first failure
// is reported (kinds "schema" and "table").
std::expected<std::string, error::QueryError> quote_table(std::string_view schema, std::string_view table);

// The SQL string literal of the text ('…' with ' doubled), or "A query text
// holds a NUL byte, which SQL text cannot carry."
std::expected<std::string, error::QueryError> sql_string(std::string_view text);

// Division that gives NULL for a NULL or zero denominator, always a DOUBLE.
std::string safe_divide(std::string_view numerator, std::string_view denominator);

// json_extract_string(expr, path) of one member: the path is $.key for an
// identifier key and $."key" (backslashes doubled, then quotes escaped)
// otherwise. `expr` is SQL the caller built and goes in unchanged. An empty
// key names no member and is refused.
std::expected<std::string, error::QueryError> json_extract_string_sql(std::string_view expr, std::string_view key);

// "{name}_{number}": the name of a generated column.
std::string machine_key(std::string_view name, std::uint64_t number);

}  // namespace tarvo_query::sql
