// ingest/schema/table_schema.hpp: the typed columns of a warehouse table and the
// DuckDB texts made from them.
//
//   auto table = tarvo_ingest::schema::read_table_schema(R"([{"name": "id", "type": "INT64"}])");
//   table->columns_sql_as(false);   // "id" BIGINT
//   table->empty_sql();             // (SELECT CAST(NULL AS BIGINT) AS "id" WHERE false)
//
// A schema text is the BigQuery field-list JSON form. Values here are plain
// data: copy them freely, share them read-only between threads.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"

namespace tarvo_ingest::schema {

struct Column;

struct ColumnType {
  // In declaration order; the names are also how messages write a type.
  enum class Kind : std::uint8_t { String, Integer, Float, Numeric, Boolean, Timestamp, Date, Json, Record };

  Kind kind = Kind::String;
  // The child columns of a Record, in schema order; empty for every other kind.
  std::vector<Column> fields;

  // "VARCHAR", "BIGINT", "DOUBLE", "DECIMAL(38, 9)", "BOOLEAN", "TIMESTAMP",
  // "DATE", "JSON" (or "VARCHAR" when JSON is asked for as text) and
  // STRUCT("child" type, ...) for a Record, the flag reaching every depth.
  std::string duckdb_as(bool json_as_text) const;

  friend bool operator==(const ColumnType&, const ColumnType&);
};

// "String", "Integer", ... "Record".
std::string_view type_name(ColumnType::Kind kind);

struct Column {
  std::string name;  // as written, neither checked for shape nor uniqueness
  ColumnType kind;
  bool repeated = false;

  // The type's text, followed by "[]" when repeated.
  std::string duckdb_as(bool json_as_text) const;
  std::string duckdb() const { return duckdb_as(false); }
  // The structure argument of DuckDB's from_json for this column: "BIGINT"
  // as a JSON string, {"child": ...} for a record, [...] when repeated.
  std::string json_structure() const;

  friend bool operator==(const Column&, const Column&) = default;
};

struct TableSchema {
  std::vector<Column> columns;  // in schema order

  // "name" type, ... for a table definition.
  std::string columns_sql_as(bool json_as_text) const;
  // A relation with these columns and no rows.
  std::string empty_sql() const;
  // "extracted_at", else "insert_time", when that column is a plain (not
  // repeated) timestamp; otherwise none.
  std::optional<std::string> load_time_column() const;
  // The first column with exactly this name (case-sensitive), or nullptr.
  const Column* column(std::string_view name) const;
};

// Reads a schema text into columns. A text that is not a JSON array of field
// objects fails with "reading a schema file" over the JSON reader's message;
// an unusable column with "column {}" (one per enclosing column) over
// "unsupported column type {}" or "a RECORD needs fields".
std::expected<TableSchema, errs::Error> read_table_schema(std::string_view text);

}  // namespace tarvo_ingest::schema
