#include "ingest/duckdb/load_sql.hpp"

#include <fmt/format.h>

#include "decode/json_writer.hpp"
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

namespace {

bool holds_timestamp(const schema::ColumnType& type) {
  if (type.kind == Kind::Timestamp) return true;
  for (const auto& f : type.fields) {
    if (holds_timestamp(f.kind)) return true;
  }
  return false;
}

// The column's from_json structure with TIMESTAMPTZ wherever it has a
// TIMESTAMP, so that a time with an offset is read as its instant.
std::string structure_with_offsets(const Column& column) {
  std::string out;
  if (column.kind.kind == Kind::Record) {
    out += '{';
    for (std::size_t i = 0; i < column.kind.fields.size(); ++i) {
      if (i) out += ", ";
      decode::append_json_string(out, column.kind.fields[i].name);
      out += ": ";
      out += structure_with_offsets(column.kind.fields[i]);
    }
    out += '}';
  } else {
    decode::append_json_string(out, column.kind.kind == Kind::Timestamp ? "TIMESTAMPTZ" : column.kind.duckdb_as(false));
  }
  return column.repeated ? fmt::format("[{}]", out) : out;
}

}  // namespace

std::string load_expression(const Column& column) {
  const std::string q = schema::quote(column.name);
  if (column.repeated || column.kind.kind == Kind::Record) {
    if (holds_timestamp(column.kind)) {
      // from_json reads a TIMESTAMP field by dropping its offset
      // ("…22:13:20+02:00" as 22:13:20); read as TIMESTAMPTZ, the instant
      // is kept and then written as a UTC TIMESTAMP.
      return fmt::format("TRY_CAST(TRY(from_json(TRY_CAST({} AS JSON), {})) AS {})", q,
                         literal(structure_with_offsets(column)), column.duckdb_as(false));
    }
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
