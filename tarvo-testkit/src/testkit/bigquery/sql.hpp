// testkit/bigquery/sql.hpp: what the fake BigQuery reads of a standard-SQL
// query and how it computes the query's rows from a table's rows.
//
//   auto q = sql::parse("SELECT event_name, TIMESTAMP_MICROS(event_timestamp) AS event_time "
//                       "FROM `kit.analytics_1.events_*` WHERE _TABLE_SUFFIX = FORMAT_DATE('%Y%m%d', DATE(@day))");
//   q->table;                                   // "kit.analytics_1.events_*"
//   auto row = sql::select(*q, {.fields = &schema, .row = &event, .suffix = "20240501"}, params);
//   row->fields;                                // the result's schema: [{"name": "event_name", "type": "STRING"}, …]
//
// The reading takes SELECT (expressions with AS, or `*`), FROM one table
// (back-quoted or not; a name ending in "*" reads every table it matches,
// with the pseudo column _TABLE_SUFFIX), WHERE with conditions `a = b`
// joined by AND, and LIMIT. Expressions are column paths (`device.category`),
// text and number literals, named parameters (`@day`), CAST(x AS type), the
// functions COALESCE, CONCAT, MD5, TO_HEX, PARSE_DATE, FORMAT_DATE, DATE,
// TIMESTAMP_MICROS and TO_JSON_STRING, and scalar subqueries over a
// repeated column, `(SELECT value.int_value FROM UNNEST(event_params) WHERE
// key = 'x')`. What the kit cannot read is refused as `Unsupported`, so it
// is never answered wrongly; what BigQuery itself refuses (a name no table
// has, a parameter not given) is `Invalid`, with BigQuery's message.
//
// Rows are kept as plain JSON (INT64 as numbers, DATE as "YYYY-MM-DD",
// TIMESTAMP as microseconds since 1970, BYTES as base64), each with the
// schema of its fields as BigQuery's REST API writes a schema. Pure
// functions, safe from any thread; they read connector input and hold for
// any bytes.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo_testkit::bigquery::sql {

using Json = nlohmann::ordered_json;

enum class Fault : std::uint8_t { Invalid, Unsupported };

struct Problem {
  Fault fault = Fault::Invalid;
  std::string message;
};

template <class T>
using Expected = std::expected<T, Problem>;

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Expr {
  enum class Kind : std::uint8_t { Path, Text, Number, Null, Param, Call, Cast, Subquery };
  Kind kind = Kind::Null;
  std::vector<std::string> path;  // Path
  std::string text;               // a literal's value, a parameter's or function's name, a cast's type
  // Call and Cast: the arguments; Subquery: the selected expression, the
  // repeated column and the conditions' sides, two by two.
  std::vector<ExprPtr> args;
};

struct Item {
  ExprPtr expr;  // none: `*`
  std::string name;
};

struct Condition {
  ExprPtr left;
  ExprPtr right;
};

struct Query {
  std::vector<Item> select;
  std::string table;
  std::vector<Condition> where;
  std::optional<std::uint64_t> limit;
  // Every text literal of the query, in order.
  std::vector<std::string> literals;
};

Expected<Query> parse(std::string_view text);

// A named parameter as a request binds it: its type and value (a text, or
// null).
struct Parameter {
  std::string name;
  std::string type;
  Json value;
};

// A row to compute from: its schema's field list, the row (an object, or
// null for a row of nulls) and the table's suffix under a wildcard.
struct Source {
  const Json* fields = nullptr;
  const Json* row = nullptr;
  std::string suffix{};
};

struct Row {
  Json fields = Json::array();  // the result's schema
  Json values = Json::array();  // one value a field, in the row form
};

// Whether the source row meets every condition of the query.
Expected<bool> where(const Query& query, const Source& source, const std::vector<Parameter>& parameters);
// The selected values of the row, with their schema (a row of nulls gives
// the schema of a result without rows).
Expected<Row> select(const Query& query, const Source& source, const std::vector<Parameter>& parameters);

// A value in BigQuery's REST row form under its field: {"v": …} with
// numbers and times as texts (timestamps as microseconds when
// `int64_timestamps`, else as seconds), records as {"f": [...]}, repeated
// values as lists of {"v": …}.
Json rest_cell(const Json& value, const Json& field, bool int64_timestamps);
// A row in the REST form: {"f": [cells]}.
Json rest_row(const Json& values, const Json& fields, bool int64_timestamps);
// A row object of a table (members by name) as values in schema order.
Json row_values(const Json& row, const Json& fields);

// Days since 1970 of "YYYY-MM-DD", or of "YYYYMMDD" when `compact`.
std::optional<std::int64_t> day_number(std::string_view text, bool compact);

}  // namespace tarvo_testkit::bigquery::sql
