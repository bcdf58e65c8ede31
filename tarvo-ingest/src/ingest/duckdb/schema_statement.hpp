// ingest/duckdb/schema_statement.hpp: the statement that makes sure a warehouse
// place's schema exists before tables are created in it.
#pragma once
#include <optional>
#include <string>

namespace tarvo_ingest::duckdb {

// Where a connector's raw tables live: the connection's current database,
// schema "raw" (no `named`), or a named database and schema.
struct Place {
  struct Named {
    std::string database;
    std::string schema;
  };
  std::optional<Named> named;
};

// CREATE SCHEMA IF NOT EXISTS "raw"; for the default place, and
// CREATE SCHEMA IF NOT EXISTS "db"."schema"; for a named one, every name
// quoted as an identifier. Ends in its semicolon so that further statements
// can follow in the same batch. Never fails and touches no warehouse.
std::string create_schema_sql(const Place& place);

}  // namespace tarvo_ingest::duckdb
