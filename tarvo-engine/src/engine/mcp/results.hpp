// engine/mcp/results.hpp: warehouse results and their errors as AI tools get
// them.
//
//   tools::typed("42", "INTEGER");                 // 42
//   tools::typed("12.50", "DECIMAL(18,2)");        // "12.50": kept exact as text
//   tools::query_error(error);                     // the engine's sentence with advice
//   query_data::truncation_notice(100, 5000, 100); // "Partial result: showing first 100 of 5000 rows ..."
//
// Pure functions, safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/json_value.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/query_data_tool.hpp"

namespace tarvo_engine::mcp {

namespace tools {

// A text cell of a numeric, boolean, JSON or nested column as that JSON
// value; every other cell, and a text that does not read so, unchanged.
JsonValue typed(JsonValue cell, std::string_view type);

// What a column's type makes of its text cells, worked out once for a column
// of many: typed(cell, cell_sort(type)) is typed(cell, type).
enum class CellSort { text, integer, floating, boolean, json };
CellSort cell_sort(std::string_view type);
JsonValue typed(JsonValue cell, CellSort sort);
// The same, on a cell in place: its text gives way to the value it reads as.
void type_cell(nlohmann::ordered_json& cell, CellSort sort);

// The most bytes a tool answer's text may take, counted as the text stands
// in its JSON-RPC line: there it is a JSON string, escaped again (each quote,
// backslash and line break of the indented JSON takes two bytes), and the
// official MCP SDK's stdio client ends the whole session on a line over
// 10 MiB (10,485,760 bytes). The 2 MiB left over are the line's own members'.
inline constexpr std::size_t kAnswerBytes = std::size_t{8} << 20;

// The bytes `text` takes inside a JSON string, as the JSON writer escapes
// it, for a text that is valid UTF-8 (as every text the writer makes is).
std::size_t escaped_size(std::string_view text);

// The query_warehouse answer of a query's result: {"source": "sql",
// "columns", "truncated", "returned_rows", "row_count", "rows",
// "duration_ms"} and the truncation notice when rows were cut. An answer
// whose text would pass kAnswerBytes keeps as many of its first rows as fit,
// with the notice of a size cut.
nlohmann::ordered_json warehouse_answer(query_data::LocalQueryResult result, std::uint64_t max_rows);

// Its indented text, json_text(warehouse_answer(local_query_result(the
// body read), max_rows), 2), written straight from the text of the engine's
// POST /v1/query answer `body` without reading it whole; nothing when the
// body is not one the plain JSON reader reads (read_plain_json_text) or is
// no object, for the caller to read whole.
std::optional<std::string> warehouse_text(std::string_view body, std::uint64_t max_rows);

// The sentence that tells an AI model its rows were cut to keep the answer
// within kAnswerBytes.
std::string size_cut_notice(std::uint64_t returned, std::uint64_t total);

// How many of the first of `rows` an answer may hold for its indented text
// to stay within kAnswerBytes, its other members as they stand in `frame`
// (whose "rows" is an empty list): all of them when they fit.
std::uint64_t rows_within_answer(const nlohmann::ordered_json& frame, const nlohmann::ordered_json& rows);

// The error of a warehouse query reworded for the AI model: advice to
// narrow a slow query, the substitutes of the time-zone functions, the
// way to a table's columns.
std::string query_error(const EngineError& error);

}  // namespace tools

namespace query_data {

// The sentence that tells an AI model its rows were cut, or nothing when
// every row came back.
std::optional<std::string> truncation_notice(std::uint64_t returned, std::uint64_t total, std::uint64_t max_rows);

}  // namespace query_data

}  // namespace tarvo_engine::mcp
