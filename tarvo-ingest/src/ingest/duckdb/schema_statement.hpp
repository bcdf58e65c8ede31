// ingest/duckdb/schema_statement.hpp: where a load's raw and archive tables live,
// and the statement that makes sure a place's schema exists before tables
// are created in it.
//
//   Place{}.raw("shopify_3f2a9c1b4d5e_orders");      // "raw"."shopify_3f2a9c1b4d5e_orders"
//   Place{}.archive("shopify_3f2a9c1b4d5e_orders");  // "archive"."shopify_3f2a9c1b4d5e_orders"
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarvo_ingest::duckdb {

// Where a connector's raw tables live: the connection's current database,
// schema "raw" (no `named`), or a named database and schema.
struct Place {
  struct Named {
    std::string database;
    std::string schema;
  };
  std::optional<Named> named;

  // The quoted name of the raw table `table`: "raw"."t" in the local
  // warehouse, "db"."schema"."t" in a named place.
  std::string raw(std::string_view table) const;
  // The quoted name of the archive of raw table `table`: "archive"."t" in
  // the local warehouse, "db"."archive"."t" in a named place.
  std::string archive(std::string_view table) const;
};

// CREATE SCHEMA IF NOT EXISTS "raw"; for the default place, and
// CREATE SCHEMA IF NOT EXISTS "db"."schema"; for a named one, every name
// quoted as an identifier. Ends in its semicolon so that further statements
// can follow in the same batch. Never fails and touches no warehouse.
std::string create_schema_sql(const Place& place);

}  // namespace tarvo_ingest::duckdb
