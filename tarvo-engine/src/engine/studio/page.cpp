#include "engine/studio/page.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "duck/duck.hpp"
#include "engine/studio/deadline.hpp"

namespace tarvo_engine::studio {

namespace {

std::expected<std::vector<StudioColumn>, StudioError> described(duck::Connection& conn, const std::string& sql) {
  auto r = conn.query(fmt::format("DESCRIBE SELECT * FROM ({}) AS q", sql));
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  std::vector<StudioColumn> out;
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    auto name = r->text(row, 0);
    auto type = r->text(row, 1);
    if (!name) return std::unexpected(StudioError::engine(name.error()));
    if (!type) return std::unexpected(StudioError::engine(type.error()));
    out.push_back({name->value_or(""), type->value_or("")});
  }
  return out;
}

std::expected<std::uint64_t, StudioError> counted_rows(duck::Connection& conn, const std::string& sql) {
  auto r = conn.query(fmt::format("SELECT count(*) FROM ({}) AS q", sql));
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  auto n = r->int64(0, 0);
  if (!n) return std::unexpected(StudioError::engine(n.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n->value_or(0), 0));
}

}  // namespace

std::uint32_t page_limit(std::optional<std::uint32_t> limit) {
  return std::clamp<std::uint32_t>(limit.value_or(kMaxPageRows), 1, kMaxPageRows);
}

std::expected<QueryPage, StudioError> run_query_page_with(duck::Connection& conn, std::string_view sql,
                                                          const PageOptions& options, std::uint64_t offset,
                                                          const Credits& credits, const Guard& guard) {
  const auto started = std::chrono::steady_clock::now();
  QueryPage page;
  page.limit = page_limit(options.limit);
  page.offset = offset;
  auto analysis = analyze_for_count(conn, sql, credits);
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  if (guard) {
    if (auto allowed = guard(analysis->tables); !allowed) return std::unexpected(std::move(allowed.error()));
  }
  auto deadline = Deadline::start(conn, options.time_limit);
  auto columns = described(conn, analysis->sql);
  if (!columns) return std::unexpected(std::move(columns.error()));
  page.columns = std::move(*columns);
  std::size_t fetched = 0;
  if (!page.columns.empty()) {
    // One row past the page tells whether a further page exists.
    auto r = conn.query(fmt::format("SELECT {} FROM ({}) AS q LIMIT {} OFFSET {}",
                                    fmt::join(text_column_expr(page.columns, options.nested_as_json), ", "),
                                    analysis->sql, std::uint64_t{page.limit} + 1, offset));
    if (!r) return std::unexpected(StudioError::from_duck(r.error()));
    fetched = r->row_count();
    const std::size_t kept = std::min<std::size_t>(fetched, page.limit);
    page.rows.reserve(kept);
    for (std::size_t row = 0; row < kept; ++row) {
      std::vector<std::optional<std::string>> cells;
      cells.reserve(page.columns.size());
      for (std::size_t col = 0; col < page.columns.size(); ++col) {
        auto cell = r->text(row, col);
        if (!cell) return std::unexpected(StudioError::engine(cell.error()));
        cells.push_back(std::move(*cell));
      }
      page.rows.push_back(std::move(cells));
    }
  }
  if (fetched > page.limit || page.columns.empty() || (offset > 0 && page.rows.empty())) {
    // The order does not change how many rows there are.
    auto total = counted_rows(conn, analysis->count_sql);
    if (!total) return std::unexpected(std::move(total.error()));
    page.total_rows = *total;
    page.counted = true;
  } else {
    page.total_rows = offset + page.rows.size();
  }
  page.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return page;
}

}  // namespace tarvo_engine::studio
