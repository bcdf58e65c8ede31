// query/registry/registry.hpp: the semantic layer the planner and the
// renderers speak: datasets over warehouse tables, their fields and joins.
//
//   auto registry = registry::SemanticRegistry::from_catalog(catalog);
//   auto events = registry.dataset("events");                  // or MissingTable
//   auto field = events->get().field("country");                // or MissingField
//   auto sql = field->get().binding.render_sql("t0");            // "\"t0\".\"country\""
//
// A registry is built per query right after its catalog snapshot; only the
// preparation adds fields to it (through `datasets`), after which it is
// read-only and may be shared by threads. Names are matched byte for byte
// and every map is ordered bytewise, so plans over it are deterministic.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/catalog/catalog.hpp"
#include "query/error/query_error.hpp"

namespace tarvo_query::registry {

using catalog::TableRef;

// How a field's values are typed; code 6 is not used.
enum class ValueType : std::uint8_t {
  Text = 0,
  Integer = 1,
  Number = 2,
  Date = 3,
  Timestamp = 4,
  EpochMillis = 5,
  Boolean = 7
};

enum class DatasetKind : std::uint8_t { Events = 0, People = 1, Aggregate = 3 };
enum class JoinType : std::uint8_t { Inner = 0, Left = 1 };

struct FieldBinding {
  struct Column {
    std::string column;
    ValueType value_type = ValueType::Text;
    friend bool operator==(const Column&, const Column&) = default;
  };
  // One key of a JSON column, read as text and cast by its value type.
  struct Json {
    std::string column;
    std::string key;
    ValueType value_type = ValueType::Text;
    friend bool operator==(const Json&, const Json&) = default;
  };
  // SQL in which every "{alias}" stands for the quoted table alias.
  struct Expression {
    std::string sql;
    ValueType value_type = ValueType::Text;
    friend bool operator==(const Expression&, const Expression&) = default;
  };
  std::variant<Column, Json, Expression> binding;

  ValueType value_type() const;
  // The field's SQL for a table alias; an alias or column that is not an
  // identifier is refused ("Invalid table alias identifier: \"…\"").
  std::expected<std::string, error::QueryError> render_sql(std::string_view alias) const;
  friend bool operator==(const FieldBinding&, const FieldBinding&) = default;
};

struct FieldDef {
  std::string name;
  FieldBinding binding;
  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

struct LazyJoinEdge {
  std::string name;
  std::string target_dataset;
  std::string from_field;
  std::string to_field;
  JoinType join_type = JoinType::Inner;
  friend bool operator==(const LazyJoinEdge&, const LazyJoinEdge&) = default;
};

struct DatasetDef {
  std::string name;
  TableRef table;
  std::vector<LazyJoinEdge> join_edges;
  std::optional<std::string> time_column;
  std::map<std::string, FieldDef> fields;
  DatasetKind kind = DatasetKind::Events;

  // "Dataset \"{name}\" has no field \"{field}\"." (MissingField).
  std::expected<std::reference_wrapper<const FieldDef>, error::QueryError> field(std::string_view name) const;
  friend bool operator==(const DatasetDef&, const DatasetDef&) = default;
};

struct SemanticRegistry {
  std::map<std::string, DatasetDef> datasets;

  // The events, people and marketing datasets the catalog holds tables for;
  // never fails.
  static SemanticRegistry from_catalog(const catalog::CatalogSnapshot& catalog);
  // "Unknown semantic dataset \"{name}\"." (MissingTable).
  std::expected<std::reference_wrapper<const DatasetDef>, error::QueryError> dataset(std::string_view name) const;
  friend bool operator==(const SemanticRegistry&, const SemanticRegistry&) = default;
};

// The value type of a column: `event_ms` is epoch milliseconds; else the
// catalog's type text decides; else (no type, or JSON, lists, blobs) the name.
ValueType classify_value_type(std::string_view column, std::optional<std::string_view> data_type);

}  // namespace tarvo_query::registry
