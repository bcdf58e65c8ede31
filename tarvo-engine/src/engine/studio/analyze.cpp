#include "engine/studio/analyze.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"

namespace tarvo_engine::studio {

namespace {

using json = nlohmann::ordered_json;

const std::string kUnreadable = "The SQL could not be read.";
const std::string kTooLarge =
    "A number in the SQL is too large for a DOUBLE. Write a smaller one, or CAST('inf' AS DOUBLE) for infinity.";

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

// The refused table functions whose refusal names why: they run SQL or
// read tables given as text, or read files.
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

// The table functions whose rows come only from their arguments. Every
// other one reads SQL or tables named in text, the catalogue, settings or
// files, or changes the database.
bool allowed_function(const json& function) {
  static const std::set<std::string, std::less<>> allowed = {"range", "generate_series", "unnest"};
  return str(function, "schema").empty() && str(function, "catalog").empty() &&
         allowed.contains(text::ascii_lower(str(function, "function_name")));
}

// The functions that read what no table of the statement holds or change
// the database, under any schema: the settings (paths among them), the
// catalogue's view definitions, constraints, types and files by DuckDB's own
// macros over its catalogue functions, sequences named in text, and the log.
bool refused_function(const json& expression) {
  static const std::set<std::string, std::less<>> refused = {
      "current_setting", "pg_get_viewdef", "pg_get_constraintdef", "format_type", "get_block_size", "nextval",
      "currval",         "write_log"};
  return str(expression, "class") == "FUNCTION" &&
         refused.contains(text::ascii_lower(str(expression, "function_name")));
}

// The function that binds and plans SQL given as text: the plan holds the
// definitions of the views the text names, in any schema, and planned with
// optimisation it holds the settings the text reads as constants.
bool plans_text(const json& expression) {
  return str(expression, "class") == "FUNCTION" &&
         text::ascii_lower(str(expression, "function_name")) == "json_serialize_plan";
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

// The texts of the one row of `sql`, whose marks take `args` in order.
std::expected<std::vector<std::string>, StudioError> row_texts(duck::Connection& conn, const char* sql,
                                                               std::initializer_list<std::string_view> args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(StudioError::from_duck(st.error()));
  std::size_t index = 0;
  for (auto arg : args) st->bind_text(++index, arg);
  auto r = st->execute();
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  std::vector<std::string> out;
  for (std::size_t column = 0; column < args.size(); ++column) {
    auto text = r->text(0, column);
    if (!text || !*text) return std::unexpected(StudioError::invalid(kUnreadable));
    out.push_back(std::move(**text));
  }
  return out;
}

std::expected<std::string, StudioError> one_text(duck::Connection& conn, const char* sql, std::string_view arg) {
  auto texts = row_texts(conn, sql, {arg});
  if (!texts) return std::unexpected(std::move(texts.error()));
  return std::move(texts->front());
}

// The tree's text without its outermost ORDER BY when that is all that
// follows the query; none when nothing follows it or something else does
// (a LIMIT, DISTINCT ON), which decides its rows. The tree is left as it was.
std::optional<std::string> unordered_text(json& tree) {
  json& statements = tree["statements"];
  if (!statements.is_array() || statements.size() != 1) return std::nullopt;
  json& node = statements[0]["node"];
  if (!node.is_object() || !node.contains("modifiers")) return std::nullopt;
  json& modifiers = node["modifiers"];
  if (!modifiers.is_array() || modifiers.empty()) return std::nullopt;
  // An aggregate in the ORDER BY makes a one-row aggregate of a statement
  // that has none elsewhere, so taking it away would count every row. The
  // tree does not tell aggregates from other functions: any call but an
  // operator keeps the order, whose count is the same, only slower.
  std::function<bool(const json&)> calls = [&](const json& v) {
    if (v.is_object()) {
      if (str(v, "class") == "FUNCTION" && !(v.contains("is_operator") && v["is_operator"] == true)) return true;
      for (const auto& [key, item] : v.items())
        if (calls(item)) return true;
    } else if (v.is_array()) {
      for (const auto& item : v)
        if (calls(item)) return true;
    }
    return false;
  };
  for (const auto& m : modifiers) {
    if (str(m, "type") != "ORDER_MODIFIER" || calls(m)) return std::nullopt;
  }
  json kept = std::exchange(modifiers, json::array());
  std::string out = tree.dump();
  modifiers = std::move(kept);
  return out;
}

// DuckDB's reading of one SQL text (json_serialize_sql) and the tables and
// views Studio reads, each with whether it is a view, asked in one
// statement. The list comes from the two lists information_schema.tables is
// made of, read without the columns that view works out for every entry,
// and is read afresh for every text: a table made or dropped a moment
// before is seen as it is now.
struct Reading {
  std::string tree;
  std::map<TableRef, bool> readable;
};

std::expected<Reading, StudioError> read_with_tables(duck::Connection& conn, std::string_view text) {
  // The reading is the one row without a schema: every listed entry has one.
  auto st = conn.prepare(
      "WITH listed AS (SELECT schema_name, table_name, 'table' AS kind FROM duckdb_tables() UNION ALL "
      "SELECT schema_name, view_name, 'view' FROM duckdb_views()) "
      "SELECT NULL::VARCHAR, CAST(json_serialize_sql(CAST(? AS VARCHAR)) AS VARCHAR), NULL::VARCHAR "
      "UNION ALL SELECT schema_name, table_name, kind FROM listed WHERE schema_name IN ('raw', 'models') "
      "OR (schema_name = 'tarvo' AND table_name = 'canonical_events') "
      "OR (schema_name = 'identity' AND table_name = 'customer_list') "
      "OR (schema_name = 'identity' AND table_name = 'customer_identifiers')");
  if (!st) return std::unexpected(StudioError::from_duck(st.error()));
  st->bind_text(1, text);
  auto r = st->execute();
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  std::optional<std::string> tree;
  Reading out;
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    auto schema = r->text(row, 0);
    auto table = r->text(row, 1);
    auto kind = r->text(row, 2);
    if (!schema || !table) continue;
    if (!*schema) {
      if (*table) tree = std::move(**table);
    } else if (*table) {
      out.readable.emplace(TableRef{**schema, **table}, !(kind && *kind && **kind == "table"));
    }
  }
  if (!tree) return std::unexpected(StudioError::invalid(kUnreadable));
  out.tree = std::move(*tree);
  return out;
}

using Names = std::set<std::string, std::less<>>;

// The names a query of the catalogue lists, kept in `names` once read. Empty,
// and read again the next time, when they could not be read.
const Names& catalogue_names(duck::Connection& conn, std::mutex& mutex, std::optional<Names>& names, const char* sql) {
  std::lock_guard lock(mutex);
  if (names) return *names;
  auto r = conn.query(sql);
  static const Names kNone;
  if (!r) return kNone;
  Names read;
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    if (auto name = r->text(row, 0); name && *name) read.insert(std::move(**name));
  }
  names = std::move(read);
  return *names;
}

// The names of the aggregate functions and macros in the catalogue, read
// once: a macro may wrap an aggregate. Empty when they could not be read.
const Names& reducing_functions(duck::Connection& conn) {
  static std::mutex mutex;
  static std::optional<Names> names;
  return catalogue_names(conn, mutex, names,
                         "SELECT DISTINCT lower(function_name) FROM duckdb_functions() "
                         "WHERE function_type IN ('aggregate', 'macro', 'table_macro')");
}

// Whether an expression is row by row: no aggregate, window or subquery in
// it, and no function that may be one (an unknown name included).
bool row_by_row(const json& v, const std::set<std::string, std::less<>>& reducing) {
  if (v.is_array()) {
    return std::all_of(v.begin(), v.end(), [&](const json& item) { return row_by_row(item, reducing); });
  }
  if (!v.is_object()) return true;
  const std::string cls = str(v, "class");
  if (cls == "WINDOW" || cls == "SUBQUERY") return false;
  if (cls == "FUNCTION") {
    if (reducing.empty() || reducing.contains(text::ascii_lower(str(v, "function_name")))) return false;
    if (!at(v, "filter").is_null() || (at(v, "distinct").is_boolean() && at(v, "distinct").get<bool>())) return false;
    const json& orders = at(at(v, "order_bys"), "orders");
    if (orders.is_array() && !orders.empty()) return false;
  }
  for (const auto& [key, item] : v.items()) {
    if (!row_by_row(item, reducing)) return false;
  }
  return true;
}

// Whether a query node reads its rows one by one: a SELECT without common
// table expressions, grouping, HAVING, QUALIFY, SAMPLE or DISTINCT, whose
// shown values, filter and modifiers reduce no rows.
bool row_by_row_select(duck::Connection& conn, const json& node) {
  if (str(node, "type") != "SELECT_NODE" || str(node, "aggregate_handling") != "STANDARD_HANDLING") return false;
  const json& ctes = at(at(node, "cte_map"), "map");
  if (ctes.is_array() && !ctes.empty()) return false;
  const json& groups = at(node, "group_expressions");
  if (groups.is_array() && !groups.empty()) return false;
  if (!at(node, "having").is_null() || !at(node, "qualify").is_null() || !at(node, "sample").is_null()) return false;
  const json& modifiers = at(node, "modifiers");
  if (modifiers.is_array()) {
    for (const auto& m : modifiers) {
      if (str(m, "type") == "DISTINCT_MODIFIER") return false;
    }
  }
  const auto& reducing = reducing_functions(conn);
  return row_by_row(at(node, "select_list"), reducing) && row_by_row(at(node, "where_clause"), reducing) &&
         row_by_row(modifiers, reducing);
}

// Whether the statement is a plain filter of one warehouse table, row by
// row: no grouping, aggregate, window, subquery, common table expression
// or DISTINCT. `tree` is the checked statement, its tables qualified;
// `readable` the tables and views it may read, each with whether it is a
// view (which may hold any statement).
bool plain_filter(duck::Connection& conn, const json& tree, const std::map<TableRef, bool>& readable) {
  const json& statements = at(tree, "statements");
  if (!statements.is_array() || statements.size() != 1) return false;
  const json& node = at(statements[0], "node");
  if (!row_by_row_select(conn, node)) return false;
  const json& from = at(node, "from_table");
  if (str(from, "type") != "BASE_TABLE" || str(from, "schema_name").empty() || !at(from, "sample").is_null()) {
    return false;
  }
  const auto table = readable.find(TableRef{str(from, "schema_name"), str(from, "table_name")});
  return table != readable.end() && !table->second;
}

// Whether the statement's rows come from its own text, in the order it
// writes them: VALUES, no FROM, or range, generate_series or unnest, read
// row by row (no grouping, aggregate, window, subquery or DISTINCT).
bool written_rows(duck::Connection& conn, const json& tree) {
  const json& node = at(at(tree, "statements")[0], "node");
  if (!row_by_row_select(conn, node)) return false;
  const json& from = at(node, "from_table");
  const std::string type = str(from, "type");
  const auto& reducing = reducing_functions(conn);
  if (type == "EMPTY_FROM") return true;
  if (type == "EXPRESSION_LIST") return row_by_row(at(from, "values"), reducing);
  return type == "TABLE_FUNCTION" && allowed_function(at(from, "function")) &&
         row_by_row(at(at(from, "function"), "children"), reducing);
}

// What a schema holds under a name, for the order of its rows: a stored
// table, the statement of a view as DuckDB's parser reads it (its node), or
// nothing, when it is neither or the view's statement cannot be read.
struct Held {
  bool table = false;
  json node;
};
std::optional<Held> held_relation(duck::Connection& conn, const std::string& schema, const std::string& name) {
  auto st = conn.prepare(
      "SELECT sql FROM duckdb_views() WHERE database_name = current_database() AND schema_name = ? AND view_name = ? "
      "UNION ALL SELECT NULL FROM duckdb_tables() WHERE database_name = current_database() AND schema_name = ? "
      "AND table_name = ?");
  if (!st) return std::nullopt;
  st->bind_text(1, schema).bind_text(2, name).bind_text(3, schema).bind_text(4, name);
  auto r = st->execute();
  if (!r || r->row_count() != 1) return std::nullopt;
  auto text = r->text(0, 0);
  if (!text) return std::nullopt;
  if (!*text) return Held{.table = true, .node = json()};
  // DuckDB keeps a view as its CREATE VIEW text: its statement is what
  // follows the first " AS " from which the rest reads as one statement.
  const std::string& created = **text;
  for (auto at_as = created.find(" AS "); at_as != std::string::npos; at_as = created.find(" AS ", at_as + 1)) {
    auto read = one_text(conn, "SELECT json_serialize_sql(CAST(? AS VARCHAR))", normalised(created.substr(at_as + 4)));
    if (!read) continue;
    json parsed = json::parse(*read, nullptr, false);
    if (parsed.is_discarded() || at(parsed, "error") == true) continue;
    const json& statements = at(parsed, "statements");
    if (!statements.is_array() || statements.size() != 1 || !at(statements[0], "node").is_object()) continue;
    return Held{.table = false, .node = statements[0]["node"]};
  }
  return std::nullopt;
}

// Whether a query node reads the rows of one stored table in the table's
// order: row by row and without an order of its own, from the table or from
// a view that does the same.
bool stored_rows(duck::Connection& conn, const json& node, int depth) {
  if (depth > 64 || !row_by_row_select(conn, node)) return false;
  const json& modifiers = at(node, "modifiers");
  if (modifiers.is_array() &&
      std::any_of(modifiers.begin(), modifiers.end(), [](const json& m) { return str(m, "type") == "ORDER_MODIFIER"; }))
    return false;
  const json& from = at(node, "from_table");
  if (str(from, "type") != "BASE_TABLE" || str(from, "schema_name").empty() || !at(from, "sample").is_null())
    return false;
  auto held = held_relation(conn, str(from, "schema_name"), str(from, "table_name"));
  return held && (held->table || stored_rows(conn, held->node, depth + 1));
}

// Whether the rows of a query node without an order of its own come in the
// order of a subquery or common table expression that ends in one, or of a
// stored table (itself or through views), read row by row (no grouping,
// aggregate, window or DISTINCT), as the rows of WITH top AS (... ORDER BY
// revenue DESC LIMIT 10) SELECT * FROM top come in the order of revenue.
// `ctes` are the expressions of the nodes around it, by their names
// lower-cased.
bool ordered_source(duck::Connection& conn, const json& node, std::map<std::string, const json*> ctes, int depth = 0) {
  if (depth > 64) return false;
  const json& modifiers = at(node, "modifiers");
  const auto modified = [&](std::string_view type) {
    return modifiers.is_array() &&
           std::any_of(modifiers.begin(), modifiers.end(), [&](const json& m) { return str(m, "type") == type; });
  };
  if (modified("ORDER_MODIFIER")) return true;
  if (modified("DISTINCT_MODIFIER")) return false;
  if (str(node, "type") != "SELECT_NODE" || str(node, "aggregate_handling") != "STANDARD_HANDLING") return false;
  const json& own = at(at(node, "cte_map"), "map");
  if (own.is_array()) {
    for (const auto& entry : own) {
      const json& query = at(at(at(entry, "value"), "query"), "node");
      if (at(entry, "key").is_string() && query.is_object()) {
        ctes[text::ascii_lower(entry["key"].get<std::string>())] = &query;
      }
    }
  }
  const json& groups = at(node, "group_expressions");
  if (groups.is_array() && !groups.empty()) return false;
  if (!at(node, "having").is_null() || !at(node, "qualify").is_null() || !at(node, "sample").is_null()) return false;
  const auto& reducing = reducing_functions(conn);
  if (!row_by_row(at(node, "select_list"), reducing) || !row_by_row(at(node, "where_clause"), reducing) ||
      !row_by_row(modifiers, reducing)) {
    return false;
  }
  const json& from = at(node, "from_table");
  if (!at(from, "sample").is_null()) return false;
  if (str(from, "type") == "SUBQUERY") {
    return ordered_source(conn, at(at(from, "subquery"), "node"), std::move(ctes), depth + 1);
  }
  // A common table expression: a name without a schema, as the check left it.
  if (str(from, "type") == "BASE_TABLE" && str(from, "schema_name").empty()) {
    const auto cte = ctes.find(text::ascii_lower(str(from, "table_name")));
    if (cte != ctes.end()) return ordered_source(conn, *cte->second, std::move(ctes), depth + 1);
  }
  return stored_rows(conn, node, depth);
}

// The order of a view that a query node without an order of its own reads
// row by row: its keys, each naming the view's column as the node sees it
// (by the view's alias or name, and by the column's new name where the
// read renames it), and all the view's columns named so, in their order.
// None unless the view ends in an order whose every key is one of its
// columns by name, as SELECT ... ORDER BY total DESC is. Ordered by the
// keys, the node's rows come in the view's order.
struct ViewOrder {
  json keys;
  std::string binding;
  std::vector<std::string> columns;
};
std::optional<ViewOrder> read_view_order(duck::Connection& conn, const json& node) {
  if (!row_by_row_select(conn, node)) return std::nullopt;
  const json& from = at(node, "from_table");
  if (str(from, "type") != "BASE_TABLE" || str(from, "schema_name").empty() || !at(from, "sample").is_null())
    return std::nullopt;
  auto held = held_relation(conn, str(from, "schema_name"), str(from, "table_name"));
  if (!held || held->table) return std::nullopt;
  const json& modifiers = at(held->node, "modifiers");
  const json* order = nullptr;
  if (modifiers.is_array()) {
    for (const auto& m : modifiers) {
      if (str(m, "type") == "ORDER_MODIFIER" && at(m, "orders").is_array()) order = &m;
    }
  }
  if (!order || at(*order, "orders").empty()) return std::nullopt;
  auto st = conn.prepare(
      "SELECT column_name FROM duckdb_columns() WHERE database_name = current_database() AND schema_name = ? "
      "AND table_name = ? ORDER BY column_index");
  if (!st) return std::nullopt;
  st->bind_text(1, str(from, "schema_name")).bind_text(2, str(from, "table_name"));
  auto r = st->execute();
  if (!r) return std::nullopt;
  ViewOrder out{.keys = json::array(),
                .binding = str(from, "alias").empty() ? str(from, "table_name") : str(from, "alias"),
                .columns = {}};
  // A read that renames the view's columns, as FROM models.top AS t(a, b)
  // does, sees the first ones by the names it gives them.
  const json& renamed = at(from, "column_name_alias");
  if (!renamed.is_null() && !renamed.is_array()) return std::nullopt;
  const std::size_t given = renamed.is_array() ? renamed.size() : 0;
  if (given > r->row_count()) return std::nullopt;
  std::map<std::string, std::string> columns;  // the view's names lower-cased, as the node sees them
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    auto name = r->text(row, 0);
    if (!name || !*name) return std::nullopt;
    std::string seen = **name;
    if (row < given) {
      if (!renamed[row].is_string()) return std::nullopt;
      seen = renamed[row].get<std::string>();
    }
    columns.emplace(text::ascii_lower(**name), seen);
    out.columns.push_back(std::move(seen));
  }
  for (const auto& o : at(*order, "orders")) {
    const json& e = at(o, "expression");
    const json& names = at(e, "column_names");
    if (str(e, "class") != "COLUMN_REF" || !names.is_array() || names.size() != 1 || !names[0].is_string())
      return std::nullopt;
    const auto column = columns.find(text::ascii_lower(names[0].get<std::string>()));
    if (column == columns.end()) return std::nullopt;
    json key = o;
    key["expression"]["column_names"] = json::array({out.binding, column->second});
    out.keys.push_back(std::move(key));
  }
  return out;
}

// The keys alone.
std::optional<json> view_order(duck::Connection& conn, const json& node) {
  auto read = read_view_order(conn, node);
  if (!read) return std::nullopt;
  return std::move(read->keys);
}

// The query node under `node` that reads a view ending in an order row by
// row, where `node` reads it through subqueries and common table
// expressions that are all read row by row, as in SELECT * FROM (SELECT
// order_id FROM models.recent) AS r LIMIT 3: ordered there by the view's
// order, the rows come up to `node` in that order. Null when there is none.
// `ctes` are the expressions of the nodes around it, by their names
// lower-cased.
json* view_reader(duck::Connection& conn, json& node, std::map<std::string, json*> ctes, int depth) {
  if (depth > 64 || !node.is_object()) return nullptr;
  const json& modifiers = at(node, "modifiers");
  if (modifiers.is_array() && std::any_of(modifiers.begin(), modifiers.end(), [](const json& m) {
        return str(m, "type") == "ORDER_MODIFIER" || str(m, "type") == "DISTINCT_MODIFIER";
      }))
    return nullptr;
  if (str(node, "type") != "SELECT_NODE" || str(node, "aggregate_handling") != "STANDARD_HANDLING") return nullptr;
  if (node.contains("cte_map") && node["cte_map"].is_object() && node["cte_map"].contains("map") &&
      node["cte_map"]["map"].is_array()) {
    for (auto& entry : node["cte_map"]["map"]) {
      if (!at(entry, "key").is_string() || !at(at(at(entry, "value"), "query"), "node").is_object()) continue;
      ctes[text::ascii_lower(entry["key"].get<std::string>())] = &entry["value"]["query"]["node"];
    }
  }
  const json& groups = at(node, "group_expressions");
  if (groups.is_array() && !groups.empty()) return nullptr;
  if (!at(node, "having").is_null() || !at(node, "qualify").is_null() || !at(node, "sample").is_null()) return nullptr;
  const auto& reducing = reducing_functions(conn);
  if (!row_by_row(at(node, "select_list"), reducing) || !row_by_row(at(node, "where_clause"), reducing) ||
      !row_by_row(modifiers, reducing))
    return nullptr;
  if (!node.contains("from_table") || !at(node["from_table"], "sample").is_null()) return nullptr;
  json& from = node["from_table"];
  json* inner = nullptr;
  if (str(from, "type") == "SUBQUERY" && from.contains("subquery") && at(from["subquery"], "node").is_object()) {
    inner = &from["subquery"]["node"];
  } else if (str(from, "type") == "BASE_TABLE" && str(from, "schema_name").empty()) {
    const auto cte = ctes.find(text::ascii_lower(str(from, "table_name")));
    if (cte != ctes.end()) inner = cte->second;
  }
  if (inner == nullptr) return nullptr;
  if (read_view_order(conn, *inner)) return inner;
  return view_reader(conn, *inner, std::move(ctes), depth + 1);
}

// The names of the functions and macros in the catalogue all of whose
// forms give the same value for the same arguments, read once. Empty when
// they could not be read.
const Names& consistent_functions(duck::Connection& conn) {
  static std::mutex mutex;
  static std::optional<Names> names;
  return catalogue_names(conn, mutex, names,
                         "SELECT lower(function_name) FROM duckdb_functions() GROUP BY 1 "
                         "HAVING bool_and(coalesce(stability, '') = 'CONSISTENT')");
}

// Whether every function an expression calls is a consistent one.
bool calls_consistent(const json& v, const std::set<std::string, std::less<>>& consistent) {
  if (v.is_array()) {
    return std::all_of(v.begin(), v.end(), [&](const json& item) { return calls_consistent(item, consistent); });
  }
  if (!v.is_object()) return true;
  if (str(v, "class") == "FUNCTION" && !consistent.contains(text::ascii_lower(str(v, "function_name")))) return false;
  for (const auto& [key, item] : v.items()) {
    if (!calls_consistent(item, consistent)) return false;
  }
  return true;
}

// See Analysis::leading_key. `tree` is a statement count_alongside holds for.
std::optional<Analysis::LeadingKey> leading_key(duck::Connection& conn, const json& tree) {
  const json& node = at(at(tree, "statements")[0], "node");
  const json& modifiers = at(node, "modifiers");
  if (!modifiers.is_array() || modifiers.size() != 1) return std::nullopt;
  const json& orders = at(modifiers[0], "orders");
  if (!orders.is_array() || orders.empty()) return std::nullopt;
  const json& first = orders[0];
  const json& key = at(first, "expression");
  const json& names = at(key, "column_names");
  if (str(key, "class") != "COLUMN_REF" || !names.is_array() || names.size() != 1 || !names[0].is_string() ||
      !str(key, "alias").empty()) {
    return std::nullopt;
  }
  const std::string column = names[0].get<std::string>();
  const std::string lower = text::ascii_lower(column);
  const json& select = at(node, "select_list");
  if (!select.is_array()) return std::nullopt;
  int shown = 0;
  for (const auto& item : select) {
    if (str(item, "class") == "STAR") return std::nullopt;
    const std::string alias = text::ascii_lower(str(item, "alias"));
    if (!alias.empty()) {
      if (alias == lower) return std::nullopt;
      continue;
    }
    // Written the same way: a.k may be the field k of a column a, while the
    // order's k is the table's column.
    const json& parts = at(item, "column_names");
    if (str(item, "class") == "COLUMN_REF" && parts.is_array() && parts.size() == 1 && parts[0].is_string() &&
        text::ascii_lower(parts[0].get<std::string>()) == lower) {
      ++shown;
    }
  }
  if (shown != 1) return std::nullopt;
  const auto& consistent = consistent_functions(conn);
  if (consistent.empty() || !calls_consistent(select, consistent) ||
      !calls_consistent(at(node, "where_clause"), consistent) || !calls_consistent(modifiers, consistent)) {
    return std::nullopt;
  }
  auto settings = conn.query("SELECT current_setting('default_order'), current_setting('default_null_order')");
  if (!settings || settings->row_count() != 1) return std::nullopt;
  auto order = settings->text(0, 0);
  auto nulls = settings->text(0, 1);
  if (!order || !*order || !nulls || !*nulls) return std::nullopt;
  const std::string direction = str(first, "type");
  if (!(direction == "ASCENDING" || (direction == "ORDER_DEFAULT" && text::ascii_lower(**order) == "ascending"))) {
    return std::nullopt;
  }
  const std::string null_order = str(first, "null_order");
  const std::string by_default = text::ascii_lower(**nulls);
  bool nulls_first = false;
  if (null_order == "NULLS FIRST") {
    nulls_first = true;
  } else if (null_order == "ORDER_DEFAULT") {
    if (by_default == "nulls_first" || by_default == "nulls_first_on_asc_last_on_desc") {
      nulls_first = true;
    } else if (by_default != "nulls_last" && by_default != "nulls_last_on_asc_first_on_desc") {
      return std::nullopt;
    }
  } else if (null_order != "NULLS LAST") {
    return std::nullopt;
  }
  const json& from = at(node, "from_table");
  return Analysis::LeadingKey{column, nulls_first, TableRef{str(from, "schema_name"), str(from, "table_name")}};
}

constexpr const char* kCredits = "attribution_credits";
constexpr std::size_t kCreditArgCount = 6;

// A DECIMAL constant's number as its text: DuckDB writes its digits
// without the point (30.0 as 300) and the scale beside them. None for any
// other constant, or for a decimal too wide for one JSON integer.
std::optional<std::string> decimal_text(const json& value) {
  const json& type = at(value, "type");
  const json& v = at(value, "value");
  if (str(type, "id") != "DECIMAL" || !v.is_number_integer()) return std::nullopt;
  const json& scale_value = at(at(type, "type_info"), "scale");
  const auto scale = scale_value.is_number_unsigned() ? scale_value.get<std::uint64_t>() : 0;
  std::string digits =
      v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
  const bool negative = digits.starts_with('-');
  if (negative) digits.erase(0, 1);
  if (scale == 0) return std::string(negative ? "-" : "") + digits;
  if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  digits.insert(digits.size() - scale, ".");
  return std::string(negative ? "-" : "") + digits;
}

// The call's arguments by name: named ones by their own, the others by
// their position.
std::expected<CreditArgs, StudioError> credit_args(const json& function) {
  static const char* positional[kCreditArgCount] = {"model",    "conversion",    "start_date",
                                                    "end_date", "lookback_days", "method"};
  CreditArgs out;
  const json& children = at(function, "children");
  if (!children.is_array()) return out;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const json& arg = children[i];
    std::string name = text::ascii_lower(str(arg, "alias"));
    if (name.empty()) {
      if (i >= kCreditArgCount) {
        return std::unexpected(
            StudioError::invalid(fmt::format("{} takes at most {} arguments.", kCredits, kCreditArgCount)));
      }
      name = positional[i];
    }
    const json& value = at(arg, "value");
    if (str(arg, "class") != "CONSTANT" || (at(value, "is_null").is_boolean() && at(value, "is_null").get<bool>())) {
      return std::unexpected(
          StudioError::invalid(fmt::format("{}: give {} as a quoted value or a number.", kCredits, name)));
    }
    const json& v = at(value, "value");
    std::variant<std::int64_t, std::string> held;
    if (auto decimal = decimal_text(value)) {
      held = std::move(*decimal);
    } else if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT64_MAX : true)) {
      held = v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
    } else if (v.is_string()) {
      held = v.get<std::string>();
    } else {
      held = v.dump();
    }
    if (!out.emplace(name, std::move(held)).second) {
      return std::unexpected(StudioError::invalid(fmt::format("{}: {} is given twice.", kCredits, name)));
    }
  }
  return out;
}

// The call replaced, in place, by the subquery of the statement `credits`
// builds for it.
std::optional<StudioError> expand_credits(duck::Connection& conn, json& node, const Credits& credits);

}  // namespace

namespace {

std::expected<Analysis, StudioError> analyzed(duck::Connection& conn, std::string_view sql, const Credits& credits,
                                              bool with_count) {
  if (sqltext::has_nul(sql)) return std::unexpected(StudioError::invalid(kUnreadable));
  const auto text = normalised(sql);
  // Blanks and semicolons alone hold no statement, however they are mixed.
  if (text.find_first_not_of(" \t\n\r\f\v;") == std::string_view::npos) {
    return std::unexpected(StudioError::invalid("Write a SELECT statement first."));
  }
  auto reading = read_with_tables(conn, text);
  if (!reading) return std::unexpected(std::move(reading.error()));
  json tree = json::parse(reading->tree, nullptr, false);
  if (tree.is_discarded()) {
    // DuckDB writes a number literal past a DOUBLE's range as the constant it
    // reads as, a bare Infinity, which no JSON reader takes: that is the
    // statement's number to mend, not the engine's fault.
    if (reading->tree.find("\"value\":Infinity") != std::string::npos ||
        reading->tree.find("\"value\":-Infinity") != std::string::npos)
      return std::unexpected(StudioError::invalid(kTooLarge));
    return std::unexpected(StudioError::engine(errs::Error("DuckDB's reading of the SQL is not JSON")));
  }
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

  const auto* readable = &reading->readable;

  // The common table expressions in scope where the walk is: a query's WITH
  // names are seen inside that query only, so a name not in scope reads the
  // table of that name, which the check then judges.
  std::multiset<std::string> ctes;

  std::set<TableRef> tables;
  std::optional<StudioError> refused;
  const std::string outside =
      "Read warehouse tables by name; functions that run SQL text, name tables in text or read files are not "
      "allowed.";
  std::function<void(json&)> walk = [&](json& v) {
    if (refused) return;
    if (v.is_object()) {
      json* map = v.contains("cte_map") && v["cte_map"].is_object() && v["cte_map"].contains("map")
                      ? &v["cte_map"]["map"]
                      : nullptr;
      if (map != nullptr && map->is_array() && !map->empty()) {
        // Each expression sees those before it, and a recursive one itself
        // in its recursive part only: DuckDB reads its first part before the
        // name stands for it, so a name there is a table. The query they
        // belong to sees them all.
        std::vector<std::string> named;
        auto enter = [&](const std::string& name) {
          named.push_back(name);
          ctes.insert(name);
        };
        for (auto& entry : *map) {
          // DuckDB matches names with ASCII letters alone folded: an
          // expression named with another case of a letter outside ASCII
          // does not stand for a table of the folded name.
          const std::string name = text::ascii_lower(str(entry, "key"));
          const json& node = at(at(at(entry, "value"), "query"), "node");
          const bool recursive = str(node, "type") == "RECURSIVE_CTE_NODE" &&
                                 text::ascii_lower(str(node, "cte_name")) == name && node.contains("right");
          if (!recursive) {
            if (entry.is_object() && entry.contains("value")) walk(entry["value"]);
            enter(name);
            continue;
          }
          json& own = entry["value"]["query"]["node"];
          json right = std::exchange(own["right"], json());
          walk(entry["value"]);
          own["right"] = std::move(right);
          enter(name);
          walk(own["right"]);
        }
        for (auto& [key, item] : v.items()) {
          if (key != "cte_map") walk(item);
        }
        for (const auto& name : named) ctes.erase(ctes.find(name));
        return;
      }
      const std::string type = str(v, "type");
      if (type == "TABLE_FUNCTION" && !is_credits(at(v, "function")) && !allowed_function(at(v, "function"))) {
        const std::string name = str(at(v, "function"), "function_name");
        refused = reads_outside(name)
                      ? StudioError::invalid(outside)
                      : StudioError::invalid(
                            fmt::format("The table function {} is not allowed. Read warehouse tables by name; range, "
                                        "generate_series and unnest are the table functions a statement may use.",
                                        name));
        return;
      }
      if (plans_text(v)) {
        refused = StudioError::invalid(outside);
        return;
      }
      if (refused_function(v)) {
        refused = StudioError::invalid(
            fmt::format("The function {} is not allowed. It reads the engine's settings or DuckDB's catalogue, or "
                        "changes the database, rather than the tables a statement reads.",
                        str(v, "function_name")));
        return;
      }
      // SHOW and DESCRIBE as a table list the catalogue, not a table.
      if (type == "SHOW_REF") {
        refused = StudioError::invalid(outside);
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
          refused = StudioError::invalid(outside);
          return;
        }
        if (schema.empty() && ctes.contains(text::ascii_lower(table))) return;
        // A recursive expression with USING KEY reads its keyed rows as
        // recurring.<its name>; no schema of that name can be read.
        if (text::ascii_lower(schema) == "recurring" && ctes.contains(text::ascii_lower(table))) return;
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
  // After the tables are checked: the statement a call expands to is the
  // engine's own, so its tables are neither checked nor listed.
  if (auto failed = expand_credits(conn, statements[0], credits)) return std::unexpected(std::move(*failed));

  // The count's statement is rendered with the statement itself, in one step.
  const std::string whole = tree.dump();
  const auto unordered = with_count ? unordered_text(tree) : std::nullopt;
  auto rendered = unordered ? row_texts(conn,
                                        "SELECT json_deserialize_sql(CAST(? AS JSON)), "
                                        "json_deserialize_sql(CAST(? AS JSON))",
                                        {whole, *unordered})
                            : row_texts(conn, "SELECT json_deserialize_sql(CAST(? AS JSON))", {whole});
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  Analysis out;
  out.sql = std::string(normalised(rendered->front()));
  if (with_count) {
    out.count_sql = unordered ? std::string(normalised(rendered->back())) : out.sql;
    out.stored_order = plain_filter(conn, tree, *readable);
    // See Analysis::count_alongside: an outermost ORDER BY standing alone.
    out.count_alongside = unordered.has_value() && out.stored_order;
    if (out.count_alongside) out.leading_key = leading_key(conn, tree);
    out.tree = whole;
  }
  out.tables.assign(tables.begin(), tables.end());
  return out;
}

}  // namespace

std::expected<Analysis, StudioError> analyze_with(duck::Connection& conn, std::string_view sql,
                                                  const Credits& credits) {
  return analyzed(conn, sql, credits, false);
}

std::expected<Analysis, StudioError> analyze_for_count(duck::Connection& conn, std::string_view sql,
                                                       const Credits& credits) {
  return analyzed(conn, sql, credits, true);
}

namespace {

std::optional<StudioError> expand_credits(duck::Connection& conn, json& node, const Credits& credits) {
  if (node.is_array()) {
    for (auto& item : node) {
      if (auto failed = expand_credits(conn, item, credits)) return failed;
    }
    return std::nullopt;
  }
  if (!node.is_object()) return std::nullopt;
  if (str(node, "type") != "TABLE_FUNCTION" || !is_credits(at(node, "function"))) {
    for (auto& [key, item] : node.items()) {
      if (auto failed = expand_credits(conn, item, credits)) return failed;
    }
    return std::nullopt;
  }
  // Only a Studio query can expand it; a saved statement has to stand alone.
  if (!credits) return StudioError::invalid(fmt::format("{} runs in a query; a saved model cannot use it.", kCredits));
  auto args = credit_args(at(node, "function"));
  if (!args) return std::move(args.error());
  auto sql = credits(*args);
  if (!sql) return StudioError::invalid(sql.error().chain());
  auto serialized = one_text(conn, "SELECT json_serialize_sql(CAST(? AS VARCHAR))", *sql);
  if (!serialized) return std::move(serialized.error());
  json parsed = json::parse(*serialized, nullptr, false);
  if (parsed.is_discarded()) return StudioError::engine(errs::Error("DuckDB's reading of the SQL is not JSON"));
  const json& statements = at(parsed, "statements");
  if (!statements.is_array() || statements.empty()) {
    return StudioError::engine(
        errs::Error(fmt::format("{}'s statement could not be read: {}", kCredits, at(parsed, "error_message").dump())));
  }
  const std::string alias = str(node, "alias");
  json out = json::object();
  out["type"] = "SUBQUERY";
  out["alias"] = alias.empty() ? std::string(kCredits) : alias;
  out["sample"] = at(node, "sample");
  out["query_location"] = at(node, "query_location");
  out["subquery"] = statements[0];
  out["column_name_alias"] = at(node, "column_name_alias").is_null() ? json::array() : at(node, "column_name_alias");
  node = std::move(out);
  return std::nullopt;
}

// Whether rowid in an order of the statement's rows names something else
// than the row id of the table it reads: a column of that name, the
// table's or one the statement shows. It then names that column, which
// breaks no tie. So too when the columns could not be read.
bool row_id_shadowed(duck::Connection& conn, const Analysis& analysis, const json& node) {
  const json& select = at(node, "select_list");
  if (select.is_array()) {
    for (const auto& item : select) {
      if (text::ascii_lower(str(item, "alias")) == "rowid") return true;
    }
  }
  if (analysis.tables.size() != 1) return true;
  auto st = conn.prepare(
      "SELECT count(*) FROM duckdb_columns() WHERE schema_name = ? AND table_name = ? AND lower(column_name) = "
      "'rowid'");
  if (!st) return true;
  st->bind_text(1, analysis.tables.front().schema);
  st->bind_text(2, analysis.tables.front().table);
  auto r = st->execute();
  if (!r || r->row_count() != 1) return true;
  auto n = r->int64(0, 0);
  return !n || !*n || **n != 0;
}

}  // namespace

std::expected<std::string, StudioError> in_one_order(duck::Connection& conn, const Analysis& analysis,
                                                     std::size_t columns) {
  json tree = json::parse(analysis.tree, nullptr, false);
  if (tree.is_discarded() || columns == 0) return analysis.sql;
  json& statements = tree["statements"];
  if (!statements.is_array() || statements.size() != 1) return analysis.sql;
  json& node = statements[0]["node"];
  if (!node.is_object() || !node.contains("modifiers") || !node["modifiers"].is_array()) return analysis.sql;
  json& modifiers = node["modifiers"];
  json* order = nullptr;
  for (auto& m : modifiers) {
    if (str(m, "type") == "ORDER_MODIFIER" && m.contains("orders") && m["orders"].is_array()) order = &m;
  }
  // Rows of one stored table come in its order, rows the statement writes
  // in its own and rows of an ordered subquery in that one's; ordered, the
  // ties of one stored table go by the row id, one number however wide the rows.
  if (!order && (analysis.stored_order || written_rows(conn, tree) || ordered_source(conn, node, {}))) {
    return analysis.sql;
  }
  if (order) {
    for (const auto& o : (*order)["orders"]) {
      if (str(at(o, "expression"), "class") == "STAR") return analysis.sql;  // ORDER BY ALL
    }
  }
  // DuckDB's own reading of the keys added: a row id, then result columns by position.
  auto model = one_text(conn, "SELECT json_serialize_sql(CAST(? AS VARCHAR))", "SELECT 1 ORDER BY rowid, 1");
  if (!model) return std::unexpected(std::move(model.error()));
  json read = json::parse(*model, nullptr, false);
  if (read.is_discarded()) return analysis.sql;
  const json& shown = at(at(at(read, "statements")[0], "node"), "modifiers");
  if (!shown.is_array() || shown.empty() || !at(shown[0], "orders").is_array() || at(shown[0], "orders").size() != 2)
    return analysis.sql;
  const json& by_row_id = at(shown[0], "orders")[0];
  const json& by_position = at(shown[0], "orders")[1];
  if (!at(at(by_position, "expression"), "value").is_object()) return analysis.sql;
  // A view read through subqueries is ordered where it is read: by its own
  // order, its ties by all its columns; the rows keep that order on their way up.
  std::optional<json> own_view = order ? std::nullopt : view_order(conn, node);
  if (!order && !own_view) {
    if (json* inner = view_reader(conn, node, {}, 0)) {
      auto view = read_view_order(conn, *inner);
      if (view && inner->contains("modifiers") && (*inner)["modifiers"].is_array()) {
        json keys = std::move(view->keys);
        for (const auto& column : view->columns) {
          json key = by_row_id;
          key["expression"]["column_names"] = json::array({view->binding, column});
          keys.push_back(std::move(key));
        }
        json modifier = shown[0];
        modifier["orders"] = std::move(keys);
        auto& inner_modifiers = (*inner)["modifiers"];
        inner_modifiers.insert(inner_modifiers.begin(), std::move(modifier));
        auto rendered = one_text(conn, "SELECT json_deserialize_sql(CAST(? AS JSON))", tree.dump());
        if (!rendered) return std::unexpected(std::move(rendered.error()));
        return std::string(normalised(*rendered));
      }
    }
  }
  // A view's own order goes first, its ties by the result columns.
  json added = own_view.value_or(json::array());
  if (order && analysis.stored_order && !row_id_shadowed(conn, analysis, node)) {
    added.push_back(by_row_id);
  } else {
    for (std::size_t n = 1; n <= columns; ++n) {
      json key = by_position;
      key["expression"]["value"]["value"] = n;
      added.push_back(std::move(key));
    }
  }
  if (order) {
    for (auto& key : added) (*order)["orders"].push_back(std::move(key));
  } else {
    // Before any LIMIT, which then takes the first rows of that order.
    json modifier = shown[0];
    modifier["orders"] = std::move(added);
    modifiers.insert(modifiers.begin(), std::move(modifier));
  }
  auto rendered = one_text(conn, "SELECT json_deserialize_sql(CAST(? AS JSON))", tree.dump());
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return std::string(normalised(*rendered));
}

std::expected<std::vector<TableRef>, StudioError> tables_named(duck::Connection& conn, std::string_view sql) {
  auto serialized = one_text(conn, "SELECT json_serialize_sql(CAST(? AS VARCHAR))", sql);
  if (!serialized) return std::unexpected(std::move(serialized.error()));
  json parsed = json::parse(*serialized, nullptr, false);
  if (parsed.is_discarded())
    return std::unexpected(StudioError::engine(errs::Error("DuckDB's reading of the SQL is not JSON")));
  if (!at(parsed, "statements").is_array())
    return std::unexpected(StudioError::engine(
        errs::Error(fmt::format("The statement could not be read: {}", at(parsed, "error_message").dump()))));
  std::set<TableRef> found;
  std::function<void(const json&)> walk = [&](const json& v) {
    if (v.is_array()) {
      for (const auto& e : v) walk(e);
      return;
    }
    if (!v.is_object()) return;
    if (str(v, "type") == "BASE_TABLE" && !str(v, "schema_name").empty())
      found.insert(TableRef{str(v, "schema_name"), str(v, "table_name")});
    for (const auto& [key, member] : v.items()) walk(member);
  };
  walk(at(parsed, "statements"));
  return std::vector<TableRef>(found.begin(), found.end());
}

}  // namespace tarvo_engine::studio
