/*
 * Reads a BigQuery field list into typed columns and writes those columns out as DuckDB texts.
 * read_table_schema decodes the JSON into plain Field entries, and to_column then checks each one
 * and recurses into records, so a caller gets either the whole table or an error. The writers walk
 * the same tree: a table's text is joined from column texts, and a column's text is its type's
 * text plus a mark for repeated. Names are quoted for SQL and escaped as JSON strings for the
 * from_json structure.
 */
#include "ingest/schema/table_schema.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "decode/decoder.hpp"
#include "decode/json_writer.hpp"
#include "ingest/schema/quote.hpp"

namespace tarvo_ingest::schema {

namespace {

// One entry of the schema JSON as written. Keys other than these four
// (description, policy tags, ...) are skipped.
struct Field {
  std::string name;
  std::string type;
  std::optional<std::string> mode;
  std::vector<Field> fields;
};

const decode::Struct<Field>& decode_shape(decode::Tag<Field>) {
  // mode and fields are defaulted rather than optional so that the array
  // form may leave them off its end.
  static const auto shape = decode::Struct<Field>("Field")
                                .required("name", &Field::name)
                                .required("type", &Field::type)
                                .defaulted("mode", &Field::mode)
                                .defaulted("fields", &Field::fields);
  return shape;
}

// One accepted type text and its kind. Several texts may share a kind, so INT64 and INTEGER give
// equal columns and the spelling as written is not kept.
struct Spelling {
  std::string_view text;
  ColumnType::Kind kind;
};

// Exact, upper-case spellings only: a lower-case or padded type is refused
// rather than guessed at.
constexpr std::array<Spelling, 15> kSpellings{{
    {"STRING", ColumnType::Kind::String},
    {"INTEGER", ColumnType::Kind::Integer},
    {"INT64", ColumnType::Kind::Integer},
    {"FLOAT", ColumnType::Kind::Float},
    {"FLOAT64", ColumnType::Kind::Float},
    {"NUMERIC", ColumnType::Kind::Numeric},
    {"BIGNUMERIC", ColumnType::Kind::Numeric},
    {"BOOLEAN", ColumnType::Kind::Boolean},
    {"BOOL", ColumnType::Kind::Boolean},
    {"TIMESTAMP", ColumnType::Kind::Timestamp},
    {"DATETIME", ColumnType::Kind::Timestamp},
    {"DATE", ColumnType::Kind::Date},
    {"JSON", ColumnType::Kind::Json},
    {"RECORD", ColumnType::Kind::Record},
    {"STRUCT", ColumnType::Kind::Record},
}};

// Each level of the recursion wraps the error in its own column name, so a bad type X in the field
// city of the record address reads "column address: column city: unsupported column type X".
std::expected<Column, errs::Error> to_column(const Field& f) {
  auto fail = [&](errs::Error e) { return std::unexpected(std::move(e).context(fmt::format("column {}", f.name))); };
  const Spelling* spelling = nullptr;
  for (const auto& s : kSpellings) {
    if (s.text == f.type) {
      spelling = &s;
      break;
    }
  }
  if (!spelling) return fail(errs::Error(fmt::format("unsupported column type {}", f.type)));
  // Only the exact text REPEATED counts; a missing mode, REQUIRED and NULLABLE all give a plain
  // column, so whether nulls are allowed is not recorded.
  Column col{.name = f.name, .kind = {.kind = spelling->kind, .fields = {}}, .repeated = f.mode == "REPEATED"};
  // Fields written under any other type are dropped here, which keeps the child list empty for
  // kinds that have no children.
  if (spelling->kind == ColumnType::Kind::Record) {
    // Refused here so that duckdb_as need not write a STRUCT without members.
    if (f.fields.empty()) return fail(errs::Error("a RECORD needs fields"));
    col.kind.fields.reserve(f.fields.size());
    for (const auto& child : f.fields) {
      auto c = to_column(child);
      if (!c) return fail(std::move(c.error()));
      col.kind.fields.push_back(std::move(*c));
    }
  }
  return col;
}

}  // namespace

// Defined here because comparing the fields needs Column complete, which it is not yet where
// ColumnType is declared. The two comparisons call each other down the tree, so child order
// matters.
bool operator==(const ColumnType& a, const ColumnType& b) { return a.kind == b.kind && a.fields == b.fields; }

std::string_view type_name(ColumnType::Kind kind) {
  switch (kind) {
    case ColumnType::Kind::String:
      return "String";
    case ColumnType::Kind::Integer:
      return "Integer";
    case ColumnType::Kind::Float:
      return "Float";
    case ColumnType::Kind::Numeric:
      return "Numeric";
    case ColumnType::Kind::Boolean:
      return "Boolean";
    case ColumnType::Kind::Timestamp:
      return "Timestamp";
    case ColumnType::Kind::Date:
      return "Date";
    case ColumnType::Kind::Json:
      return "Json";
    case ColumnType::Kind::Record:
      return "Record";
  }
  return "";
}

std::string ColumnType::duckdb_as(bool json_as_text) const {
  switch (kind) {
    case Kind::String:
      return "VARCHAR";
    case Kind::Integer:
      return "BIGINT";
    case Kind::Float:
      return "DOUBLE";
    case Kind::Numeric:
      // NUMERIC and BIGNUMERIC both end here: 38 digits in all, 9 of them after the point, which
      // leaves 29 before it.
      return "DECIMAL(38, 9)";
    case Kind::Boolean:
      return "BOOLEAN";
    case Kind::Timestamp:
      return "TIMESTAMP";
    case Kind::Date:
      return "DATE";
    case Kind::Json:
      return json_as_text ? "VARCHAR" : "JSON";
    case Kind::Record: {
      std::string out = "STRUCT(";
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        // Asks the child column, not its type, for the text, so a repeated child keeps its
        // brackets: STRUCT("id" BIGINT, "tags" VARCHAR[]).
        out += fmt::format("{} {}", quote(fields[i].name), fields[i].duckdb_as(json_as_text));
      }
      out += ')';
      return out;
    }
  }
  return "";
}

std::string Column::duckdb_as(bool json_as_text) const {
  auto text = kind.duckdb_as(json_as_text);
  return repeated ? fmt::format("{}[]", text) : text;
}

std::string Column::json_structure() const {
  std::string out;
  if (kind.kind == ColumnType::Kind::Record) {
    out += '{';
    for (std::size_t i = 0; i < kind.fields.size(); ++i) {
      if (i) out += ", ";
      decode::append_json_string(out, kind.fields[i].name);
      out += ": ";
      out += kind.fields[i].json_structure();
    }
    out += '}';
  } else {
    // Takes the type's text without the column's "[]", since the last line marks repetition with a
    // JSON array instead: a repeated INT64 gives ["BIGINT"], a repeated record with one such plain
    // field id gives [{"id": "BIGINT"}].
    decode::append_json_string(out, kind.duckdb_as(false));
  }
  return repeated ? fmt::format("[{}]", out) : out;
}

std::string TableSchema::columns_sql_as(bool json_as_text) const {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{} {}", quote(columns[i].name), columns[i].duckdb_as(json_as_text));
  }
  return out;
}

std::string TableSchema::empty_sql() const {
  std::string items;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) items += ", ";
    // The cast gives each null its column's type; WHERE false then removes the single row that the
    // SELECT would yield.
    items += fmt::format("CAST(NULL AS {}) AS {}", columns[i].duckdb(), quote(columns[i].name));
  }
  return fmt::format("(SELECT {} WHERE false)", items);
}

std::optional<std::string> TableSchema::load_time_column() const {
  for (std::string_view name : {"extracted_at", "insert_time"}) {
    const Column* c = column(name);
    // A column with the right name but another type does not end the search: with a STRING
    // extracted_at and a TIMESTAMP insert_time the answer is insert_time.
    if (c && c->kind.kind == ColumnType::Kind::Timestamp && !c->repeated) return std::string(name);
  }
  return std::nullopt;
}

// The pointer leads into the columns vector, so it holds only as long as that vector is neither
// changed nor destroyed.
const Column* TableSchema::column(std::string_view name) const {
  for (const auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::expected<TableSchema, errs::Error> read_table_schema(std::string_view text) {
  auto fields = decode::from_json<std::vector<Field>>(text);
  if (!fields) return std::unexpected(errs::Error(fields.error().located_message()).context("reading a schema file"));
  TableSchema out;
  out.columns.reserve(fields->size());
  for (const auto& f : *fields) {
    auto c = to_column(f);
    if (!c) return std::unexpected(std::move(c.error()));
    out.columns.push_back(std::move(*c));
  }
  return out;
}

}  // namespace tarvo_ingest::schema
