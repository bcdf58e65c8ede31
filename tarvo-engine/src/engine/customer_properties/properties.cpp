/*
 * Finds the keys in the customers' JSON properties and gives each a column name, a type and the
 * sources that carry it. One query samples the merged customer list and counts value types and
 * text shapes per key; a second samples the source records for source ids and times. Discovery
 * joins the two results on the raw key, turns the counts into a type, and keeps one property per
 * normalized name. The result columns are read by position, so each select list and its reading
 * loop must change together.
 */
#include "engine/customer_properties/properties.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/customer_properties/columns.hpp"
#include "sqltext/quote.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::customer_properties {
namespace {

constexpr int kSample = 50000;
// Fixed width with the largest unit first, so comparing two of these texts as strings also
// compares them in time.
constexpr const char* kTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

// Objects, arrays and nulls are dropped before grouping, so a key that holds nothing else yields
// no row. The date pattern is anchored at both ends, the timestamp pattern only at the start, so
// fractions or a zone may follow the seconds. Doubled braces are fmt escapes: {{4}} reaches DuckDB
// as {4}.
std::string types_query() {
  return fmt::format(
      "WITH sampled AS (SELECT properties FROM {0} WHERE properties IS NOT NULL AND json_type(properties) = 'OBJECT' "
      "LIMIT {1}), cells AS (SELECT p.key AS prop_key, p.type AS jtype, CASE WHEN p.type = 'VARCHAR' THEN "
      "json_extract_string(p.value, '$') END AS str_val FROM sampled, json_each(sampled.properties) AS p WHERE p.type "
      "NOT IN ('OBJECT', 'ARRAY', 'NULL')) SELECT prop_key, array_to_string(list(DISTINCT jtype), ',') AS types, "
      "count(*) FILTER (WHERE jtype = 'VARCHAR' AND str_val IS NOT NULL AND str_val <> '') AS v_total, count(*) FILTER "
      "(WHERE jtype = 'VARCHAR' AND regexp_matches(str_val, '^[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}$')) AS iso_d, count(*) "
      "FILTER (WHERE jtype = 'VARCHAR' AND regexp_matches(str_val, "
      "'^[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}[T ][0-9]{{2}}:[0-9]{{2}}:[0-9]{{2}}')) AS iso_ts FROM cells GROUP BY "
      "prop_key ORDER BY prop_key",
      sqltext::qualified("identity", "customer_list"), kSample);
}

std::string sources_query() {
  return fmt::format(
      "WITH sampled AS (SELECT source_id, COALESCE(source_updated_at, changed_at) AS at, properties FROM "
      "models.customer_source_records WHERE NOT COALESCE(is_deleted, FALSE) AND properties IS NOT NULL AND "
      "json_type(properties) = 'OBJECT' LIMIT {}) SELECT p.key, s.source_id, strftime(max(s.at), {}) FROM sampled AS "
      "s, json_each(s.properties) AS p WHERE p.type NOT IN ('OBJECT', 'ARRAY', 'NULL') GROUP BY p.key, s.source_id",
      kSample, sqltext::literal(kTimeFormat));
}

struct KeySources {
  std::set<std::string> ids;
  std::optional<std::string> last_seen;
};

std::expected<std::map<std::string, KeySources>, errs::Error> key_sources(duck::Connection& conn) {
  std::map<std::string, KeySources> out;
  auto exists = model_relation_exists(conn, "customer_source_records");
  if (!exists) return std::unexpected(std::move(exists.error()));
  // Without source records the properties are still listed, only with no sources and no last-seen
  // time.
  if (!*exists) return out;
  auto rows = conn.query(sources_query());
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (std::size_t row = 0; row < rows->row_count(); ++row) {
    std::optional<std::string> cells[3];
    for (std::size_t k = 0; k < 3; ++k) {
      auto cell = rows->text(row, k);
      if (!cell) return std::unexpected(std::move(cell.error()));
      cells[k] = std::move(*cell);
    }
    auto& entry = out[cells[0].value_or("")];
    if (cells[1]) entry.ids.insert(*cells[1]);
    // The query gives one time per key and source; this keeps the latest across sources.
    // "2024-05-01T09:00:00Z" replaces "2024-04-30T23:59:59Z" by plain string comparison.
    if (cells[2] && (!entry.last_seen || *cells[2] > *entry.last_seen)) entry.last_seen = cells[2];
  }
  return out;
}

SeenTypes parsed(std::string_view types, std::int64_t texts, std::int64_t dates, std::int64_t timestamps) {
  SeenTypes seen{.texts = texts, .dates = dates, .timestamps = timestamps};
  while (!types.empty()) {
    auto comma = types.find(',');
    auto part = text::trim_ascii(types.substr(0, comma));
    if (!part.empty() && part != "NULL") seen.json_types.emplace_back(part);
    // Needed to end the loop: npos + 1 wraps to 0, so nothing would be removed and the last part
    // would be read forever.
    if (comma == std::string_view::npos) break;
    types.remove_prefix(comma + 1);
  }
  // The query's DISTINCT list has no set order. Sorting makes the result stable and puts repeats
  // side by side, as unique requires.
  std::sort(seen.json_types.begin(), seen.json_types.end());
  seen.json_types.erase(std::unique(seen.json_types.begin(), seen.json_types.end()), seen.json_types.end());
  return seen;
}

}  // namespace

std::pair<std::string, std::string> property_type(const SeenTypes& seen) {
  const auto& t = seen.json_types;
  if (t.empty()) return {"VARCHAR", "string"};
  if (t.size() == 1) {
    const auto& only = t.front();
    if (only == "BIGINT" || only == "UBIGINT") return {"BIGINT", "integer"};
    if (only == "DOUBLE") return {"DOUBLE", "number"};
    if (only == "BOOLEAN") return {"BOOLEAN", "boolean"};
    // Without the check for texts, a key holding only empty strings would compare 0 with 0 and
    // become a DATE.
    if (only == "VARCHAR" && seen.texts > 0) {
      // Every non-empty text must fit. 10 texts with 10 dates give DATE, but 9 dates and 1
      // timestamp match neither count and fall back to VARCHAR.
      if (seen.dates == seen.texts) return {"DATE", "date"};
      if (seen.timestamps == seen.texts) return {"TIMESTAMP", "timestamp"};
    }
    return {"VARCHAR", "string"};
  }
  // Reached with two or more types. BIGINT with DOUBLE gives DOUBLE, while BIGINT with VARCHAR
  // gives VARCHAR, which can hold both.
  bool numbers = std::all_of(t.begin(), t.end(),
                             [](const std::string& x) { return x == "BIGINT" || x == "UBIGINT" || x == "DOUBLE"; });
  return numbers ? std::pair<std::string, std::string>{"DOUBLE", "number"}
                 : std::pair<std::string, std::string>{"VARCHAR", "string"};
}

std::expected<std::vector<SourceProperty>, errs::Error> discover_source_properties(duck::Connection& conn) {
  auto exists = customer_list_exists(conn);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<SourceProperty>{};
  auto rows = conn.query(types_query());
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto sources = key_sources(conn);
  if (!sources) return std::unexpected(std::move(sources.error()));

  std::map<std::string, SourceProperty> by_name;
  for (std::size_t row = 0; row < rows->row_count(); ++row) {
    auto key = rows->text(row, 0);
    if (!key) return std::unexpected(std::move(key.error()));
    auto types = rows->text(row, 1);
    if (!types) return std::unexpected(std::move(types.error()));
    std::int64_t counts[3] = {0, 0, 0};
    for (std::size_t k = 0; k < 3; ++k) {
      auto n = rows->int64(row, 2 + k);
      if (!n) return std::unexpected(std::move(n.error()));
      counts[k] = n->value_or(0);
    }
    std::string raw = key->value_or("");
    auto name = normalize_column(raw);
    // A key that gives no valid column name is left out without an error.
    if (!name) continue;
    auto [duckdb_type, display] = property_type(parsed(types->value_or(""), counts[0], counts[1], counts[2]));
    SourceProperty property{.key = raw, .name = *name, .duckdb_type = duckdb_type, .display_type = display};
    // Looked up by the raw key, because the source records are grouped by the key as written, not
    // by its column name.
    if (auto it = sources->find(raw); it != sources->end()) {
      property.sources.assign(it->second.ids.begin(), it->second.ids.end());
      property.last_seen = it->second.last_seen;
    }
    // Passed as an lvalue, so the map copies it and the property can still be moved in on the next
    // line.
    auto [it, fresh] = by_name.try_emplace(*name, property);
    // The winner replaces the whole entry: type, sources and last-seen time of the other key are
    // dropped, not merged.
    if (!fresh && raw == *name && it->second.key != *name) it->second = std::move(property);
  }
  std::vector<SourceProperty> out;
  // The map is ordered by name, which gives the ascending order of the result.
  for (auto& [name, property] : by_name) out.push_back(std::move(property));
  return out;
}

}  // namespace tarvo_engine::customer_properties
