#include "engine/studio/analyze.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"
#include "text/unicode_case.hpp"

namespace tarvo_engine::studio {

namespace {

using json = nlohmann::ordered_json;

const std::string kUnreadable = "The SQL could not be read.";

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

// The engine's virtual table function of attribution credits, by itself or
// under the schema models.
bool is_credits(const json& function) {
  const auto schema = text::ascii_lower(str(function, "schema"));
  return text::ascii_lower(str(function, "function_name")) == "attribution_credits" &&
         (schema.empty() || schema == "models");
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Trims, drops every trailing semicolon, trims again.
std::string_view normalised(std::string_view s) {
  s = trim(s);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return trim(s);
}

std::expected<std::string, StudioError> one_text(duck::Connection& conn, const char* sql, std::string_view arg) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(StudioError::from_duck(st.error()));
  st->bind_text(1, arg);
  auto r = st->execute();
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  auto text = r->text(0, 0);
  if (!text || !*text) return std::unexpected(StudioError::invalid(kUnreadable));
  return std::move(**text);
}

std::expected<std::set<TableRef>, StudioError> readable_tables(duck::Connection& conn) {
  auto r = conn.query(
      "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema IN ('raw', 'models') "
      "OR (table_schema = 'tarvo' AND table_name = 'canonical_events') "
      "OR (table_schema = 'identity' AND table_name = 'customer_list') "
      "OR (table_schema = 'identity' AND table_name = 'customer_identifiers')");
  if (!r) return std::unexpected(StudioError::engine(r.error()));
  std::set<TableRef> out;
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    auto schema = r->text(row, 0);
    auto table = r->text(row, 1);
    if (schema && *schema && table && *table) out.insert({**schema, **table});
  }
  return out;
}

}  // namespace

std::expected<Analysis, StudioError> analyze_with(duck::Connection& conn, std::string_view sql) {
  if (sqltext::has_nul(sql)) return std::unexpected(StudioError::invalid(kUnreadable));
  const auto text = normalised(sql);
  // Blanks and semicolons alone hold no statement, however they are mixed.
  if (text.find_first_not_of(" \t\n\r\f\v;") == std::string_view::npos) {
    return std::unexpected(StudioError::invalid("Write a SELECT statement first."));
  }
  auto serialized = one_text(conn, "SELECT json_serialize_sql(CAST(? AS VARCHAR))", text);
  if (!serialized) return std::unexpected(std::move(serialized.error()));
  json tree = json::parse(*serialized, nullptr, false);
  if (tree.is_discarded())
    return std::unexpected(StudioError::engine(errs::Error("DuckDB's reading of the SQL is not JSON")));
  if (at(tree, "error").is_boolean() && at(tree, "error").get<bool>()) {
    // DuckDB serialises SELECT statements only; for anything else, and for
    // text its parser cannot read, it says why in its own words.
    auto why = at(tree, "error_message").is_string() ? str(tree, "error_message") : kUnreadable;
    if (why.find("Only SELECT") != std::string::npos) why = "Only SELECT statements are allowed.";
    return std::unexpected(StudioError::invalid(std::move(why)));
  }
  json& statements = tree["statements"];
  if (!statements.is_array() || statements.size() != 1) {
    return std::unexpected(StudioError::invalid("Run one SELECT statement at a time."));
  }

  auto readable = readable_tables(conn);
  if (!readable) return std::unexpected(std::move(readable.error()));

  std::set<std::string> ctes;
  std::function<void(const json&)> collect = [&](const json& v) {
    if (v.is_object()) {
      if (const json& map = at(at(v, "cte_map"), "map"); map.is_array()) {
        for (const auto& entry : map) ctes.insert(text::unicode_lower(str(entry, "key")));
      }
    }
    if (v.is_object() || v.is_array()) {
      for (const auto& item : v) collect(item);
    }
  };
  collect(statements[0]);

  std::set<TableRef> tables;
  std::optional<StudioError> refused;
  std::function<void(json&)> walk = [&](json& v) {
    if (refused) return;
    if (v.is_object()) {
      const std::string type = str(v, "type");
      if (type == "TABLE_FUNCTION" && is_credits(at(v, "function"))) {
        // Only a Studio query can expand it; a saved statement has to stand alone.
        refused = StudioError::invalid("attribution_credits runs in a query; a saved model cannot use it.");
        return;
      }
      if (type == "TABLE_FUNCTION" && reads_outside(str(at(v, "function"), "function_name"))) {
        refused = StudioError::invalid(
            "Read warehouse tables by name; functions that run SQL text, name tables in text or read files are "
            "not allowed.");
        return;
      }
      if (type == "BASE_TABLE") {
        const auto catalog = str(v, "catalog_name");
        const auto schema = str(v, "schema_name");
        const auto table = str(v, "table_name");
        if (!catalog.empty()) {
          refused = StudioError::invalid(
              fmt::format("Only the raw and models tables can be read ({}.{}.{}).", catalog, schema, table));
          return;
        }
        // A bare name that looks like a path is DuckDB reading a file.
        if (schema.empty() && table.find_first_of("./\\:") != std::string::npos) {
          refused = StudioError::invalid(
              "Read warehouse tables by name; functions that run SQL text, name tables in text or read files are "
              "not allowed.");
          return;
        }
        if (schema.empty() && ctes.contains(text::unicode_lower(table))) return;
        std::optional<TableRef> found;
        if (!schema.empty()) {
          if (readable->contains({schema, table})) found = TableRef{schema, table};
        } else {
          for (const char* s : {"raw", "models"}) {
            if (readable->contains({s, table})) {
              found = TableRef{s, table};
              break;
            }
          }
        }
        if (!found) {
          refused = StudioError::invalid(fmt::format("Table {} does not exist. Studio reads the raw and models tables.",
                                                     schema.empty() ? table : fmt::format("{}.{}", schema, table)));
          return;
        }
        v["schema_name"] = found->schema;
        tables.insert(std::move(*found));
        return;
      }
      for (auto& [key, item] : v.items()) walk(item);
    } else if (v.is_array()) {
      for (auto& item : v) walk(item);
    }
  };
  walk(statements[0]);
  if (refused) return std::unexpected(std::move(*refused));

  auto rendered = one_text(conn, "SELECT json_deserialize_sql(CAST(? AS JSON))", tree.dump());
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  Analysis out;
  out.sql = std::string(normalised(*rendered));
  out.tables.assign(tables.begin(), tables.end());
  return out;
}

}  // namespace tarvo_engine::studio
