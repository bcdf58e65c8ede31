#include "engine/destinations/push_sql.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "engine/destinations/bigquery.hpp"
#include "ingest/schema/quote.hpp"

namespace tarvo_engine::destinations::push {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += between;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> each(const std::vector<std::string>& names, std::string_view pattern) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(fmt::format(fmt::runtime(pattern), n));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<unsigned long> number(std::string_view s) {
  s = trim(s);
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

const char* decimal_type(std::string_view rest) {
  while (!rest.empty() && (rest.front() == '(' || std::isspace(static_cast<unsigned char>(rest.front())))) {
    rest.remove_prefix(1);
  }
  while (!rest.empty() && (rest.back() == ')' || std::isspace(static_cast<unsigned char>(rest.back())))) {
    rest.remove_suffix(1);
  }
  auto comma = rest.find(',');
  if (comma == std::string_view::npos || rest.find(',', comma + 1) != std::string_view::npos) return "NUMERIC";
  auto p = number(rest.substr(0, comma));
  auto s = number(rest.substr(comma + 1));
  if (!p || !s) return "NUMERIC";
  return *s <= 9 && *p >= *s && *p - *s <= 29 ? "NUMERIC" : "BIGNUMERIC";
}

}  // namespace

std::optional<std::string> writable_name(std::string_view what, std::string_view name) {
  if (name.find_first_of("`\n\r") == std::string_view::npos) return std::nullopt;
  return fmt::format("{} {} holds a backquote or a line break, which BigQuery names cannot hold here.", what, name);
}

std::string column_list(const std::vector<std::string>& names) { return joined(each(names, "`{}`"), ", "); }

std::string qualified(std::string_view schema, std::string_view name) {
  std::string table;
  for (char c : name) {
    table += c;
    if (c == '"') table += '"';
  }
  return fmt::format("\"{}\".\"{}\"", schema, table);
}

std::vector<std::string> merge_conditions(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    std::string quoted = "`";
    for (char c : key) {
      if (c == '\\' || c == '`') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('`');
    out.push_back("T." + quoted + " IS NOT DISTINCT FROM S." + quoted);
  }
  return out;
}

std::string merge_on(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& condition : merge_conditions(keys)) out += (out.empty() ? "" : " AND ") + condition;
  return out;
}

std::string merge_sql(const bigquery::BigQuery& bq, std::string_view target, std::string_view staging,
                      const std::vector<std::string>& columns, const std::vector<std::string>& keys) {
  return fmt::format(
      "MERGE INTO {} AS T USING {} AS S ON {} WHEN MATCHED THEN UPDATE SET {} WHEN NOT MATCHED THEN INSERT ({}) "
      "VALUES ({})",
      bq.table_path(target), bq.table_path(staging), merge_on(keys), joined(each(columns, "`{0}` = S.`{0}`"), ", "),
      column_list(columns), joined(each(columns, "S.`{}`"), ", "));
}

std::string replace_dates_sql(const bigquery::BigQuery& bq, std::string_view target, std::string_view staging,
                              const std::vector<std::string>& columns, std::string_view date_column) {
  const auto t = bq.table_path(target);
  const auto s = bq.table_path(staging);
  const auto list = column_list(columns);
  return fmt::format(
      "BEGIN TRANSACTION;\n"
      "DELETE FROM {0} WHERE CAST(`{2}` AS DATE) IN (SELECT DISTINCT CAST(`{2}` AS DATE) FROM {1} WHERE `{2}` IS NOT "
      "NULL);\n"
      "INSERT INTO {0} ({3}) SELECT {3} FROM {1};\n"
      "COMMIT TRANSACTION;",
      t, s, date_column, list);
}

std::string replace_all_sql(const bigquery::BigQuery& bq, std::string_view target, std::string_view staging,
                            const std::vector<std::string>& columns) {
  const auto list = column_list(columns);
  return fmt::format(
      "BEGIN TRANSACTION;\n"
      "DELETE FROM {0} WHERE true;\n"
      "INSERT INTO {0} ({2}) SELECT {2} FROM {1};\n"
      "COMMIT TRANSACTION;",
      bq.table_path(target), bq.table_path(staging), list);
}

std::string append_sql(const bigquery::BigQuery& bq, std::string_view target, std::string_view staging,
                       const std::vector<std::string>& columns) {
  const auto list = column_list(columns);
  return fmt::format(
      "BEGIN TRANSACTION;\n"
      "INSERT INTO {0} ({2}) SELECT {2} FROM {1};\n"
      "COMMIT TRANSACTION;",
      bq.table_path(target), bq.table_path(staging), list);
}

const char* bigquery_type(std::string_view duckdb_type) {
  std::string t(trim(duckdb_type));
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string_view v = t;
  if (v.empty()) return "STRING";
  if (v.ends_with(']')) return "JSON";
  for (std::string_view p : {"STRUCT", "MAP", "UNION", "LIST"}) {
    if (v.starts_with(p)) return "JSON";
  }
  if (v == "JSON") return "JSON";
  if (v == "BOOLEAN") return "BOOLEAN";
  for (std::string_view n : {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER"}) {
    if (v == n) return "INTEGER";
  }
  for (std::string_view n : {"UBIGINT", "HUGEINT", "UHUGEINT"}) {
    if (v == n) return "NUMERIC";
  }
  if (v.starts_with("DECIMAL")) return decimal_type(v.substr(7));
  for (std::string_view n : {"REAL", "FLOAT", "DOUBLE"}) {
    if (v == n) return "FLOAT";
  }
  if (v == "DATE") return "DATE";
  if (v == "TIME") return "TIME";
  if (v.starts_with("TIMESTAMP")) return "TIMESTAMP";
  return "STRING";
}

std::string full_export(std::string_view qualified_table) {
  return fmt::format("SELECT CAST(to_json(t) AS VARCHAR) FROM {} AS t", qualified_table);
}

namespace {

// Whether an integer's decimal digits (no sign) name a value beyond 2^53 - 1.
bool beyond_exact_double(std::string_view digits) {
  constexpr std::string_view kLargest = "9007199254740991";
  if (digits.size() != kLargest.size()) return digits.size() > kLargest.size();
  return digits > kLargest;
}

}  // namespace

void append_loadable(std::string& out, std::string_view row) {
  // Most rows need nothing: no non-finite double, no long integer and no
  // fraction written without its leading zero (DuckDB writes a DECIMAL(18,18)
  // as .5, which is no JSON).
  bool plain = row.find_first_of("NI") == std::string_view::npos;
  for (std::string_view bare : {":.", ",.", "[.", "-."}) plain = plain && row.find(bare) == std::string_view::npos;
  for (std::size_t run = 0, i = 0; plain && i < row.size(); ++i) {
    run = row[i] >= '0' && row[i] <= '9' ? run + 1 : 0;
    plain = run < 16;
  }
  if (plain) {
    out += row;
    return;
  }
  int depth = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (c == '"') {
      // A string, copied whole with its escapes.
      std::size_t end = i + 1;
      while (end < row.size() && row[end] != '"') end += row[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, row.size());
      out.append(row.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    const auto rest = row.substr(i);
    if (rest.starts_with("NaN")) {
      out += "\"NaN\"";
      i += 2;
      continue;
    }
    if (rest.starts_with("Infinity")) {
      out += "\"inf\"";
      i += 7;
      continue;
    }
    if (rest.starts_with("-Infinity")) {
      out += "\"-inf\"";
      i += 8;
      continue;
    }
    if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
      // A number, taken whole: a column's integer has no fraction and no
      // exponent.
      const std::size_t digits_at = i + (c == '-' ? 1 : 0);
      std::size_t end = digits_at;
      bool integer = true;
      while (end < row.size() && ((row[end] >= '0' && row[end] <= '9') || row[end] == '.' || row[end] == 'e' ||
                                  row[end] == 'E' || row[end] == '+' || row[end] == '-')) {
        integer = integer && row[end] >= '0' && row[end] <= '9';
        ++end;
      }
      const auto number = row.substr(i, end - i);
      if (digits_at < row.size() && row[digits_at] == '.') {
        out += c == '-' ? "-0" : "0";
        out += number.substr(c == '-' ? 1 : 0);
      } else if (depth == 1 && integer && end > digits_at &&
                 beyond_exact_double(row.substr(digits_at, end - digits_at))) {
        out += '"';
        out += number;
        out += '"';
      } else {
        out += number;
      }
      i = end - 1;
      continue;
    }
    out += c;
  }
}

std::string window_export(std::string_view qualified_table, std::string_view load_time_column) {
  const auto c = tarvo_ingest::schema::quote(load_time_column);
  return fmt::format("{}\nWHERE {} > CAST(? AS TIMESTAMP) AND {} <= CAST(? AS TIMESTAMP)", full_export(qualified_table),
                     c, c);
}

std::string upto_export(std::string_view qualified_table, std::string_view load_time_column) {
  const auto c = tarvo_ingest::schema::quote(load_time_column);
  return fmt::format("{}\nWHERE {} IS NULL OR {} <= CAST(? AS TIMESTAMP)", full_export(qualified_table), c, c);
}

std::string probe(std::string_view qualified_table, const std::optional<std::string>& load_time_column,
                  std::string_view now) {
  std::string mark = load_time_column
                         ? fmt::format("CAST(max({}) AS VARCHAR)", tarvo_ingest::schema::quote(*load_time_column))
                         : fmt::format("'{}'", now);
  return fmt::format("SELECT {}, count(*) FROM {}", mark, qualified_table);
}

}  // namespace tarvo_engine::destinations::push
