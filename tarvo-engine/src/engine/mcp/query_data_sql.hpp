// engine/mcp/query_data_sql.hpp: the pieces through which the compilers of
// the `query_data` tool let outside text into DuckDB SQL, and the record
// every compiler returns.
//
//   column_sql("marketing.utm_source", "filter column");  // marketing.utm_source
//   column_sql("timestamp", "timeColumn");                // "timestamp"
//   sql_literal("O'Brien");                               // 'O''Brien'
//   compile_filters(&filters);   // {"LOWER(CAST(utm_source AS VARCHAR)) LIKE LOWER('%goo%')", ...}
//
// Names must be identifiers, values become literals written by libs/sqltext,
// every other fragment comes from a fixed vocabulary. Each error is the
// sentence the AI model sees. Pure functions, safe from any thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"

namespace tarvo_engine::mcp::query_data {

using tarvo_contracts::JsonValue;

// What a compiler makes of the tool's arguments.
struct CompiledLocalQuery {
  std::string analysis_type;
  std::string sql;
  std::string recommended_chart_type;
  std::string description;
  std::optional<std::string> previous_sql;
  JsonValue query_spec;
  std::optional<JsonValue> column_mapping;
};

// A closed range of days, "YYYY-MM-DD" each.
using DayRange = std::pair<std::string, std::string>;

// ASCII letter or underscore, then ASCII letters, digits and underscores.
bool is_identifier(std::string_view text);

// A column or dotted path of 1 to 4 identifiers (128 bytes at most), the
// parts `date` and `timestamp` (any case) in double quotes.
std::expected<std::string, std::string> column_sql(std::string_view name, std::string_view label);

// The trimmed text when it is an identifier of at most 64 bytes.
std::expected<std::string, std::string> check_alias(std::string_view text);

// TRUE/FALSE, a finite number as written, or a quoted text.
std::expected<std::string, std::string> sql_literal(const nlohmann::ordered_json& value);

// A text quoted as a literal; `what` names it when it holds a NUL byte.
std::expected<std::string, std::string> text_literal(std::string_view text, std::string_view what);

// The quoted literal of a day's midnight: '2026-01-01 00:00:00'.
std::string day_start(std::string_view day);

// "day", "week" or "month"; the default for an absent, non-text or blank value.
std::expected<std::string, std::string> time_grain(const nlohmann::ordered_json* value, std::string_view fallback);

// One condition per filter, in order; none for an absent or null value.
std::expected<std::vector<std::string>, std::string> compile_filters(const nlohmann::ordered_json* filters);

}  // namespace tarvo_engine::mcp::query_data
