// ingest/quality/kinds.hpp: the pieces of SQL that data-quality checks are
// built from, and the count formatting of their messages.
//
//   Target t{"raw", "shop_3f2a9c1e77b0_orders"};
//   t.sql();                                   // "raw"."shop_3f2a9c1e77b0_orders"
//   kinds::column_sql("payload.user.email");   // "payload"."user"."email"
//   kinds::thousands(1234567);                 // "1,234,567"
//
// Every name and value of a user's settings reaches SQL through these, and
// they quote through sqltext only. Nothing here runs SQL.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::quality {

// The warehouse table a check reads.
struct Target {
  std::string schema;
  std::string table;

  // The quoted schema and the quoted table joined by ".".
  std::string sql() const;
  // schema.table, unquoted, as subjects are written.
  std::string subject() const;
  bool operator==(const Target&) const = default;
};

namespace kinds {

// The six words that count as null-like unless a check names its own.
const std::vector<std::string>& default_keywords();

// Each dot-separated piece quoted as an identifier, joined by "."; DuckDB
// reads the path as nested struct fields.
std::string column_sql(std::string_view path);
// (before the first ".", after it) when both are non-empty.
std::optional<std::pair<std::string, std::string>> split_subject(std::string_view subject);
// An SQL text literal.
std::string text(std::string_view value);
// 1234567 -> "1,234,567"; -1234 -> "-1,234".
std::string thousands(std::int64_t n);
// Lower case as DuckDB's lower() gives it, each code point of every script
// by its simple mapping: the null-like words meet the values it lowered.
std::string lower(std::string_view word);

// The condition that a value of the column counts as missing, from the
// settings' `include` and `keywords`; or the message of the first problem.
std::expected<std::string, std::string> missing_predicate(const nlohmann::ordered_json& settings,
                                                          std::string_view column);
// lower(trim(CAST(col AS VARCHAR))) IN (the words lower-cased, as literals).
std::string keyword_predicate(std::string_view column, const std::vector<std::string>& words);
// The column rule's counting SELECT (invalid, total); or its message.
std::expected<std::string, std::string> column_rule_sql(const nlohmann::ordered_json& settings, const Target& target);
// The rule's condition alone over the column SQL, and the column SQL (for
// scans that count several checks at once).
struct RulePieces {
  std::string column;
  std::string predicate;
};
std::expected<RulePieces, std::string> column_rule(const nlohmann::ordered_json& settings);

}  // namespace kinds
}  // namespace tarvo_ingest::quality
