// ingest/duckdb/table_growth.hpp: raw tables follow their schema in the safe
// direction only: a missing table is created, missing columns are added and
// a STRUCT column gains the fields the schema added to it. A column whose
// type would change is never altered; the load stops with a sentence that
// says so.
//
//   if (auto r = ensure_table(conn, "shop_abc_orders", schema); !r) return warehouse_error(r.error());
//
// Runs on the blocking pool under the connection's lock, like every
// warehouse step of a load; its shape table is a temporary table of that
// connection.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"
#include "ingest/duckdb/schema_statement.hpp"
#include "ingest/schema/table_schema.hpp"

namespace duck {
class Connection;
}

namespace tarvo_ingest::duckdb {

struct ChangedColumn {
  std::string name;         // as the table has it
  std::string stored_type;  // as DuckDB reports it
  std::string wanted_type;

  friend bool operator==(const ChangedColumn&, const ChangedColumn&) = default;
};

struct FieldToAdd {
  std::vector<std::string> path;  // the column, then the nested field names, the new field last
  std::string type;               // its DuckDB type text

  friend bool operator==(const FieldToAdd&, const FieldToAdd&) = default;
};

struct ColumnChanges {
  std::vector<schema::Column> to_add;  // in schema order
  std::vector<ChangedColumn> changed;  // in schema order
  std::vector<FieldToAdd> fields_to_add;
};

// What differs between the raw table `table` of `place` and the schema;
// changes nothing but a temporary shape table. Columns match ignoring ASCII
// case.
std::expected<ColumnChanges, errs::Error> column_changes_in(duck::Connection& connection, const Place& place,
                                                            std::string_view table, const schema::TableSchema& schema);

// Creates or grows the raw table. A changed column fails with "table {} has
// column {} as {}, but the connector now loads it as {}; columns keep their
// type, so this stream cannot load until the table is changed by hand" and
// adds nothing; a failed addition keeps the additions before it.
std::expected<void, errs::Error> ensure_table_in(duck::Connection& connection, const Place& place,
                                                 std::string_view table, const schema::TableSchema& schema);
// The same in the local warehouse.
std::expected<void, errs::Error> ensure_table(duck::Connection& connection, std::string_view table,
                                              const schema::TableSchema& schema);

// Whether `schema_name`.`table` is a table of the place's database (of any
// database attached, for the local warehouse).
std::expected<bool, errs::Error> table_exists_in(duck::Connection& connection, const Place& place,
                                                 std::string_view schema_name, std::string_view table);

}  // namespace tarvo_ingest::duckdb
