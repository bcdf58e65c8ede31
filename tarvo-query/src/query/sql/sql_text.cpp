#include "query/sql/sql_text.hpp"

#include <fmt/format.h>

#include "sqltext/quote.hpp"

namespace tarvo_query::sql {
namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

bool is_valid_identifier(std::string_view text) {
  if (text.empty() || !letter(text[0])) return false;
  for (char c : text.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::expected<std::string, error::QueryError> quote_ident(std::string_view name, std::string_view kind) {
  if (!is_valid_identifier(name))
    return std::unexpected(error::QueryError::invalid_query(fmt::format("Invalid {} identifier: \"{}\"", kind, name)));
  return sqltext::identifier(name);
}

std::expected<std::string, error::QueryError> quote_table(std::string_view schema, std::string_view table) {
  auto s = quote_ident(schema, "schema");
  if (!s) return s;
  auto t = quote_ident(table, "table");
  if (!t) return t;
  return fmt::format("{}.{}", *s, *t);
}

std::expected<std::string, error::QueryError> sql_string(std::string_view text) {
  auto quoted = sqltext::checked_literal(text, "A query text");
  if (!quoted) return std::unexpected(error::QueryError::invalid_query(std::move(quoted.error())));
  return std::move(*quoted);
}

std::string safe_divide(std::string_view numerator, std::string_view denominator) {
  return fmt::format(
      "CASE WHEN ({1}) IS NULL OR ({1}) = 0 THEN NULL ELSE CAST(({0}) AS DOUBLE) / CAST(({1}) AS DOUBLE) END",
      numerator, denominator);
}

std::expected<std::string, error::QueryError> json_extract_string_sql(std::string_view expr, std::string_view key) {
  // DuckDB refuses the path of an empty member name; say so in a sentence.
  if (key.empty()) return std::unexpected(error::QueryError::invalid_query("A JSON property name cannot be empty."));
  std::string path = is_valid_identifier(key) ? fmt::format("$.{}", key) : sqltext::json_key_path(key);
  auto literal = sql_string(path);
  if (!literal) return literal;
  return fmt::format("json_extract_string({}, {})", expr, *literal);
}

std::string machine_key(std::string_view name, std::uint64_t number) { return fmt::format("{}_{}", name, number); }

}  // namespace tarvo_query::sql
