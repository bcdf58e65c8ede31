// engine/identity_graph/columns.hpp: a warehouse relation's columns as a
// mapping form shows them (with the keys found inside JSON columns), and the
// check of the identifier columns a mapping names on it.
//
//   auto conn = state.workspace().reader();
//   auto types = described_columns(*conn, "raw", "shop_orders");   // (name, DuckDB type)
//   auto props = table_columns(*conn, "raw", "shop_orders");       // by path
//   auto ok = check_column_mappings(*conn, "raw", "shop_orders", entries, std::nullopt, "table");
//
// The caller gives a reader of its own and keeps it. Reads at most 200 rows
// for the description and, for a JSON column, 10000 object values for its
// keys; nothing else of the relation's rows.
#pragma once
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::identity_graph {

// One describable field: a column (parent empty) or a key path inside one.
struct Property {
  std::string path;
  std::string data_type;  // object, string, boolean, integer, float, timestamp, array; unknown for keys
  std::string parent;

  bool operator==(const Property&) const = default;
};

// A column to register with the key of its ID system.
struct NewMapping {
  std::string column;
  std::string id_system;

  bool operator==(const NewMapping&) const = default;
};

// "DESCRIBE SELECT * FROM "schema"."table"": each column's name and type.
std::expected<std::vector<std::pair<std::string, std::string>>, errs::Error> described_columns(duck::Connection& conn,
                                                                                               std::string_view schema,
                                                                                               std::string_view table);

// The relation's columns with display types, and the keys of its object
// columns to a depth of 3, sorted by path.
std::expected<std::vector<Property>, errs::Error> table_columns(duck::Connection& conn, std::string_view schema,
                                                                std::string_view table);

// The refusal of a column already mapped on the owner; `owner` as below.
errs::Error already_mapped(std::string_view column, std::string_view owner);

// Nothing when every entry names a column of the relation (or a valid JSON
// path under one of its object columns), no column twice and none of
// `taken`; else the sentence of the first that does not. `owner` is the word
// of the already-mapped sentence ("table", "source", "model").
std::expected<void, errs::Error> check_column_mappings(duck::Connection& conn, std::string_view schema,
                                                       std::string_view table, const std::vector<NewMapping>& entries,
                                                       const std::optional<std::set<std::string>>& taken,
                                                       std::string_view owner);

}  // namespace tarvo_engine::identity_graph
