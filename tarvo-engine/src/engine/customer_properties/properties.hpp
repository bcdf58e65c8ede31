// engine/customer_properties/properties.hpp: the typed source properties of
// the Customers table, found in the merged JSON `properties` of the customer
// list, with the sources whose records carry each key.
//
//   auto reader = state.workspace().reader();
//   auto props = discover_source_properties(*reader);   // by name; empty without a customer list
//
// Reads at most 50000 customers and 50000 source records; the type of a key
// is decided from that sample alone.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::customer_properties {

struct SourceProperty {
  std::string key;          // as written in the customers' properties
  std::string name;         // its Customers column
  std::string duckdb_type;  // BIGINT, DOUBLE, BOOLEAN, DATE, TIMESTAMP or VARCHAR
  std::string display_type;
  std::vector<std::string> sources;      // sorted, without repeats
  std::optional<std::string> last_seen;  // "%Y-%m-%dT%H:%M:%SZ"

  bool operator==(const SourceProperty&) const = default;
};

// What was seen of one key's scalar values.
struct SeenTypes {
  std::vector<std::string> json_types;  // the value types as json_each names them
  std::int64_t texts = 0;               // non-empty texts
  std::int64_t dates = 0;               // texts that are a date
  std::int64_t timestamps = 0;          // texts that begin with a timestamp
};

// The DuckDB type and display type a key's values are cast to.
std::pair<std::string, std::string> property_type(const SeenTypes& seen);

// The properties in ascending order of name; of two keys that give the same
// name the one spelt exactly as the name wins, else the first.
std::expected<std::vector<SourceProperty>, errs::Error> discover_source_properties(duck::Connection& conn);

}  // namespace tarvo_engine::customer_properties
