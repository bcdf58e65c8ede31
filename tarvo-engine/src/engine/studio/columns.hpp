// engine/studio/columns.hpp: the select list that turns a page of a Studio query's
// result into text, one expression per result column.
//
//   auto exprs = text_column_expr({{"id", "INTEGER"}, {"tags", "VARCHAR[]"}}, true);
//   // {"CAST(#1 AS VARCHAR)", "CAST(to_json(#2) AS VARCHAR)"}
//
// Columns are referenced by position, never by name, so repeated names,
// names that need quoting and key words cannot change the page query.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_engine::studio {

struct ResultColumn {
  std::string name;
  std::string type;  // as DuckDB describes it: INTEGER, VARCHAR[], STRUCT(a INTEGER), ...
};

// Lists, fixed-size arrays, structs, maps and unions: the type, trimmed,
// ends with "]" or begins with STRUCT, MAP, UNION or LIST in any ASCII case.
bool is_nested_type(std::string_view type);

// One expression per column, in order: the column cast to VARCHAR, nested
// values through to_json first when `nested_as_json` asks for JSON text.
std::vector<std::string> text_column_expr(const std::vector<ResultColumn>& columns, const bool& nested_as_json);

// DuckDB's JSON of a nested value writes a NaN or an infinite number bare
// (NaN, Infinity, -Infinity), which is no JSON: each such number becomes the
// string of its name. Text inside strings is left as it is.
std::string finite_json(std::string_view json);

}  // namespace tarvo_engine::studio
