#include "engine/customer_properties/columns.hpp"

#include <algorithm>

#include "duck/duck.hpp"
#include "engine/identity_graph/columns.hpp"
#include "model/computed/computed.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::customer_properties {
namespace {

constexpr std::array<std::string_view, 12> kLoadingColumns{
    "properties", "extracted_at", "_ingested_at", "insert_time", "_collection", "job_id",
    "_op",        "token",        "source_id",    "operation",   "loaded_at",   "_tarvo_provider_record_hash"};

bool one_of(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

std::expected<bool, errs::Error> one_boolean(duck::Prepared& statement) {
  auto result = statement.execute();
  if (!result) return std::unexpected(std::move(result.error()));
  auto value = result->boolean(0, 0);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(false);
}

}  // namespace

bool is_excluded_property(std::string_view name) {
  std::string lowered = text::ascii_lower(text::trim_unicode(name));
  if (lowered.empty() || lowered.ends_with("_as_of")) return true;
  return std::find(kLoadingColumns.begin(), kLoadingColumns.end(), lowered) != kLoadingColumns.end();
}

std::optional<std::string> normalize_column(std::string_view name) {
  if (is_excluded_property(name)) return std::nullopt;
  auto column = tarvo_model::computed::property_name(name);
  if (!column || is_excluded_property(*column)) return std::nullopt;
  return std::move(*column);
}

std::string_view display_type_of_duckdb(std::string_view type) {
  std::string t;
  for (char c : text::trim_unicode(type)) t.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  if (t.size() <= 1) return "string";
  if (t.ends_with("[]") || t.starts_with("LIST")) return "array";
  if (t == "JSON" || t.starts_with("STRUCT") || t.starts_with("MAP")) return "json";
  if (t == "BOOL" || t == "BOOLEAN") return "boolean";
  if (t == "DATE") return "date";
  if (t.starts_with("TIMESTAMP")) return "timestamp";
  if (one_of(t, {"INT", "INT4", "INT8", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                 "UINTEGER", "UBIGINT"})) {
    return "integer";
  }
  if (one_of(t, {"REAL", "FLOAT", "FLOAT4", "FLOAT8", "DOUBLE"}) || t.starts_with("DECIMAL") ||
      t.starts_with("NUMERIC")) {
    return "number";
  }
  return "string";
}

std::expected<bool, errs::Error> customer_list_exists(duck::Connection& conn) {
  auto statement = conn.prepare(
      "SELECT count(*) > 0 FROM duckdb_tables() WHERE schema_name = ?1 AND table_name = ?2 AND NOT temporary");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, "identity").bind_text(2, "customer_list");
  return one_boolean(*statement);
}

std::expected<bool, errs::Error> model_relation_exists(duck::Connection& conn, std::string_view name) {
  auto statement = conn.prepare(
      "SELECT (SELECT count(*) FROM duckdb_tables() WHERE schema_name = ?1 AND table_name = ?2 AND NOT temporary) + "
      "(SELECT count(*) FROM duckdb_views() WHERE schema_name = ?1 AND view_name = ?2 AND NOT temporary) > 0");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind_text(1, "models").bind_text(2, name);
  return one_boolean(*statement);
}

std::expected<std::vector<std::pair<std::string, std::string>>, errs::Error> describe_relation(duck::Connection& conn,
                                                                                               std::string_view schema,
                                                                                               std::string_view table) {
  return identity_graph::described_columns(conn, schema, table);
}

}  // namespace tarvo_engine::customer_properties
