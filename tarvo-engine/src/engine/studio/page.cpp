#include "engine/studio/page.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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

// A count that runs on a connection and a thread of its own from the moment
// it is made, under a time limit of its own. Dropped before its answer was
// taken, it stops the count and waits for the thread.
class CountAlongside {
 public:
  CountAlongside(duck::Connection conn, std::string sql, std::chrono::milliseconds limit, std::stop_token stop)
      : conn_(std::move(conn)),
        interrupter_(conn_.interrupter()),
        sql_(std::move(sql)),
        deadline_(Deadline::start(conn_, limit, std::move(stop))),
        answer_(promise_.get_future()),
        thread_([this] {
          if (stopped_.load()) {
            promise_.set_value(std::unexpected(StudioError::Interrupted));
          } else {
            promise_.set_value(counted_rows(conn_, sql_));
          }
        }) {}
  CountAlongside(const CountAlongside&) = delete;
  CountAlongside& operator=(const CountAlongside&) = delete;

  ~CountAlongside() {
    if (answer_.valid()) {
      stopped_.store(true);
      // An interrupt reaches only a statement already running, so it is
      // repeated until the thread has given its answer.
      do {
        interrupter_.interrupt();
      } while (answer_.wait_for(kRetry) != std::future_status::ready);
    }
    thread_.join();
  }

  // Waits for the count.
  std::expected<std::uint64_t, StudioError> get() { return answer_.get(); }

 private:
  static constexpr std::chrono::milliseconds kRetry{1};
  duck::Connection conn_;
  duck::Interrupter interrupter_;
  std::string sql_;
  Deadline deadline_;
  std::atomic<bool> stopped_{false};
  std::promise<std::expected<std::uint64_t, StudioError>> promise_;
  std::future<std::expected<std::uint64_t, StudioError>> answer_;
  std::thread thread_;
};

}  // namespace

std::uint32_t page_limit(std::optional<std::uint32_t> limit) {
  return std::clamp<std::uint32_t>(limit.value_or(kMaxPageRows), 1, kMaxPageRows);
}

std::expected<QueryPage, StudioError> run_query_page_with(duck::Connection& conn, std::string_view sql,
                                                          const PageOptions& options, std::uint64_t offset,
                                                          const Credits& credits, const Guard& guard,
                                                          const OpenReader& open_reader) {
  const auto started = std::chrono::steady_clock::now();
  QueryPage page;
  page.limit = page_limit(options.limit);
  page.offset = offset;
  auto analysis = analyze_for_count(conn, sql, credits);
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  if (guard) {
    if (auto allowed = guard(analysis->tables); !allowed) return std::unexpected(std::move(allowed.error()));
  }
  // Without a second reader the count waits for the page, as it does for
  // any other statement.
  std::optional<CountAlongside> alongside;
  if (open_reader && analysis->count_alongside) {
    if (auto other = open_reader()) {
      alongside.emplace(std::move(*other), analysis->count_sql, options.time_limit, options.stop);
    }
  }
  auto deadline = Deadline::start(conn, options.time_limit, options.stop);
  auto columns = described(conn, analysis->sql);
  if (!columns) return std::unexpected(std::move(columns.error()));
  page.columns = std::move(*columns);
  std::size_t fetched = 0;
  if (!page.columns.empty()) {
    // One row past the page tells whether a further page exists.
    auto r = conn.query(fmt::format("SELECT {} FROM ({}) AS q LIMIT {} OFFSET {}",
                                    fmt::join(text_column_expr(page.columns, options.nested_as_json), ", "),
                                    analysis->sql, std::uint64_t{page.limit} + 1,
                                    // DuckDB's OFFSET is a signed 64-bit number; no
                                    // result reaches past it.
                                    std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max())));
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
        if (*cell && options.nested_as_json && is_nested_type(page.columns[col].type)) **cell = finite_json(**cell);
        cells.push_back(std::move(*cell));
      }
      page.rows.push_back(std::move(cells));
    }
  }
  if (fetched > page.limit || page.columns.empty() || (offset > 0 && page.rows.empty())) {
    // The order does not change how many rows there are.
    auto total = alongside ? alongside->get() : counted_rows(conn, analysis->count_sql);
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
