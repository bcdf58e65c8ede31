#include "ingest/duckdb/schema_statement.hpp"

#include <fmt/format.h>

#include "ingest/schema/quote.hpp"

namespace tarvo_ingest::duckdb {

std::string create_schema_sql(const Place& place) {
  using schema::quote;
  if (!place.named) return fmt::format("CREATE SCHEMA IF NOT EXISTS {};", quote("raw"));
  return fmt::format("CREATE SCHEMA IF NOT EXISTS {}.{};", quote(place.named->database), quote(place.named->schema));
}

}  // namespace tarvo_ingest::duckdb
