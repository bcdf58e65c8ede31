// engine/customer_properties/columns.hpp: the vocabulary the Customers table
// shares: its 21 built-in columns, the names that never become a customer
// property, the one naming rule of Customers columns, the display type of a
// DuckDB type, and three read-only look-ups in the warehouse.
//
//   normalize_column("Loyalty Tier");            // "loyalty_tier"
//   display_type_of_duckdb("DECIMAL(18,3)");     // "number"
//   auto cols = describe_relation(*reader, "identity", "customer_list");
//
// The look-ups take a reader the caller opened and keeps; they read no rows
// of a relation. Everything else is pure.
#pragma once
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::customer_properties {

struct CustomerColumn {
  std::string_view name;
  std::string_view kind;          // "identifier" or "trait"
  std::string_view display_type;  // one of the display types
};

// The built-in Customers columns, in the order the catalogue lists them.
inline constexpr std::array<CustomerColumn, 21> CUSTOMER_COLUMNS{{
    {"vuid", "identifier", "string"},
    {"primary_email", "identifier", "string"},
    {"primary_phone", "identifier", "string"},
    {"full_name", "trait", "string"},
    {"first_name", "trait", "string"},
    {"last_name", "trait", "string"},
    {"country", "trait", "string"},
    {"region", "trait", "string"},
    {"city", "trait", "string"},
    {"postal_code", "trait", "string"},
    {"emails", "identifier", "array"},
    {"phones", "identifier", "array"},
    {"device_ids", "identifier", "array"},
    {"customer_ids", "identifier", "array"},
    {"sources", "trait", "array"},
    {"source_count", "trait", "integer"},
    {"identifier_count", "trait", "integer"},
    {"first_seen_at", "trait", "timestamp"},
    {"last_seen_at", "trait", "timestamp"},
    {"updated_at", "trait", "timestamp"},
    {"resolved_at", "trait", "timestamp"},
}};

// The display types, every one the catalogue may report.
inline constexpr std::array<std::string_view, 8> DISPLAY_TYPES{"string", "integer",   "number", "boolean",
                                                               "date",   "timestamp", "array",  "json"};

// Whether the name (trimmed, ASCII lower-cased) may never be a customer
// property: empty, ending in "_as_of", or one of the loading columns.
bool is_excluded_property(std::string_view name);

// The Customers column of a raw key or model column; none when the name is
// excluded before or after the computed-property naming rule, or that rule
// refuses it.
std::optional<std::string> normalize_column(std::string_view name);

// One of the display types; "string" for anything not recognised.
std::string_view display_type_of_duckdb(std::string_view type);

// Whether the table identity.customer_list exists (a view does not count).
std::expected<bool, errs::Error> customer_list_exists(duck::Connection& conn);

// Whether a table or a view of that name exists in the schema "models".
std::expected<bool, errs::Error> model_relation_exists(duck::Connection& conn, std::string_view name);

// The relation's columns as (name, DuckDB type), in column order.
std::expected<std::vector<std::pair<std::string, std::string>>, errs::Error> describe_relation(duck::Connection& conn,
                                                                                               std::string_view schema,
                                                                                               std::string_view table);

}  // namespace tarvo_engine::customer_properties
