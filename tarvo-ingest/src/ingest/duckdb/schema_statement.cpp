#include "ingest/duckdb/schema_statement.hpp"

#include <fmt/format.h>

#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/schema/quote.hpp"

namespace tarvo_ingest::duckdb {

std::string create_schema_sql(const Place& place) {
  using schema::quote;
  if (!place.named) return fmt::format("CREATE SCHEMA IF NOT EXISTS {};", quote("raw"));
  return fmt::format("CREATE SCHEMA IF NOT EXISTS {}.{};", quote(place.named->database), quote(place.named->schema));
}

std::string Place::raw(std::string_view table) const {
  if (!named) return qualified("raw", table);
  return fmt::format("{}.{}", schema::quote(named->database), qualified(named->schema, table));
}

std::string Place::archive(std::string_view table) const {
  if (!named) return qualified("archive", table);
  return fmt::format("{}.{}", schema::quote(named->database), qualified("archive", table));
}

}  // namespace tarvo_ingest::duckdb
