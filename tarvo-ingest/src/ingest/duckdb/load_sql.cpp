#include "ingest/duckdb/load_sql.hpp"

#include <fmt/format.h>

#include "ingest/schema/quote.hpp"

namespace tarvo_ingest::duckdb {

using schema::Column;
using Kind = schema::ColumnType::Kind;

std::string literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string stage_name(std::string_view table) { return fmt::format("_stage_{}", table); }

std::string stage_ref(std::string_view table) { return "temp.main." + schema::quote(stage_name(table)); }

std::string load_expression(const Column& column) {
  const std::string q = schema::quote(column.name);
  if (column.repeated || column.kind.kind == Kind::Record) {
    return fmt::format("TRY(from_json(TRY_CAST({} AS JSON), {}))", q, literal(column.json_structure()));
  }
  switch (column.kind.kind) {
    case Kind::Timestamp:
      return fmt::format("TRY_CAST(TRY_CAST({} AS TIMESTAMPTZ) AS TIMESTAMP)", q);
    case Kind::Integer:
      // TRY_CAST to BIGINT rounds 7.5 to 8 without a word; a text with a
      // fraction is refused instead, while 7.0 and 1e3 still are integers.
      // Only a text with a point or an exponent can hold a fraction, and the
      // wide decimal cast that finds it costs about 80 times the plain one,
      // so plain digits skip it.
      return fmt::format(
          "CASE WHEN contains({0}, '.') OR contains({0}, 'e') OR contains({0}, 'E') THEN CASE WHEN TRY_CAST({0} AS "
          "DECIMAL(38, 18)) % 1 <> 0 THEN NULL ELSE TRY_CAST({0} AS BIGINT) END ELSE TRY_CAST({0} AS BIGINT) END",
          q);
    case Kind::Numeric:
      // The same value as the wide cast alone: the narrow one (about 80 times
      // cheaper) gives NULL only where the value needs the wide one.
      return fmt::format("COALESCE(TRY_CAST({0} AS DECIMAL(18, 9)), TRY_CAST({0} AS DECIMAL(38, 9)))", q);
    default:
      return fmt::format("TRY_CAST({} AS {})", q, column.kind.duckdb_as(false));
  }
}

std::vector<std::string> load_expressions(std::span<const Column> columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(fmt::format("{} AS {}", load_expression(c), schema::quote(c.name)));
  return out;
}

std::string misfit_check(const Column& column) {
  return fmt::format("CASE WHEN {} IS NOT NULL AND {} IS NULL THEN {} END", schema::quote(column.name),
                     load_expression(column), literal(column.name));
}

std::vector<std::string> cast_expressions(std::span<const Column> columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (c.kind.kind == Kind::String && !c.repeated) continue;
    out.push_back(misfit_check(c));
  }
  return out;
}

}  // namespace tarvo_ingest::duckdb
