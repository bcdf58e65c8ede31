#include "engine/identity_graph/columns.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/identity_graph/refusal.hpp"
#include "sqltext/quote.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::identity_graph {
namespace {

constexpr int kSampleRows = 200;
constexpr int kKeyRows = 10000;
constexpr int kMostKeys = 1000;
constexpr int kKeyDepth = 3;

const std::string kChanged =
    "The selected table changed or its columns are unavailable. Reload the columns before saving.";

enum class Kind { Text, Json, Nested, Other };

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Kind column_kind(std::string_view type) {
  std::string upper = ascii_upper(text::trim_ascii(type));
  if (upper == "VARCHAR") return Kind::Text;
  if (upper == "JSON") return Kind::Json;
  if (upper.starts_with("MAP") || upper.starts_with("STRUCT")) return Kind::Nested;
  return Kind::Other;
}

std::string display_type(std::string_view type) {
  std::string upper = ascii_upper(type);
  if (!upper.empty() && upper.back() == ']') return "array";
  std::string base(text::trim_ascii(std::string_view(upper).substr(0, upper.find('('))));
  if (base == "MAP" || base == "STRUCT" || base == "JSON") return "object";
  for (std::string_view t : {"DATE", "TIME", "TIMESTAMP", "TIMESTAMP_S", "TIMESTAMP_MS", "TIMESTAMP_NS",
                             "TIMESTAMP WITH TIME ZONE", "INTERVAL"}) {
    if (base == t) return "timestamp";
  }
  for (std::string_view t : {"FLOAT", "DOUBLE", "DECIMAL"}) {
    if (base == t) return "float";
  }
  for (std::string_view t : {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
                             "UBIGINT", "UHUGEINT"}) {
    if (base == t) return "integer";
  }
  if (base == "BOOLEAN") return "boolean";
  return "string";
}

bool digit(char c) { return c >= '0' && c <= '9'; }

std::string observed_type(const nlohmann::json& v) {
  if (v.is_null()) return "unknown";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "float";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  const auto& s = v.get_ref<const std::string&>();
  bool stamp = s.size() >= 16 && digit(s[0]) && digit(s[1]) && digit(s[2]) && digit(s[3]) && s[4] == '-' &&
               digit(s[5]) && digit(s[6]) && s[7] == '-' && digit(s[8]) && digit(s[9]) &&
               (s[10] == 'T' || s[10] == ' ') && digit(s[11]) && digit(s[12]) && s[13] == ':';
  return stamp ? "timestamp" : "string";
}

bool valid_part(std::string_view part) {
  if (part.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(part.front())) return false;
  return std::all_of(part.begin(), part.end(), [&](char c) { return letter(c) || digit(c); });
}

bool valid_path(std::string_view path) {
  while (true) {
    auto dot = path.find('.');
    if (!valid_part(path.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    path.remove_prefix(dot + 1);
  }
}

// The types seen of one key path, in order of first sight.
struct Seen {
  std::vector<std::pair<std::string, int>> counts;
  void add(const std::string& type) {
    for (auto& [t, n] : counts) {
      if (t == type) {
        ++n;
        return;
      }
    }
    counts.emplace_back(type, 1);
  }
  std::string winner() const {
    std::string best = "unknown";
    int most = 0;
    for (const auto& [t, n] : counts) {
      if (t == "unknown") continue;
      if (n > most) {
        best = t;
        most = n;
      }
    }
    return best;
  }
};

void gather(const nlohmann::json& object, const std::string& parent, int depth, std::map<std::string, Seen>& paths) {
  for (const auto& [key, value] : object.items()) {
    // A key holding a dot would read as a nested path, which is not it.
    if (key.find('.') != std::string::npos) continue;
    std::string path = fmt::format("{}.{}", parent, key);
    paths[path].add(observed_type(value));
    if (value.is_object() && depth < kKeyDepth) gather(value, path, depth + 1, paths);
  }
}

}  // namespace

std::expected<std::vector<std::pair<std::string, std::string>>, errs::Error> described_columns(duck::Connection& conn,
                                                                                               std::string_view schema,
                                                                                               std::string_view table) {
  auto result = conn.query(fmt::format("DESCRIBE SELECT * FROM {}", sqltext::qualified(schema, table)));
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t row = 0; row < result->row_count(); ++row) {
    auto name = result->text(row, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    auto type = result->text(row, 1);
    if (!type) return std::unexpected(std::move(type.error()));
    out.emplace_back(name->value_or(""), type->value_or(""));
  }
  return out;
}

std::expected<std::vector<Property>, errs::Error> table_columns(duck::Connection& conn, std::string_view schema,
                                                                std::string_view table) {
  auto columns = described_columns(conn, schema, table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::string relation = sqltext::qualified(schema, table);

  // One sample of the text, JSON and nested columns together.
  std::vector<std::size_t> sampled;
  std::string exprs;
  for (std::size_t i = 0; i < columns->size(); ++i) {
    auto kind = column_kind((*columns)[i].second);
    if (kind == Kind::Other) continue;
    std::string quoted = sqltext::identifier((*columns)[i].first);
    exprs += (exprs.empty() ? "" : ", ") + (kind == Kind::Text ? fmt::format("CAST({} AS VARCHAR)", quoted)
                                                               : fmt::format("CAST(to_json({}) AS VARCHAR)", quoted));
    sampled.push_back(i);
  }
  std::vector<std::vector<nlohmann::json>> objects(columns->size());
  std::vector<int> non_null(columns->size(), 0);
  if (!sampled.empty()) {
    auto sample = conn.query(fmt::format("SELECT {} FROM {} LIMIT {}", exprs, relation, kSampleRows));
    if (!sample) return std::unexpected(std::move(sample.error()));
    for (std::size_t row = 0; row < sample->row_count(); ++row) {
      for (std::size_t k = 0; k < sampled.size(); ++k) {
        auto value = sample->text(row, k);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value) continue;
        ++non_null[sampled[k]];
        auto doc = nlohmann::json::parse(**value, nullptr, /*allow_exceptions=*/false);
        if (doc.is_object()) objects[sampled[k]].push_back(std::move(doc));
      }
    }
  }

  std::vector<Property> out;
  for (std::size_t i = 0; i < columns->size(); ++i) {
    const auto& [name, type] = (*columns)[i];
    auto kind = column_kind(type);
    bool object = kind == Kind::Json || kind == Kind::Nested ||
                  (kind == Kind::Text && non_null[i] > 0 && static_cast<int>(objects[i].size()) * 2 > non_null[i]);
    out.push_back({.path = name, .data_type = object ? "object" : display_type(type), .parent = ""});
    if (!object) continue;
    std::map<std::string, Seen> paths;
    for (const auto& o : objects[i]) gather(o, name, 1, paths);
    if (kind == Kind::Json) {
      std::string quoted = sqltext::identifier(name);
      auto keys = conn.query(
          fmt::format("SELECT DISTINCT k FROM (SELECT unnest(json_keys({0})) AS k FROM (SELECT {0} FROM {1} WHERE "
                      "json_type({0}) = 'OBJECT' LIMIT {2})) LIMIT {3}",
                      quoted, relation, kKeyRows, kMostKeys));
      if (!keys) return std::unexpected(std::move(keys.error()));
      for (std::size_t row = 0; row < keys->row_count(); ++row) {
        auto key = keys->text(row, 0);
        if (!key) return std::unexpected(std::move(key.error()));
        if (*key && (*key)->find('.') == std::string::npos) paths.try_emplace(fmt::format("{}.{}", name, **key));
      }
    }
    for (const auto& [path, seen] : paths) {
      if (!valid_path(path)) continue;
      out.push_back({.path = path, .data_type = seen.winner(), .parent = name});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Property& a, const Property& b) { return a.path < b.path; });
  return out;
}

errs::Error already_mapped(std::string_view column, std::string_view owner) {
  return refusal(
      fmt::format("Column \"{}\" is already mapped on this {}. Remove the existing mapping first.", column, owner));
}

std::expected<void, errs::Error> check_column_mappings(duck::Connection& conn, std::string_view schema,
                                                       std::string_view table, const std::vector<NewMapping>& entries,
                                                       const std::optional<std::set<std::string>>& taken,
                                                       std::string_view owner) {
  auto columns = described_columns(conn, schema, table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::set<std::string, std::less<>> names;
  for (const auto& [name, type] : *columns) names.insert(name);
  std::optional<std::set<std::string, std::less<>>> paths;
  bool dotted = std::any_of(entries.begin(), entries.end(),
                            [](const NewMapping& e) { return e.column.find('.') != std::string::npos; });
  if (dotted) {
    auto props = table_columns(conn, schema, table);
    if (!props) return std::unexpected(std::move(props.error()));
    paths.emplace();
    for (const auto& p : *props) paths->insert(p.path);
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& e : entries) {
    std::string_view column = e.column;
    bool accepted = false;
    if (column.find('.') != std::string_view::npos) {
      if (!valid_path(column) || !paths || paths->empty()) return std::unexpected(refusal(kChanged));
      for (std::size_t dot = column.find('.'); dot != std::string_view::npos; dot = column.find('.', dot + 1)) {
        if (paths->contains(column.substr(0, dot))) accepted = true;
      }
    }
    if (!accepted && !names.contains(column)) return std::unexpected(refusal(kChanged));
    if (!seen.insert(e.column).second) {
      return std::unexpected(refusal(
          fmt::format("Column \"{}\" is mapped twice. Each column may map to only one identifier type.", e.column)));
    }
    if (taken && taken->contains(e.column)) return std::unexpected(already_mapped(e.column, owner));
  }
  return {};
}

}  // namespace tarvo_engine::identity_graph
