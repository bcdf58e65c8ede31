// engine/studio/page.hpp: one page of a Studio query's result, as text.
//
//   auto page = studio::run_query_page_with(conn, "SELECT * FROM orders", {.limit = 50}, 100, credits, guard);
//   page->columns;     // {"id", "INTEGER"}, ...
//   page->rows;        // at most 50 rows, every cell as DuckDB writes it as VARCHAR
//   page->total_rows;  // the whole statement's row count
//
// The statement is checked first (analyze_with); the guard then sees the
// tables it reads before any part of it runs. Describe, page and count run
// under one time limit. The count runs only when the page does not tell the
// total: a further page exists, the offset lies past the end, or the
// statement has no columns. Where the caller can open a second reader and
// the count is cheap to drop (Analysis::count_alongside), the count starts
// on it together with the page, under the same time limit, and is stopped
// when the page tells the total; the answer is the same either way. A page
// far into an order that DuckDB would sort whole for it is read, where the
// order's first key allows (Analysis::leading_key), from the rows above a
// bound of that key, the rows below it counted by a histogram in the same
// transaction; the rows are the same, without sorting every row.
// Blocking (DuckDB): run on the blocking pool, with a connection of the
// caller's that nothing else uses meanwhile and that is in no transaction.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/studio/analyze.hpp"
#include "engine/studio/columns.hpp"
#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::studio {

using StudioColumn = ResultColumn;

// The most rows one page holds.
inline constexpr std::uint32_t kMaxPageRows = 1000;

struct PageOptions {
  std::optional<std::uint32_t> limit;  // none: 1000; 0 is taken as 1, above 1000 as 1000
  bool nested_as_json = false;         // lists, structs, maps and unions as JSON text
  std::chrono::milliseconds time_limit = kTimeLimit;
  // Stops the statements as the time limit does once asked: the request
  // that wanted the page has gone.
  std::stop_token stop;
};

struct QueryPage {
  std::vector<StudioColumn> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t total_rows = 0;
  std::uint64_t offset = 0;
  std::uint32_t limit = kMaxPageRows;  // after clamping
  std::uint64_t duration_ms = 0;       // from the start of the call, checking included
  bool counted = false;                // whether the total took a count query
  bool ranged = false;                 // whether the page was read from a range of the order's first key
};

// Sees the tables a checked statement reads before it runs.
using Guard = std::function<std::expected<void, StudioError>(const std::vector<TableRef>&)>;

// Opens a further connection to the same warehouse, for the count.
using OpenReader = std::function<std::expected<duck::Connection, errs::Error>()>;

// The page size a request's limit asks for: 1000 when none, within 1 to 1000.
std::uint32_t page_limit(std::optional<std::uint32_t> limit);

std::expected<QueryPage, StudioError> run_query_page_with(duck::Connection& conn, std::string_view sql,
                                                          const PageOptions& options, std::uint64_t offset,
                                                          const Credits& credits = {}, const Guard& guard = {},
                                                          const OpenReader& open_reader = {});

}  // namespace tarvo_engine::studio
