// The warehouse sink's load steps: every step's DuckDB work is one task on the
// blocking pool that owns what it reads, so that it can run to its end after
// the awaiting step is gone (a cancelled run).
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "ingest/duckdb/archive.hpp"
#include "ingest/duckdb/duckdb_sink.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "ingest/duckdb/merge.hpp"
#include "ingest/duckdb/stage.hpp"
#include "ingest/duckdb/table_growth.hpp"
#include "ingest/duckdb/warehouse_error.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/manifest/columns/program.hpp"
#include "ingest/manifest/columns/row_batch.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/manifest/sections/stream.hpp"
#include "ingest/run/cursor.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/slice.hpp"
#include "ingest/schema/quote.hpp"
#include "rt/asio.hpp"

namespace tarvo_ingest::duckdb {

namespace {

using error::ErrorKind;
using error::IngestError;
using Clock = std::chrono::steady_clock;

template <class T>
using Fallible = std::expected<T, IngestError>;

// Runs the work on the blocking pool. A failure that escaped the work, or a
// task dropped at shutdown, becomes an internal error with its text.
template <class T, class F>
boost::asio::awaitable<Fallible<T>> on_pool(rt::Runtime* runtime, F work) {
  if (!runtime) co_return std::unexpected(IngestError{.message = "the warehouse sink has no runtime to run on"});
  std::optional<Fallible<T>> out;
  std::string failure;
  try {
    out.emplace(co_await rt::blocking(*runtime, std::move(work)));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the warehouse task failed";
  }
  if (!out) co_return std::unexpected(IngestError{.kind = ErrorKind::Internal, .message = failure});
  co_return std::move(*out);
}

// The number of rows staged for raw table `table` in this window; 0 when it
// staged none.
std::expected<std::uint64_t, errs::Error> staged_rows(duck::Connection& connection, std::string_view table) {
  auto look = connection.prepare("SELECT count(*) FROM duckdb_tables() WHERE temporary AND table_name = ?");
  if (!look) return std::unexpected(look.error());
  look->bind_text(1, stage_name(table));
  auto found = look->execute();
  if (!found) return std::unexpected(found.error());
  auto n = found->int64(0, 0);
  if (!n) return std::unexpected(n.error());
  if (n->value_or(0) == 0) return 0;
  auto count = connection.query(fmt::format("SELECT count(*) FROM {}", stage_ref(table)));
  if (!count) return std::unexpected(count.error());
  auto rows = count->int64(0, 0);
  if (!rows) return std::unexpected(rows.error());
  return static_cast<std::uint64_t>(rows->value_or(0));
}

}  // namespace

boost::asio::awaitable<std::expected<void, IngestError>> DuckDbSink::prepare_table(run::SinkTarget& target) {
  auto schema = load_schema(target.task.schema);
  if (!schema) co_return std::unexpected(schema.error());
  std::string raw = table(target.task.table);
  {
    std::lock_guard lock(seen_->mutex);
    seen_->tables[target.task.stream] = raw;
    seen_->runtime = target.job.runtime;
    // An `each.from` may read a stream this run does not prepare (off, or
    // read in an earlier sync): its table is named by its own table part.
    if (target.job.manifest) {
      for (const auto& [name, spec] : target.job.manifest->streams) {
        seen_->tables.try_emplace(name, table(spec.output.table_suffix ? *spec.output.table_suffix : name));
      }
    }
  }
  auto work = [connection = connection_, seen = seen_, place = place_, raw,
               schema = std::move(*schema)]() -> Fallible<void> {
    auto conn = connection->lock();
    seen->stagers.erase(raw);
    if (auto r = ensure_table_in(*conn, place, raw, schema); !r) return std::unexpected(warehouse_error(r.error()));
    if (auto r = ensure_cursor_table(*conn, place); !r) return std::unexpected(warehouse_error(r.error()));
    if (auto r = expire_archive_in(*conn, place, raw); !r) return std::unexpected(warehouse_error(r.error()));
    if (auto r = drop_stage(*conn, raw); !r) return std::unexpected(warehouse_error(r.error()));
    return {};
  };
  co_return co_await on_pool<void>(target.job.runtime, std::move(work));
}

boost::asio::awaitable<std::expected<std::uint64_t, IngestError>> DuckDbSink::write_slice(run::SinkTarget& target,
                                                                                          run::SliceRows& slice) {
  // The list's rows come before the batch's; a slice holds one or the other.
  if (!slice.rows.empty() && !slice.batch.empty()) slice.batch.take_rows(slice.rows);
  auto rows = std::make_shared<std::vector<nlohmann::ordered_json>>(std::move(slice.rows));
  slice.rows.clear();
  auto batch = std::make_shared<columns::RowBatch>(std::move(slice.batch));
  slice.batch.clear();
  if (rows->empty() && batch->empty()) co_return 0;
  // Before staging: a window that fails later is abandoned, and the run does
  // not save the cursor the tracker saw.
  if (target.tracker) {
    target.tracker->observe_rows(*rows);
    target.tracker->observe_batch(*batch);
  }
  const auto start = Clock::now();
  auto schema = load_schema(target.task.schema);
  if (!schema) co_return std::unexpected(schema.error());
  auto work = [connection = connection_, seen = seen_, raw = table(target.task.table), schema = std::move(*schema),
               rows, batch, load_time = load_time_, latest_by = target.task.latest_by]() -> Fallible<std::uint64_t> {
    auto conn = connection->lock();
    auto open = seen->stagers.find(raw);
    if (open == seen->stagers.end()) {
      std::optional<std::string_view> latest;
      if (latest_by) latest = *latest_by;
      auto stager = Stager::open(*conn, raw, schema.columns, load_time, latest);
      if (!stager) return std::unexpected(warehouse_error(stager.error()));
      open = seen->stagers.emplace(raw, std::move(*stager)).first;
    }
    auto n = batch->empty() ? open->second.stage(*rows) : open->second.stage(*batch);
    // Freed here, on the blocking pool rather than by the async worker that
    // resumes, and without the JSON library's per-object stack.
    columns::release_rows(*rows);
    batch->clear();
    if (!n) {
      seen->stagers.erase(open);
      return std::unexpected(warehouse_error(n.error()));
    }
    return static_cast<std::uint64_t>(*n);
  };
  auto staged = co_await on_pool<std::uint64_t>(target.job.runtime, std::move(work));
  if (!staged) co_return staged;
  // The staging is over and emptied the batch: its room serves the slice's
  // next rows.
  slice.batch = std::move(*batch);
  target.counters.add_write(start);
  // The rows are in DuckDB now: their memory goes back to the job.
  slice.reservation = memory::Reservation(slice.memory());
  target.rows.fetch_add(*staged, std::memory_order_relaxed);
  co_return *staged;
}

void DuckDbSink::will_move_cursor(run::SinkTarget& target, std::string_view cursor) {
  std::lock_guard lock(seen_->mutex);
  seen_->cursors.insert_or_assign(
      table(target.task.table),
      PendingCursor{.stream = target.task.stream, .from = target.saved_cursor, .cursor = std::string(cursor)});
}

boost::asio::awaitable<std::expected<std::uint64_t, IngestError>> DuckDbSink::commit_window(run::SinkTarget& target) {
  const auto start = Clock::now();
  auto schema = load_schema(target.task.schema);
  if (!schema) co_return std::unexpected(schema.error());
  struct Committed {
    WriteOutcome outcome;
    std::uint64_t staged = 0;
  };
  const auto& task = target.task;
  const std::string raw_table = table(task.table);
  // The cursor row goes in the transaction of the window's rows, so that a
  // window the warehouse holds is never one whose cursor is lost.
  std::string cursor_sql;
  {
    std::lock_guard lock(seen_->mutex);
    if (auto pending = seen_->cursors.extract(raw_table)) {
      cursor_sql = cursor_row_sql(place_, raw_table, pending.mapped(), load_time_);
    }
  }
  // So is the mark of an appended file: the rows and the note that they were
  // appended are both kept or neither.
  if (task.file_mark) {
    cursor_sql +=
        cursor_row_sql(place_, raw_table,
                       PendingCursor{.stream = file_mark_stream(task.stream), .cursor = *task.file_mark}, load_time_);
  }
  auto work = [connection = connection_, seen = seen_, place = place_, raw = raw_table, schema = std::move(*schema),
               mode = task.load, keys = task.unique_keys, partition = task.partition_field, keep = task.keep_when_null,
               cursor_sql = std::move(cursor_sql)]() -> Fallible<Committed> {
    auto conn = connection->lock();
    // The window's last rows go into the staging table before it is read.
    if (auto open = seen->stagers.find(raw); open != seen->stagers.end()) {
      auto flushed = open->second.flush();
      seen->stagers.erase(open);
      if (!flushed) return std::unexpected(warehouse_error(flushed.error()));
    }
    auto staged = staged_rows(*conn, raw);
    if (!staged) return std::unexpected(warehouse_error(staged.error()));
    WriteRules rules{.mode = mode, .unique_keys = keys, .keep_when_null = keep, .in_transaction = cursor_sql};
    if (partition) rules.partition_field = *partition;
    auto outcome = write_stage_in(*conn, place, raw, schema, rules);
    if (!outcome) return std::unexpected(warehouse_error(outcome.error()));
    return Committed{std::move(*outcome), *staged};
  };
  auto committed = co_await on_pool<Committed>(target.job.runtime, std::move(work));
  if (!committed) co_return std::unexpected(committed.error());
  target.counters.add_write(start);
  target.task.drift.add(committed->outcome.drift);
  // The slices counted what they staged; the run counts what was written.
  const auto written = committed->outcome.rows_written;
  target.rows.fetch_add(written, std::memory_order_relaxed);
  target.rows.fetch_sub(committed->staged, std::memory_order_relaxed);
  target.task.rows += written;
  co_return written;
}

boost::asio::awaitable<void> DuckDbSink::abandon_window(run::SinkTarget& target) {
  {
    std::lock_guard lock(seen_->mutex);
    seen_->cursors.erase(table(target.task.table));
  }
  auto work = [connection = connection_, seen = seen_, raw = table(target.task.table)]() -> Fallible<void> {
    auto conn = connection->lock();
    seen->stagers.erase(raw);
    // A staging table left behind is dropped by the next preparation or
    // goes with the connection.
    (void)drop_stage(*conn, raw);
    return {};
  };
  (void)co_await on_pool<void>(target.job.runtime, std::move(work));
}

boost::asio::awaitable<std::expected<std::optional<run::CommittedCursor>, IngestError>> DuckDbSink::committed_cursor(
    run::SinkTarget& target) {
  auto work = [connection = connection_, place = place_, raw = table(target.task.table),
               stream = target.task.stream]() -> Fallible<std::optional<run::CommittedCursor>> {
    auto conn = connection->lock();
    auto row = read_cursor_row(*conn, place, raw, stream);
    if (!row) return std::unexpected(warehouse_error(row.error()));
    return std::move(*row);
  };
  co_return co_await on_pool<std::optional<run::CommittedCursor>>(target.job.runtime, std::move(work));
}

boost::asio::awaitable<std::expected<std::optional<std::string>, IngestError>> DuckDbSink::committed_file_mark(
    run::SinkTarget& target) {
  auto work = [connection = connection_, place = place_, raw = table(target.task.table),
               stream = file_mark_stream(target.task.stream)]() -> Fallible<std::optional<std::string>> {
    auto conn = connection->lock();
    auto row = read_cursor_row(*conn, place, raw, stream);
    if (!row) return std::unexpected(warehouse_error(row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{std::move((*row)->cursor)};
  };
  co_return co_await on_pool<std::optional<std::string>>(target.job.runtime, std::move(work));
}

boost::asio::awaitable<std::expected<std::optional<std::vector<std::string>>, IngestError>> DuckDbSink::column_values(
    std::string_view stream, std::string_view column, std::optional<std::string_view> skip_prefix,
    std::optional<run::ColumnUnless> unless) {
  std::string raw;
  rt::Runtime* runtime = nullptr;
  {
    std::lock_guard lock(seen_->mutex);
    auto it = seen_->tables.find(stream);
    raw = it != seen_->tables.end() ? it->second : table(stream);
    runtime = seen_->runtime;
  }
  // A row `unless` leaves out has its flag true and a time that reads as
  // one before the window's start; a time that does not read keeps the row.
  std::string left_out;
  if (unless) {
    left_out = fmt::format(
        " AND NOT coalesce(TRY_CAST({0} AS BOOLEAN) AND TRY_CAST({1} AS TIMESTAMPTZ) < CAST(? AS TIMESTAMPTZ), false)",
        schema::quote(unless->flag), schema::quote(unless->time));
  }
  auto select = [&](const std::string& filter) {
    return fmt::format(
        "SELECT DISTINCT CAST({0} AS VARCHAR) AS value FROM {1} WHERE {0} IS NOT "
        "NULL AND CAST({0} AS VARCHAR) <> '' AND (CAST(? AS VARCHAR) IS NULL OR "
        "NOT starts_with(CAST({0} AS VARCHAR), CAST(? AS VARCHAR))){2} ORDER BY value",
        schema::quote(column), place_.raw(raw), filter);
  };
  auto work = [connection = connection_, sql = select(left_out), plain = unless ? select("") : std::string(),
               skip = skip_prefix ? std::optional<std::string>(*skip_prefix) : std::nullopt,
               before = unless ? std::optional<std::string>(std::move(unless->before))
                               : std::nullopt]() -> Fallible<std::optional<std::vector<std::string>>> {
    auto conn = connection->lock();
    auto read = [&](const std::string& text,
                    const std::optional<std::string>& start) -> std::expected<std::vector<std::string>, errs::Error> {
      auto query = conn->prepare(text);
      if (!query) return std::unexpected(query.error());
      if (skip) {
        query->bind_text(1, *skip).bind_text(2, *skip);
      } else {
        query->bind_null(1).bind_null(2);
      }
      if (start) query->bind_text(3, *start);
      auto result = query->execute();
      if (!result) return std::unexpected(result.error());
      std::vector<std::string> values;
      for (std::size_t i = 0; i < result->row_count(); ++i) {
        auto v = result->text(i, 0);
        if (!v) return std::unexpected(v.error());
        if (*v) values.push_back(std::move(**v));
      }
      return values;
    };
    // DuckDB says "does not exist" of a table but "not found in FROM clause"
    // of a column.
    auto missing = [](const errs::Error& e, bool column_only) {
      const auto text = e.chain();
      return (!column_only && text.find("does not exist") != std::string::npos) ||
             text.find("not found in FROM clause") != std::string::npos;
    };
    auto values = read(sql, before);
    // A table landed before it kept the `unless` columns asks every value,
    // as before the filter: none is left out on a guess.
    if (!values && before && missing(values.error(), true)) values = read(plain, std::nullopt);
    if (!values) {
      // The table or the column is not there yet: nothing to give.
      if (missing(values.error(), false)) return std::vector<std::string>{};
      return std::unexpected(warehouse_error(values.error()));
    }
    return std::move(*values);
  };
  co_return co_await on_pool<std::optional<std::vector<std::string>>>(runtime, std::move(work));
}

}  // namespace tarvo_ingest::duckdb
