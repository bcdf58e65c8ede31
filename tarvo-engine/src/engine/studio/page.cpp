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
#include "sqltext/quote.hpp"
#include "text/case.hpp"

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

// A page this far into an ordered statement may no longer be DuckDB's top
// of the order: then every row is sorted, all columns with it. When the
// order's first key is a column of a type whose order is that of its
// comparisons, a histogram of that key, over bins taken from a sample of
// the table's column (read without the statement's filter), tells exactly
// how many of the statement's rows lie at or below a bin's bound; the page
// is then the top of the rows above the highest bound that the offset
// passes, read without sorting the others. Ties and nulls fall on one side
// of a bound, so the rows are those of the whole order.
constexpr std::uint64_t kRangedFrom = 5000;
constexpr int kSampleRows = 16384;

bool ordered_like_compared(const std::string& type) {
  static const char* const kTypes[] = {"TINYINT",
                                       "SMALLINT",
                                       "INTEGER",
                                       "BIGINT",
                                       "HUGEINT",
                                       "UTINYINT",
                                       "USMALLINT",
                                       "UINTEGER",
                                       "UBIGINT",
                                       "UHUGEINT",
                                       "DATE",
                                       "TIMESTAMP",
                                       "TIMESTAMP WITH TIME ZONE"};
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return type == t; });
}

// The failure of a step towards a ranged page: none, to leave it to the
// plain page, which meets it again and says why; the time-out as it is.
std::expected<std::optional<std::string>, StudioError> left_to_plain(const errs::Error& error) {
  auto failed = StudioError::from_duck(error);
  if (failed == StudioError::Interrupted) return std::unexpected(std::move(failed));
  return std::nullopt;
}

// The page's statement from the highest bound below the offset, or none
// when the plain page is as good: DuckDB reads it as a top of the order,
// or there is no bound, or the bin is too wide for a top.
std::expected<std::optional<std::string>, StudioError> ranged_page(duck::Connection& conn, const Analysis& analysis,
                                                                   const std::string& sql,
                                                                   const std::vector<StudioColumn>& columns,
                                                                   const std::string& exprs, const std::string& plain,
                                                                   std::uint32_t limit, std::uint64_t offset) {
  const auto& key = *analysis.leading_key;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (text::ascii_lower(columns[i].name) != text::ascii_lower(key.column)) continue;
    if (at) return std::nullopt;
    at = i;
  }
  if (!at || !ordered_like_compared(columns[*at].type)) return std::nullopt;
  auto plan = conn.query("EXPLAIN " + plain);
  if (!plan) return left_to_plain(plan.error());
  for (std::size_t row = 0; row < plan->row_count(); ++row) {
    for (std::size_t col = 0; col < plan->column_count(); ++col) {
      auto cell = plan->text(row, col);
      if (!cell || (*cell && (*cell)->find("TOP_N") != std::string::npos)) return std::nullopt;
    }
  }
  const std::string k = sqltext::identifier(columns[*at].name);
  // Every order here says ASC: the session's default order may be another.
  // The bound goes to the page as text, so only a bound its text gives back
  // exactly will do: a time with a zone whose offset had seconds (local
  // mean time before standard zones) is shown to the minute.
  auto bound = conn.query(fmt::format(
      "SELECT CAST(e.key AS VARCHAR), e.below FROM (SELECT key, {0}sum(value) OVER (ORDER BY key ASC ROWS BETWEEN "
      "UNBOUNDED PRECEDING AND CURRENT ROW) AS below FROM (SELECT unnest(map_keys(h)) AS key, "
      "unnest(map_values(h)) AS value, z FROM (SELECT histogram(q0.{1}, (SELECT list(DISTINCT s.k ORDER BY s.k ASC) "
      "FILTER (WHERE s.k IS NOT NULL) FROM (SELECT {5} AS k FROM {6} USING SAMPLE reservoir({3} ROWS) "
      "REPEATABLE (1)) AS s)) AS h, count(*) - count(q0.{1}) AS z FROM ({2}) AS q0))) AS e "
      "WHERE e.below <= {4} AND CAST(CAST(e.key AS VARCHAR) AS {7}) = e.key ORDER BY e.key DESC LIMIT 1",
      key.nulls_first ? "z + " : "", k, analysis.count_sql, kSampleRows, offset, sqltext::identifier(key.column),
      key.table.qualified(), columns[*at].type));
  if (!bound) return left_to_plain(bound.error());
  if (bound->row_count() != 1) return std::nullopt;
  auto value = bound->text(0, 0);
  auto below = bound->int64(0, 1);
  if (!value || !*value || !below || !*below || **below < 0) return std::nullopt;
  const std::uint64_t rest = offset - static_cast<std::uint64_t>(**below);
  if (rest + limit + 1 > kRangedFrom) return std::nullopt;
  return fmt::format("SELECT {} FROM (SELECT * FROM ({}) AS q0 WHERE q0.{} > CAST({} AS {}){}) AS q LIMIT {} OFFSET {}",
                     exprs, sql, k, sqltext::literal(**value), columns[*at].type,
                     key.nulls_first ? "" : fmt::format(" OR q0.{} IS NULL", k), std::uint64_t{limit} + 1, rest);
}

// Ends the transaction a ranged page reads in, on every path.
class ReadTogether {
 public:
  explicit ReadTogether(duck::Connection& conn) : conn_(conn), open_(conn.query("BEGIN TRANSACTION").has_value()) {}
  ReadTogether(const ReadTogether&) = delete;
  ReadTogether& operator=(const ReadTogether&) = delete;
  ~ReadTogether() {
    if (open_) (void)conn_.query("ROLLBACK");
  }
  bool open() const { return open_; }

 private:
  duck::Connection& conn_;
  bool open_;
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
    const std::string exprs =
        fmt::format("{}", fmt::join(text_column_expr(page.columns, options.nested_as_json), ", "));
    // DuckDB's OFFSET is a signed 64-bit number; no result reaches past it.
    const std::uint64_t skipped = std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max());
    // Each page runs the statement again: in one order every time, or the
    // pages repeat some rows and leave out others.
    // A statement that cannot be given one, as written.
    auto in_order = in_one_order(conn, *analysis, page.columns.size());
    if (!in_order && in_order.error() == StudioError::Interrupted) return std::unexpected(std::move(in_order.error()));
    if (!in_order) in_order = analysis->sql;
    // One row past the page tells whether a further page exists.
    const auto page_of = [&](const std::string& sql) {
      return fmt::format("SELECT {} FROM ({}) AS q LIMIT {} OFFSET {}", exprs, sql, std::uint64_t{page.limit} + 1,
                         skipped);
    };
    const std::string plain = page_of(*in_order);
    // The histogram and the page read the same rows.
    std::optional<ReadTogether> together;
    std::optional<std::string> ranged;
    if (analysis->leading_key && skipped + page.limit + 1 > kRangedFrom) {
      together.emplace(conn);
      if (together->open()) {
        auto found = ranged_page(conn, *analysis, *in_order, page.columns, exprs, plain, page.limit, skipped);
        if (!found) return std::unexpected(std::move(found.error()));
        ranged = std::move(*found);
      }
      // A failed statement has ended the transaction's use.
      if (!ranged) together.reset();
    }
    auto r = conn.query(ranged ? *ranged : plain);
    if (!r && ranged) {
      if (auto failed = StudioError::from_duck(r.error()); failed == StudioError::Interrupted) {
        return std::unexpected(std::move(failed));
      }
      // The plain page meets the failure too and says why in its own words.
      together.reset();
      ranged.reset();
      r = conn.query(plain);
    }
    if (!r && *in_order != analysis->sql) {
      if (auto failed = StudioError::from_duck(r.error()); failed == StudioError::Interrupted) {
        return std::unexpected(std::move(failed));
      }
      // The statement as written meets the failure too, or it was the keys
      // added, and its page is then as good as DuckDB gives.
      together.reset();
      ranged.reset();
      r = conn.query(page_of(analysis->sql));
    }
    page.ranged = ranged.has_value();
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
