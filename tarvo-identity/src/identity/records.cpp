// identity/records.cpp: the customer records query over base and mapped tables.
#include "identity/records.hpp"

#include <fmt/format.h>

#include "sqltext/quote.hpp"

namespace tarvo_identity::records {

namespace customers = tarvo_canonical::customers;

namespace {

bool segment_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool segment_char(char c) { return segment_start(c) || (c >= '0' && c <= '9'); }

// The mapped identifiers of a row, with null and empty values left out.
std::string present(const std::string& ids) {
  return fmt::format("list_filter([{}], i -> i.value IS NOT NULL AND i.value <> '')", ids);
}

std::string synthetic_records(const MappedTable& table, const std::string& rel, const std::string& ids) {
  const auto model_id = fmt::format("{}:mapping/{}.{}", table.owner, table.table_schema, table.table_name);
  return fmt::format(
      "SELECT md5(CAST(to_json(identifiers) AS VARCHAR)) AS record_key,\n"
      "  CAST({0} AS VARCHAR) AS source_id, CAST({1} AS VARCHAR) AS model_id,\n"
      "  CAST('qel:mapping' AS VARCHAR) AS model_version, identifiers,\n"
      "  CAST(NULL AS VARCHAR) AS email, CAST(NULL AS VARCHAR) AS phone, CAST(NULL AS VARCHAR) AS first_name,\n"
      "  CAST(NULL AS VARCHAR) AS last_name, CAST(NULL AS VARCHAR) AS full_name,\n"
      "  struct_pack(country := CAST(NULL AS VARCHAR), region := CAST(NULL AS VARCHAR), city := CAST(NULL AS "
      "VARCHAR), postal_code := CAST(NULL AS VARCHAR)) AS geo,\n"
      "  CAST(NULL AS TIMESTAMP) AS source_created_at, CAST(NULL AS TIMESTAMP) AS last_activity_at,\n"
      "  CAST(NULL AS JSON) AS properties,\n"
      "  CAST(NULL AS TIMESTAMP) AS source_updated_at, CAST(NULL AS TIMESTAMP) AS ingested_at,\n"
      "  false AS is_deleted, md5(CAST(to_json(identifiers) AS VARCHAR)) AS row_hash,\n"
      "  CAST(NULL AS TIMESTAMP) AS changed_at\n"
      "FROM (SELECT DISTINCT {2} AS identifiers\n"
      "FROM {3} AS p)\n"
      "WHERE len(identifiers) > 0",
      sqltext::literal(table.source_id), sqltext::literal(model_id), present(ids), rel);
}

}  // namespace

bool valid_path(std::string_view field) {
  if (field.empty()) return false;
  bool at_start = true;
  for (char c : field) {
    if (c == '.') {
      if (at_start) return false;
      at_start = true;
    } else if (at_start) {
      if (!segment_start(c)) return false;
      at_start = false;
    } else if (!segment_char(c)) {
      return false;
    }
  }
  return !at_start;
}

ColumnKind column_kind(std::string_view type) {
  std::string upper(type);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.ends_with("]")) return ColumnKind::Other;
  if (upper == "VARCHAR") return ColumnKind::Varchar;
  if (upper == "JSON") return ColumnKind::Json;
  if (upper.starts_with("STRUCT") || upper.starts_with("MAP")) return ColumnKind::Nested;
  return ColumnKind::Other;
}

std::string field_expr(std::string_view field, const std::map<std::string, std::string, std::less<>>& columns) {
  const auto dot = field.find('.');
  if (dot == std::string_view::npos || !valid_path(field)) return fmt::format("p.{}", sqltext::identifier(field));
  const auto head = field.substr(0, dot);
  const auto path = field.substr(dot + 1);
  const auto col = fmt::format("p.{}", sqltext::identifier(head));
  const auto found = columns.find(head);
  const auto kind = found == columns.end() ? ColumnKind::Other : column_kind(found->second);
  std::string json;
  if (kind == ColumnKind::Nested) {
    json = fmt::format("to_json({})", col);
  } else if (kind == ColumnKind::Json) {
    json = col;
  } else {
    // Text that is not JSON reads as no value rather than failing the run.
    json = fmt::format("(CASE WHEN json_valid({0}) THEN CAST({0} AS JSON) END)", col);
  }
  return fmt::format(
      "(CASE WHEN json_type({0}, '$.{1}') IN ('OBJECT', 'ARRAY') THEN NULL ELSE json_extract_string({0}, '$.{1}') "
      "END)",
      json, path);
}

std::optional<std::string> records_sql(const RecordsQuery& query) {
  std::vector<std::string> extensions;
  std::vector<std::string> parts;
  for (const auto& table : query.tables) {
    std::string ids;
    for (const auto& [system, field] : table.mappings) {
      const auto scope = customers::scope(system, table.owner == "model", table.source_id);
      if (!ids.empty()) ids += ", ";
      ids += fmt::format("{{'id_system': {}, 'scope': {}, 'value': {}}}", sqltext::literal(system.key),
                         sqltext::literal(scope),
                         customers::normalize(field_expr(field, table.columns), system.normalisation));
    }
    if (ids.empty()) continue;
    const auto rel =
        fmt::format("{}.{}", sqltext::identifier(table.table_schema), sqltext::identifier(table.table_name));
    if (query.base && table.key_column) {
      extensions.push_back(
          fmt::format("SELECT CAST({} AS VARCHAR) AS sid, CAST(p.{} AS VARCHAR) AS rk,\n{} AS ids\nFROM {} AS p",
                      sqltext::literal(table.source_id), sqltext::identifier(*table.key_column), present(ids), rel));
    } else {
      parts.push_back(synthetic_records(table, rel, ids));
    }
  }
  if (query.base) {
    if (extensions.empty()) {
      parts.insert(parts.begin(), fmt::format("SELECT r.* FROM {} AS r", *query.base));
    } else {
      std::string joined;
      for (const auto& e : extensions) joined += (joined.empty() ? "" : " UNION ALL ") + e;
      // A base record's hash is of its own content, which the mapped
      // identifiers are not: they join it, in an order of their own, so
      // that a changed mapped value is a changed record to the patch road.
      // A base without a hash of its own gets an empty one to add them to.
      parts.insert(
          parts.begin(),
          fmt::format("SELECT r.* REPLACE (list_distinct(list_concat(r.identifiers, e.ids)) AS identifiers,\n"
                      "  CASE WHEN len(e.ids) > 0 THEN md5(COALESCE(r.row_hash, '') || '|' || "
                      "CAST(to_json(list_sort(list_distinct(e.ids))) AS VARCHAR)) ELSE r.row_hash END AS "
                      "row_hash)\n"
                      "FROM (SELECT * FROM {} UNION ALL BY NAME SELECT CAST(NULL AS VARCHAR) AS row_hash WHERE "
                      "false) AS r\n"
                      "LEFT JOIN (SELECT sid, rk, flatten(list(ids)) AS ids FROM ({}) GROUP BY ALL) AS e\n"
                      "ON e.sid = r.source_id AND e.rk = r.record_key",
                      *query.base, joined));
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\nUNION ALL BY NAME\n") + p;
  return out;
}

}  // namespace tarvo_identity::records
