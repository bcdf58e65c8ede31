#include "engine/studio/analyze.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"

namespace tarvo_engine::studio {

namespace {

using json = nlohmann::json;

const json& at(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string str(const json& object, const char* key) {
  const json& v = at(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Table functions whose rows come from somewhere the statement does not
// name as a table: SQL or table names given as text, and files.
bool reads_outside(std::string name) {
  name = text::ascii_lower(name);
  static const std::set<std::string, std::less<>> named = {"query",
                                                           "query_table",
                                                           "glob",
                                                           "sniff_csv",
                                                           "parquet_scan",
                                                           "parquet_metadata",
                                                           "parquet_schema",
                                                           "parquet_file_metadata",
                                                           "parquet_kv_metadata",
                                                           "parquet_bloom_probe",
                                                           "json_execute_serialized_sql",
                                                           "sqlite_scan",
                                                           "sqlite_attach",
                                                           "postgres_scan",
                                                           "mysql_scan",
                                                           "iceberg_scan",
                                                           "delta_scan",
                                                           "duckdb_secrets"};
  return named.contains(name) || name.starts_with("read_") || name.ends_with("_scan");
}

}  // namespace

std::expected<Analysis, StudioError> analyze_with(duck::Connection& conn, std::string_view sql) {
  if (sqltext::has_nul(sql)) return std::unexpected(StudioError::Unreadable);
  auto st = conn.prepare("SELECT json_serialize_sql(CAST(? AS VARCHAR))");
  if (!st) return std::unexpected(StudioError::Unreadable);
  st->bind_text(1, sql);
  auto r = st->execute();
  if (!r) return std::unexpected(StudioError::Unreadable);
  auto text = r->text(0, 0);
  if (!text || !*text) return std::unexpected(StudioError::Unreadable);
  const json tree = json::parse(**text, nullptr, false);
  if (tree.is_discarded()) return std::unexpected(StudioError::Unreadable);
  if (at(tree, "error").is_boolean() && at(tree, "error").get<bool>()) {
    // DuckDB serialises SELECT statements only; anything else it parsed is
    // reported as not implemented.
    return std::unexpected(str(tree, "error_type") == "not implemented" ? StudioError::NotSelect
                                                                        : StudioError::Unreadable);
  }
  const json& statements = at(tree, "statements");
  if (!statements.is_array() || statements.empty()) return std::unexpected(StudioError::NoStatement);
  if (statements.size() > 1) return std::unexpected(StudioError::SeveralStatements);

  Analysis out;
  std::set<std::string> ctes;
  bool outside = false;
  std::function<void(const json&)> walk = [&](const json& v) {
    if (v.is_object()) {
      if (const json& map = at(at(v, "cte_map"), "map"); map.is_array()) {
        for (const auto& entry : map) ctes.insert(str(entry, "key"));
      }
      const std::string type = str(v, "type");
      if (type == "TABLE_FUNCTION" && reads_outside(str(at(v, "function"), "function_name"))) outside = true;
      if (type == "BASE_TABLE") {
        TableRef t{str(v, "schema_name"), str(v, "table_name")};
        // A bare name that looks like a path is DuckDB reading a file.
        if (t.schema.empty() && t.table.find_first_of("./\\:") != std::string::npos) outside = true;
        if (!(t.schema.empty() && ctes.contains(t.table)) &&
            std::find(out.tables.begin(), out.tables.end(), t) == out.tables.end()) {
          out.tables.push_back(std::move(t));
        }
      }
      for (const auto& item : v) walk(item);
    } else if (v.is_array()) {
      for (const auto& item : v) walk(item);
    }
  };
  walk(statements[0]);
  if (outside) return std::unexpected(StudioError::ReadsOutside);

  auto back = conn.prepare("SELECT json_deserialize_sql(CAST(? AS JSON))");
  if (!back) return std::unexpected(StudioError::Unreadable);
  back->bind_text(1, **text);
  auto rendered = back->execute();
  if (!rendered) return std::unexpected(StudioError::Unreadable);
  auto statement = rendered->text(0, 0);
  if (!statement || !*statement) return std::unexpected(StudioError::Unreadable);
  out.statement = std::move(**statement);
  return out;
}

}  // namespace tarvo_engine::studio
