// sqltext/quote.hpp: the one way names and values are written into SQL text.
//
//   sqltext::literal("O'Brien");              // 'O''Brien'
//   sqltext::identifier("utm \"source\"");    // "utm ""source"""
//   sqltext::qualified("gold", "events");     // "gold"."events"
//   sqltext::literal(sqltext::json_member_path(R"(a"b\)"));  // '$."a\"b\\"'
//
// Every writer of SQL from user, catalog or provider text goes through these,
// so that no text can change what a statement does. DuckDB's C API ends a
// text at its first NUL byte, so a text holding one would reach the database
// cut short: callers refuse such text (`has_nul`, `checked_literal`) before
// quoting it. Pure functions, safe from any thread.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace sqltext {

// True when the text holds a NUL byte, which SQL text cannot carry.
bool has_nul(std::string_view text);

// The text as an SQL string literal: single quotes around it, every single
// quote inside doubled. Nothing else is escaped (backslashes, percent signs
// and line breaks pass unchanged, as DuckDB reads them).
std::string literal(std::string_view text);

// The name as a quoted SQL identifier: double quotes around it, every double
// quote inside doubled.
std::string identifier(std::string_view name);

// "schema"."table", both quoted.
std::string qualified(std::string_view schema, std::string_view table);

// The JSON path that names one member of an object: $."key", with every
// backslash of the key doubled first and then every double quote written \",
// which is how DuckDB's JSON path reader unescapes a quoted member name. The
// result is path text, not SQL: put it in a statement with `literal`. DuckDB
// refuses the path of an empty key ("JSON path error"): callers that take
// keys from users refuse empty ones first.
std::string json_member_path(std::string_view key);

// The path that reads the member `key` of an object: `json_member_path`, but
// for the key * alone, which DuckDB reads as its wildcard even between quotes
// ($."*" gives every member's value), the JSON pointer /* that names that one
// key. Path text, not SQL, as above.
std::string json_key_path(std::string_view key);

// `literal`, or the sentence "{what} holds a NUL byte, which SQL text cannot
// carry." for a text with a NUL byte.
std::expected<std::string, std::string> checked_literal(std::string_view text, std::string_view what);

}  // namespace sqltext
