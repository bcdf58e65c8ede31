#include "query/registry/registry.hpp"

#include <array>

#include <fmt/format.h>

#include "query/sql/sql_text.hpp"

namespace tarvo_query::registry {
namespace {

using Candidates = std::vector<std::pair<std::string_view, std::string_view>>;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

DatasetDef dataset_of(std::string name, const catalog::PhysicalTable& table, DatasetKind kind) {
  DatasetDef def{std::move(name), table.table_ref(), {}, std::nullopt, {}, kind};
  for (const auto& column : table.columns) {
    auto type = table.column_types.find(column);
    std::optional<std::string_view> data_type;
    if (type != table.column_types.end()) data_type = type->second;
    def.fields.insert_or_assign(
        column, FieldDef{column, FieldBinding{FieldBinding::Column{column, classify_value_type(column, data_type)}}});
  }
  return def;
}

}  // namespace

ValueType classify_value_type(std::string_view column, std::optional<std::string_view> data_type) {
  if (column == "event_ms") return ValueType::EpochMillis;
  if (data_type) {
    std::string t(*data_type);
    for (char& c : t)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string_view u = t;
    if (u.size() >= 9 && u.starts_with("TIMESTAMP")) return ValueType::Timestamp;
    if (u == "BOOLEAN" || u == "BOOL") return ValueType::Boolean;
    if (u == "DATE") return ValueType::Date;
    if (u.find("INT") != std::string_view::npos) return ValueType::Integer;
    for (std::string_view prefix : {"FLOAT", "DOUBLE", "REAL", "DECIMAL", "NUMERIC"})
      if (u.starts_with(prefix)) return ValueType::Number;
    if (u.find("CHAR") != std::string_view::npos || u == "TEXT" || u == "UUID" || u == "STRING") return ValueType::Text;
  }
  if (one_of(column, {"date", "v_date", "business_date"})) return ValueType::Date;
  if (one_of(column, {"timestamp", "event_time", "created_at", "updated_at", "last_seen_at", "first_seen_at"}))
    return ValueType::Timestamp;
  if (one_of(column, {"event_day", "event_week", "event_hour", "person_key", "source_key", "resource_key",
                      "source_count", "last_seen_day", "first_seen_day", "identifier_count"}))
    return ValueType::Integer;
  if (one_of(column, {"value", "spend", "v_spend", "revenue", "v_clicks", "v_impressions", "v_conversions",
                      "v_conversions_value"}))
    return ValueType::Number;
  return ValueType::Text;
}

ValueType FieldBinding::value_type() const {
  return std::visit([](const auto& b) { return b.value_type; }, binding);
}

std::expected<std::string, error::QueryError> FieldBinding::render_sql(std::string_view alias) const {
  auto quoted_alias = sql::quote_ident(alias, "table alias");
  if (!quoted_alias) return quoted_alias;
  if (const auto* column = std::get_if<Column>(&binding)) {
    auto quoted = sql::quote_ident(column->column, "column");
    if (!quoted) return quoted;
    return fmt::format("{}.{}", *quoted_alias, *quoted);
  }
  if (const auto* json = std::get_if<Json>(&binding)) {
    auto quoted = sql::quote_ident(json->column, "json column");
    if (!quoted) return quoted;
    auto text = sql::json_extract_string_sql(fmt::format("{}.{}", *quoted_alias, *quoted), json->key);
    if (!text) return text;
    switch (json->value_type) {
      case ValueType::Integer:
        return fmt::format("TRY_CAST({} AS BIGINT)", *text);
      case ValueType::Number:
        return fmt::format("TRY_CAST({} AS DOUBLE)", *text);
      case ValueType::Boolean:
        return fmt::format("TRY_CAST({} AS BOOLEAN)", *text);
      default:
        return text;
    }
  }
  const auto& expression = std::get<Expression>(binding);
  std::string out;
  std::string_view rest = expression.sql;
  constexpr std::string_view marker = "{alias}";
  for (auto at = rest.find(marker); at != std::string_view::npos; at = rest.find(marker)) {
    out += rest.substr(0, at);
    out += *quoted_alias;
    rest.remove_prefix(at + marker.size());
  }
  out += rest;
  return out;
}

std::expected<std::reference_wrapper<const FieldDef>, error::QueryError> DatasetDef::field(
    std::string_view wanted) const {
  auto at = fields.find(std::string(wanted));
  if (at == fields.end())
    return std::unexpected(
        error::QueryError::missing_field(fmt::format("Dataset \"{}\" has no field \"{}\".", name, wanted)));
  return std::cref(at->second);
}

SemanticRegistry SemanticRegistry::from_catalog(const catalog::CatalogSnapshot& catalog) {
  SemanticRegistry registry;
  static const Candidates events{{"gold", "events"}, {"models", "events"}, {"tarvo", "canonical_events"}};
  static const std::array<std::tuple<const char*, Candidates>, 3> aggregates{{
      {"ad_data", {{"gold", "ad_data"}, {"models", "ads"}}},
      {"seo_data", {{"gold", "seo_data"}, {"models", "seo"}}},
      {"social_data", {{"gold", "social_data"}, {"models", "social"}}},
  }};
  const auto* people = catalog.resolve_first(catalog::people_candidates());
  if (const auto* table = catalog.resolve_first(events)) {
    auto def = dataset_of("events", *table, DatasetKind::Events);
    // The time column goes by preference, not by position.
    for (const char* column : {"event_time", "timestamp", "event_day"})
      if (table->has_column(column)) {
        def.time_column = column;
        break;
      }
    if (people != nullptr) {
      std::string key = table->has_column("person_key") ? "person_key" : "vuid";
      def.join_edges.push_back(LazyJoinEdge{"person", "people", key, key, JoinType::Inner});
    }
    registry.datasets.emplace("events", std::move(def));
  }
  if (people != nullptr) registry.datasets.emplace("people", dataset_of("people", *people, DatasetKind::People));
  for (const auto& [name, candidates] : aggregates) {
    const auto* table = catalog.resolve_first(candidates);
    if (table == nullptr) continue;
    auto def = dataset_of(name, *table, DatasetKind::Aggregate);
    if (table->has_column("v_date")) def.time_column = "v_date";
    registry.datasets.emplace(name, std::move(def));
  }
  return registry;
}

std::expected<std::reference_wrapper<const DatasetDef>, error::QueryError> SemanticRegistry::dataset(
    std::string_view name) const {
  auto at = datasets.find(std::string(name));
  if (at == datasets.end())
    return std::unexpected(error::QueryError::missing_table(fmt::format("Unknown semantic dataset \"{}\".", name)));
  return std::cref(at->second);
}

}  // namespace tarvo_query::registry
