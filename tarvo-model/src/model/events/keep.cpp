// model/events/keep.cpp: writing canonical events, producer by producer.
#include "model/events/keep.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "canonical/lookup.hpp"
#include "canonical/names.hpp"
#include "canonical/shape.hpp"
#include "duck/duck.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_model::events {

namespace {

constexpr std::string_view kTarget = "tarvo_model::events";
constexpr std::string_view kSchema = "tarvo";
constexpr std::string_view kTieBreak = "ORDER BY ingested_at DESC, CAST(properties AS VARCHAR)";
constexpr std::string_view kInputTable = "canonical_events_input";
constexpr std::string_view kNewTable = "canonical_events_new";

using tarvo_canonical::names::literal;
using Clock = std::chrono::steady_clock;

template <class T>
using Result = std::expected<T, errs::Error>;

// Runs `f` in one hold of the connection; a failure rolls back any open
// transaction before the connection goes back to others.
template <class F>
auto held(const WithWarehouse& with_warehouse, F&& f) -> decltype(f(std::declval<duck::Connection&>())) {
  using R = decltype(f(std::declval<duck::Connection&>()));
  std::optional<R> out;
  with_warehouse([&](duck::Connection& conn) {
    out.emplace(f(conn));
    if (!*out) (void)conn.query("ROLLBACK;");
  });
  if (!out) return std::unexpected(errs::Error("the warehouse connection was not handed over"));
  return std::move(*out);
}

Result<void> exec(duck::Connection& conn, std::string_view sql, std::string_view context = {}) {
  auto r = conn.query(sql);
  if (!r)
    return std::unexpected(context.empty() ? std::move(r.error()) : std::move(r.error()).context(std::string(context)));
  return {};
}

Result<std::uint64_t> changed(duck::Connection& conn, std::string_view sql, std::string_view context) {
  auto r = conn.query(sql);
  if (!r) return std::unexpected(std::move(r.error()).context(std::string(context)));
  auto n = r->int64(0, 0);
  if (!n) return std::unexpected(std::move(n.error()).context(std::string(context)));
  return static_cast<std::uint64_t>(n->value_or(0));
}

Result<bool> any_row(duck::Connection& conn, const std::string& sql) {
  auto r = conn.query(sql);
  if (!r) return std::unexpected(std::move(r.error()));
  auto b = r->boolean(0, 0);
  if (!b) return std::unexpected(std::move(b.error()));
  return b->value_or(false);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string replace_column(std::string_view condition, std::string_view column) {
  std::string out(condition);
  constexpr std::string_view kPlaceholder = "{column}";
  for (auto at = out.find(kPlaceholder); at != std::string::npos; at = out.find(kPlaceholder, at + column.size()))
    out.replace(at, kPlaceholder.size(), column);
  return out;
}

std::string window_condition(const Window& w) {
  if (!w.start) return "{column} IS NULL";
  return fmt::format("{{column}} >= TIMESTAMP {} AND {{column}} < TIMESTAMP {}", literal(*w.start), literal(*w.end));
}

struct Load {
  std::optional<std::string> since;
  std::optional<std::string> window;  // the condition with its {column} placeholder
  std::optional<std::uint64_t> rows;  // the input rows of a build, from the month counts
};

// The select list over the table's own columns: what the projection yields
// is cast to the table's type, anything else is NULL.
Result<std::string> select_list(duck::Connection& conn, const std::string& rows) {
  auto described = conn.query(fmt::format("DESCRIBE SELECT * FROM (\n{}\n) AS events", rows));
  if (!described) return std::unexpected(std::move(described.error()));
  std::set<std::string> yielded;
  for (std::size_t i = 0; i < described->row_count(); ++i) {
    auto name = described->text(i, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name) yielded.insert(**name);
  }
  auto columns = conn.prepare(
      "SELECT column_name, data_type FROM duckdb_columns()\n"
      "         WHERE schema_name = ? AND table_name = ? ORDER BY column_index");
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto table = columns->bind_text(1, kSchema).bind_text(2, "canonical_events").execute();
  if (!table) return std::unexpected(std::move(table.error()));
  std::string list;
  for (std::size_t i = 0; i < table->row_count(); ++i) {
    auto name = table->text(i, 0);
    auto type = table->text(i, 1);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!type) return std::unexpected(std::move(type.error()));
    auto quoted = sqltext::identifier(name->value_or(""));
    if (!list.empty()) list += ", ";
    if (yielded.contains(name->value_or("")) && *name != "source_metadata")
      list += fmt::format("CAST({} AS {}) AS {}", quoted, type->value_or("VARCHAR"), quoted);
    else
      list += fmt::format("CAST(NULL AS {}) AS {}", type->value_or("VARCHAR"), quoted);
  }
  return list;
}

// Whether some event key is held twice (or is missing): keys that differ
// have different hashes but for a rare collision, which only costs the
// ordering a repeated key takes, and the hashes' aggregate is much cheaper
// than the keys' own.
constexpr std::string_view kRepeatedKeys = "count(*) > count(DISTINCT hash(event_key)) OR count(*) > count(event_key)";

// Deletes all but one row of each event key in the table's scope, by the
// tie-break; a hash aggregate finds the keys held twice, so only their rows
// are ordered.
std::string dedup_sql(std::string_view table, std::string_view scope) {
  return fmt::format(
      "DELETE FROM {0} WHERE rowid IN (\n"
      "           SELECT rowid FROM (\n"
      "             SELECT rowid, row_number() OVER (PARTITION BY event_key {1}) AS n\n"
      "             FROM {0}\n"
      "             WHERE {2} AND event_key IN (\n"
      "               SELECT event_key FROM {0} WHERE {2}\n"
      "               GROUP BY event_key HAVING count(*) > 1\n"
      "             )\n"
      "           ) WHERE n > 1\n"
      "         );",
      table, kTieBreak, scope);
}

Result<std::uint64_t> merge_new_events(duck::Connection& conn, const std::string& model, const std::string& list,
                                       const std::string& rows) {
  if (auto r = exec(conn,
                    fmt::format("CREATE OR REPLACE TEMP TABLE {0} AS\n"
                                "           SELECT * FROM (SELECT {1} FROM (\n{2}\n) AS events)\n"
                                "           QUALIFY row_number() OVER (PARTITION BY event_key {3}) = 1;",
                                kNewTable, list, rows, kTieBreak),
                    "reading the new events");
      !r)
    return std::unexpected(r.error());
  if (auto r = exec(conn, "BEGIN;"); !r) return std::unexpected(r.error());
  if (auto r = exec(conn,
                    fmt::format("DELETE FROM {} WHERE model_id = {}\n"
                                "           AND event_key IN (SELECT event_key FROM temp.{});",
                                events_table(), model, kNewTable),
                    "removing the events sent again");
      !r)
    return std::unexpected(r.error());
  auto n = changed(conn, fmt::format("INSERT INTO {} SELECT * FROM temp.{}", events_table(), kNewTable),
                   "writing the events");
  if (!n) return n;
  if (auto r = exec(conn, "COMMIT;"); !r) return std::unexpected(r.error());
  return n;
}

// The rows are chosen, one per event key, as they are inserted: no row is
// ever inserted only to be deleted, which DuckDB 1.5 does not do cleanly (it
// leaves stray values under the NULL nested structs, `context`, of rows
// deleted in the transaction that inserted them). Most windows hold every key
// once; one hash aggregate over their keys' hashes, before the transaction,
// finds that (`kRepeatedKeys`), and only a window with a key twice (or
// without one, or two keys of one hash) orders its rows to choose, which
// costs more than the rest of the insert. The transaction is left open for
// the caller to commit.
struct Prepared {
  std::string list;  // the select list
  bool repeated = false;
  std::uint64_t rows = 0;    // the rows the projection yields
  std::uint64_t hashes = 0;  // and their keys' distinct hashes
};

Result<Prepared> prepare_rows(duck::Connection& conn, const std::string& rows) {
  auto list = select_list(conn, rows);
  if (!list) return std::unexpected(list.error());
  auto checked = conn.query(
      fmt::format("SELECT {}, count(*), count(DISTINCT hash(event_key)) FROM (\n{}\n) AS events", kRepeatedKeys, rows));
  if (!checked) return std::unexpected(std::move(checked.error()).context("writing the events"));
  auto repeated = checked->boolean(0, 0);
  auto n = checked->int64(0, 1);
  auto hashes = checked->int64(0, 2);
  if (!repeated) return std::unexpected(std::move(repeated.error()).context("writing the events"));
  if (!n) return std::unexpected(std::move(n.error()).context("writing the events"));
  if (!hashes) return std::unexpected(std::move(hashes.error()).context("writing the events"));
  return Prepared{std::move(*list), repeated->value_or(false), static_cast<std::uint64_t>(n->value_or(0)),
                  static_cast<std::uint64_t>(hashes->value_or(0))};
}

Result<std::uint64_t> replace_events(duck::Connection& conn, const std::string& scope, const Prepared& prepared,
                                     const std::string& rows) {
  const auto& list = prepared.list;
  auto one_per_key =
      prepared.repeated ? fmt::format("\n         QUALIFY row_number() OVER (PARTITION BY event_key {}) = 1", kTieBreak)
                        : std::string();
  if (auto r = exec(conn, "BEGIN;"); !r) return std::unexpected(r.error());
  if (auto r = exec(conn, fmt::format("DELETE FROM {} WHERE {};", events_table(), scope), "removing the old rows"); !r)
    return std::unexpected(r.error());
  return changed(
      conn, fmt::format("INSERT INTO {} SELECT {} FROM (\n{}\n) AS events{}", events_table(), list, rows, one_per_key),
      "writing the events");
}

// DuckDB's settings for the time of one load, put back as they were when the
// load ends, whatever its outcome (after its rollback).
//
// An insert compresses the row groups its threads fill. DuckDB buffers up to
// `write_buffer_row_group_count` (five) full ones per thread, and what is still
// buffered when the insert ends is compressed one thread after the other: a
// window of half a million rows never fills the buffer, so a load has each row
// group written as soon as it is full. A thread that ends with less than one
// row group hands its rows to the transaction, which compresses them alone at
// the commit, so a build uses no more threads than its rows fill row groups.
class LoadSettings {
 public:
  explicit LoadSettings(duck::Connection& conn) : conn_(conn) { set("write_buffer_row_group_count", "1"); }
  // The database's threads as the load found them.
  std::uint64_t threads() {
    for (const auto& [name, value] : saved_)
      if (name == "threads") return number(value).value_or(1);
    return number(current("threads").value_or("")).value_or(1);
  }
  // For the writes of `at_once` loads side by side, the largest of `rows`
  // rows. Each load's statements run on a thread of their own, and DuckDB's
  // other threads (its workers, which every statement shares) make up the
  // rest; the reading before a write keeps every thread.
  void limit_threads(std::uint64_t rows, std::uint64_t at_once = 1) {
    const auto threads = this->threads();
    const auto shared = threads > at_once ? threads - at_once + 1 : std::uint64_t{1};
    set("threads", std::to_string(std::clamp(rows / kRowGroupRows, std::uint64_t{1}, shared)));
  }
  // For the writes of as many loads side by side as DuckDB has threads, each
  // on its connection's thread alone. DuckDB is given two threads, both
  // counted as the callers' own (external), so it runs no workers and each
  // statement runs on the thread that asked for it, but is planned for two:
  // an insert planned for one thread leaves its last row group, partly
  // filled, to the commit, where it is compressed while the loads after it
  // wait their turn to commit; planned for two, the insert compresses it
  // itself and the commits only publish the rows (planned for more threads,
  // the windows were slower). Such an insert keeps the rows' order only by
  // writing each stretch of its input as row groups of their own, which
  // leaves small ones wherever a stretch ends inside one, and the checkpoint
  // after the loads merges (compresses again) those that lie side by side;
  // so the insert fills its row groups in its own order (the table promises
  // none).
  void callers_only() {
    set("threads", "2");
    set("external_threads", "2");
    set("preserve_insertion_order", "false");
  }
  // Puts one setting back as the load found it, as if never set.
  void put_back(std::string_view name) {
    for (auto it = saved_.begin(); it != saved_.end(); ++it) {
      if (it->first != name) continue;
      (void)conn_.query(fmt::format("SET GLOBAL {} = {}", it->first, literal(it->second)));
      saved_.erase(it);
      return;
    }
  }
  ~LoadSettings() {
    // In the reverse order: DuckDB refuses fewer threads than external ones.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      (void)conn_.query(fmt::format("SET GLOBAL {} = {}", it->first, literal(it->second)));
  }
  LoadSettings(const LoadSettings&) = delete;
  LoadSettings& operator=(const LoadSettings&) = delete;

 private:
  // DuckDB's rows per row group.
  static constexpr std::uint64_t kRowGroupRows = 122880;

  std::optional<std::string> current(std::string_view name) {
    auto current = conn_.query(fmt::format("SELECT CAST(current_setting({}) AS VARCHAR)", literal(name)));
    if (!current) return std::nullopt;
    auto value = current->text(0, 0);
    if (!value || !*value) return std::nullopt;
    return **value;
  }

  static std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
    return n;
  }

  // Sets a setting for the load, keeping the value it had the first time.
  void set(std::string_view name, const std::string& value) {
    auto now = current(name);
    if (!now || *now == value) return;
    if (!conn_.query(fmt::format("SET GLOBAL {} = {}", name, literal(value)))) return;
    for (const auto& saved : saved_)
      if (saved.first == name) return;
    saved_.emplace_back(std::string(name), *now);
  }

  duck::Connection& conn_;
  std::vector<std::pair<std::string, std::string>> saved_;  // each setting's value before the load, in setting order
};

// What one load runs. It is made on the caller's thread before anything is
// written, so that the services are asked for the loads' projections in
// their order, whichever connection then runs them.
struct LoadSql {
  std::optional<std::string> input;  // the SELECT of a mapped model's rows, copied before they are written
  std::string rows;
};

Result<LoadSql> load_sql(const EventSource& source, const Services& services, const Load& load) {
  auto input = source.input();
  std::optional<std::string> input_filter;
  if (load.window) input_filter = replace_column(*load.window, "input." + input.time_column);
  LoadSql out;
  Result<std::string> rows;
  if (source.mixpanel) {
    auto relation = input_filter ? fmt::format("(SELECT * FROM {} AS input WHERE {})", input.relation, *input_filter)
                                 : input.relation;
    rows = source.rows_sql(services, relation, load.since);
  } else {
    out.input = input_filter ? fmt::format("SELECT * FROM {} AS input WHERE {}", input.relation, *input_filter)
                             : fmt::format("SELECT * FROM {} AS input", input.relation);
    rows = source.rows_sql(services, kInputTable, std::nullopt);
  }
  if (!rows) return std::unexpected(rows.error());
  out.rows = std::move(*rows);
  return out;
}

Result<void> read_input(duck::Connection& conn, const LoadSql& sql) {
  if (!sql.input) return {};
  return exec(conn, fmt::format("CREATE OR REPLACE TEMP TABLE {} AS {};", kInputTable, *sql.input),
              "reading the model's rows");
}

// The projection of a mapped model's rows read where they are, not copied:
// the rows' SQL reads the copy's name, which names the input instead.
std::string rows_in_place(const LoadSql& sql) {
  return fmt::format("WITH {} AS NOT MATERIALIZED ({})\nSELECT * FROM (\n{}\n) AS in_place", kInputTable,
                     sql.input.value_or(""), sql.rows);
}

// Writes a load whose input was read: an incremental merge commits, a build
// leaves its transaction open. A build's rows may have been prepared already.
Result<std::uint64_t> write_load(duck::Connection& conn, const Producer& producer, const LoadSql& sql, const Load& load,
                                 std::optional<Prepared> prepared = std::nullopt) {
  auto model = literal(producer.model_id);
  if (load.since) {
    auto list = select_list(conn, sql.rows);
    if (!list) return std::unexpected(list.error());
    return merge_new_events(conn, model, *list, sql.rows);
  }
  if (!prepared) {
    auto made = prepare_rows(conn, sql.rows);
    if (!made) return std::unexpected(made.error());
    prepared = std::move(*made);
  }
  auto scope = load.window ? fmt::format("model_id = {} AND {}", model, replace_column(*load.window, "event_time"))
                           : fmt::format("model_id = {}", model);
  return replace_events(conn, scope, *prepared, sql.rows);
}

void drop_work_tables(duck::Connection& conn) {
  (void)conn.query(fmt::format("DROP TABLE IF EXISTS temp.{}; DROP TABLE IF EXISTS temp.{};", kInputTable, kNewTable));
}

// One load on the warehouse connection, committed.
Result<std::uint64_t> load_producer(duck::Connection& conn, const EventSource& source, const Producer& producer,
                                    const Services& services, const Load& load) {
  LoadSettings settings(conn);
  auto n = [&]() -> Result<std::uint64_t> {
    auto sql = load_sql(source, services, load);
    if (!sql) return std::unexpected(sql.error());
    if (auto r = read_input(conn, *sql); !r) return std::unexpected(r.error());
    if (load.rows) settings.limit_threads(*load.rows);
    auto written = write_load(conn, producer, *sql, load);
    if (!written || load.since) return written;
    if (auto r = exec(conn, "COMMIT;"); !r) return std::unexpected(r.error());
    return written;
  }();
  if (!n) (void)conn.query("ROLLBACK;");
  drop_work_tables(conn);
  return n;
}

// The input's rows by month and by day, in order, undated last.
struct Counts {
  std::vector<MonthCount> months;
  std::vector<MonthCount> days;
};

Result<Counts> row_counts(duck::Connection& conn, const Input& input) {
  auto r = conn.query(fmt::format(
      "SELECT CAST(day AS VARCHAR), CAST(day + INTERVAL 1 DAY AS VARCHAR), CAST(date_trunc('month', day) AS VARCHAR),\n"
      "         CAST(date_trunc('month', day) + INTERVAL 1 MONTH AS VARCHAR), count(*)\n"
      "         FROM (SELECT date_trunc('day', CAST(input.{0} AS TIMESTAMP)) AS day FROM {1} AS input)\n"
      "         GROUP BY day ORDER BY day NULLS LAST",
      input.time_column, input.relation));
  if (!r) return std::unexpected(std::move(r.error()));
  Counts counts;
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    std::optional<std::string> bounds[4];
    for (std::size_t c = 0; c < 4; ++c) {
      auto v = r->text(i, c);
      if (!v) return std::unexpected(std::move(v.error()));
      bounds[c] = std::move(*v);
    }
    auto n = r->int64(i, 4);
    if (!n) return std::unexpected(std::move(n.error()));
    const auto rows = static_cast<std::uint64_t>(n->value_or(0));
    counts.days.push_back({bounds[0], bounds[1], rows});
    if (!counts.months.empty() && counts.months.back().start == bounds[2] && bounds[2])
      counts.months.back().rows += rows;
    else
      counts.months.push_back({bounds[2], bounds[3], rows});
  }
  return counts;
}

struct Written {
  std::string mode;
  std::uint64_t rows = 0;
};

Result<Written> write_incremental(const WithWarehouse& with_warehouse, const EventSource& source,
                                  const Producer& producer, const Services& services) {
  return held(with_warehouse, [&](duck::Connection& conn) -> Result<Written> {
    auto newest = conn.query(fmt::format("SELECT CAST(max(ingested_at) AS VARCHAR) FROM {} WHERE model_id = {}",
                                         events_table(), literal(producer.model_id)));
    if (!newest) return std::unexpected(std::move(newest.error()));
    auto bound = newest->text(0, 0);
    if (!bound) return std::unexpected(std::move(bound.error()));
    Load load;
    if (*bound) load.since = fmt::format("TIMESTAMP {}", literal(**bound));
    auto n = load_producer(conn, source, producer, services, load);
    if (!n) return std::unexpected(n.error());
    return Written{"incremental", *n};
  });
}

// Each window of a build deletes the window's old rows, which puts more in
// the write-ahead log than DuckDB's checkpoint threshold (16 MiB), so every
// window's commit would checkpoint the database: a 10-million-row rebuild
// spent 12 s in four such commits, where one checkpoint after the last
// window takes under 5 s. The threshold is raised while the windows are
// written and the database's own value comes back when the build ends,
// whatever its outcome; the next commit then checkpoints once.
class CheckpointAfterTheWindows {
 public:
  explicit CheckpointAfterTheWindows(const WithWarehouse& with_warehouse) : with_warehouse_(with_warehouse) {
    with_warehouse_([&](duck::Connection& conn) {
      auto current = conn.query("SELECT current_setting('checkpoint_threshold')::VARCHAR");
      if (!current) return;
      auto value = current->text(0, 0);
      if (!value || !*value) return;
      if (conn.query("SET GLOBAL checkpoint_threshold = '1GiB'")) saved_ = **value;
    });
  }
  ~CheckpointAfterTheWindows() {
    if (!saved_) return;
    with_warehouse_([&](duck::Connection& conn) {
      (void)conn.query(fmt::format("SET GLOBAL checkpoint_threshold = {}", literal(*saved_)));
    });
  }
  CheckpointAfterTheWindows(const CheckpointAfterTheWindows&) = delete;
  CheckpointAfterTheWindows& operator=(const CheckpointAfterTheWindows&) = delete;

 private:
  const WithWarehouse& with_warehouse_;
  std::optional<std::string> saved_;
};

// How many windows are written at once with `threads` DuckDB threads. No
// more windows than threads each get one thread of their own. With more
// windows, half the threads each carry a window and the others are shared:
// a window writing on one thread while the others wait for it is what costs
// the most time, and a shared thread takes up the parallel steps of
// whichever window has them.
std::uint64_t windows_at_once(std::uint64_t threads, std::uint64_t windows) {
  if (windows <= threads) return windows;
  return std::max<std::uint64_t>(1, threads / 2);
}

// The windows of a build, written side by side. Each window is written on a
// connection of its own, cloned from the warehouse connection, in a
// transaction of its own, and the windows commit in their order: a window
// that fails leaves the windows before it committed and none after it (those
// being written then finish and are rolled back). Several windows are
// written at once (`windows_at_once`, threads shared as LoadSettings says),
// which keeps every thread at work where one window at a time leaves most of
// them idle while it ends. The thread that finishes the next
// window to commit commits it, and those after it that are already written,
// before it takes another window, so that no more threads are busy than
// DuckDB has.
//
// A mapped table's rows are asked as a whole whether a key is held twice
// (or missing) (`InputTotals`), on a connection and a thread of their own,
// while every window is written in one statement straight from the table,
// with all of DuckDB's threads, in one transaction, no row chosen by key and
// nothing copied (`write_at_once`), as a hand-written insert would; windows
// written one to a thread end when the slowest does. Mostly no key is held
// twice, and the statement commits once the answer says so; otherwise the
// answer stops it and it is rolled back, nothing changed, as it is when it
// fails, and the windows are written as follows, so that a failure keeps the
// windows before it and tells which failed, as it does for any other input,
// whose windows' rows are each copied and their keys checked before they are
// written.
//
// When every window is written at once, on one thread each, their inputs are
// first read and their keys checked one window after the other with all of
// DuckDB's threads: four windows' reads side by side on one thread each take
// half as long again. A window whose read fails there is written as a window
// that fails: the windows before it are written, none after it begun. When
// they are as many as DuckDB's threads, they are then written with DuckDB
// running no workers (`LoadSettings::callers_only`), so that each insert
// compresses all its rows itself and the commits in turn are short; the
// largest window then sets the time, and a window of at most five sixths of
// its rows reads its input on its own thread instead, while the larger ones
// are written (its read and key check on one thread take about a sixth of
// its write), so the larger ones begin sooner; one of at most sixteen
// seventeenths checks its keys there.
//
// DuckDB's settings go back as soon as the last window is written: the
// commits still to come run on their own threads and need none of DuckDB's.
class WindowWriter {
 public:
  WindowWriter(const EventSource& source, const Producer& producer, const std::vector<Window>& windows,
               std::vector<LoadSql> loads)
      : source_(source),
        producer_(producer),
        windows_(windows),
        loads_(std::move(loads)),
        read_(loads_.size()),
        keys_(loads_.size()),
        done_(loads_.size()) {}

  // The connections: one per window and one for DuckDB's settings.
  Result<void> connect(duck::Connection& conn, const Services& services) {
    for (std::size_t i = 0; i <= loads_.size(); ++i) {
      auto clone = conn.clone();
      if (!clone) return std::unexpected(std::move(clone.error()));
      if (auto r = services.install_temp(*clone); !r) return std::unexpected(r.error());
      conns_.push_back(std::move(*clone));
    }
    return {};
  }

  // Writes and commits the windows in order: the rows written, or the first
  // failure with its window.
  Result<std::uint64_t> write() {
    {
      std::optional<LoadSettings> settings(std::in_place, conns_.back());
      const auto threads = settings->threads();
      const auto at_once = windows_at_once(threads, loads_.size());
      const bool every_window = at_once == loads_.size();
      const bool callers_only = every_window && at_once == threads && threads > 1;
      if (auto asked = totals_sql()) {
        // The statement is written while the input is asked, and committed
        // only once the input's answer says that it holds every key once.
        std::optional<std::uint64_t> n;
        {
          TotalsAside aside(conns_.front(), *asked, conns_.back().interrupter());
          n = write_at_once(*settings);
          totals_ = aside.totals();
        }
        const bool once = totals_ && totals_->each_key_once();
        if (n && once)
          if (auto r = exec(conns_.back(), "COMMIT;"); !r) n.reset();
        if (n && once) {
          settings.reset();
          rows_ = *n;
          committed_ = loads_.size();
          in_place_ = true;
          keys_apart_ = keys_apart_in_input();
          return rows_;
        }
        (void)conns_.back().query("ROLLBACK;");
        if (!once) {
          // Written for nothing: the windows find DuckDB as they would have.
          settings->put_back("threads");
        }
      }
      if (every_window) prepare_all(callers_only);
      if (callers_only)
        settings->callers_only();
      else
        settings->limit_threads(largest(), at_once);
      std::vector<std::jthread> workers;
      for (std::uint64_t k = 0; k < at_once; ++k) workers.emplace_back([this] { work(); });
      {
        std::unique_lock lock(mutex_);
        written_.wait(lock, [this] { return none_to_begin() && ended_ == begun_; });
      }
      settings.reset();
    }
    keys_apart_ = keys_apart_in_input();
    // A read that failed before any window was written.
    if (!failure_ && committed_ < loads_.size() && done_[committed_] && !*done_[committed_])
      failure_ = done_[committed_]->error().context(fmt::format("part {} of {}", committed_ + 1, windows_.size()));
    for (std::size_t i = committed_; i < loads_.size(); ++i) (void)conns_[i].query("ROLLBACK;");
    if (failure_) return std::unexpected(*failure_);
    return rows_;
  }

  // Whether the windows written are known to hold no event key in two of
  // them, and the producer no other rows that could hold one of theirs.
  bool keys_apart() const { return keys_apart_; }

 private:
  // The projection of a mapped table's rows as a whole: every input row is
  // in one window, so the windows together yield these rows.
  struct InputTotals {
    std::uint64_t rows = 0;
    std::uint64_t hashes = 0;  // the keys' distinct hashes
    std::uint64_t keyed = 0;   // the rows with a key
    // When no window holds the input's rows without time, the producer's
    // own stay beside the windows' rows: whether it has none.
    bool no_rows_left_without_time = false;
    // Every key once (or two keys of one hash, which only costs a copy of
    // each window and its check).
    bool each_key_once() const { return rows == hashes && rows == keyed; }
  };

  // The question to the input as a whole, asked before any window is
  // committed. Only the rows of a mapped table are read so, and again where
  // they are written: a model's view may cost much more to read twice than
  // a copy, or give other rows the second time. Any doubt says nothing.
  std::optional<std::string> totals_sql() {
    if (source_.mixpanel || loads_.size() != windows_.size()) return std::nullopt;
    for (const auto& load : loads_)
      if (!load.input || load.rows != loads_[0].rows) return std::nullopt;
    auto& conn = conns_.back();
    // The mapped table by its quoted name, as the source gives it.
    auto table = any_row(
        conn,
        fmt::format(R"(SELECT count(*) > 0 FROM duckdb_tables() WHERE NOT temporary AND )"
                    R"('"' || replace(schema_name, '"', '""') || '"."' || replace(table_name, '"', '""') || '"' = {})",
                    literal(source_.view)));
    if (!table || !*table) return std::nullopt;
    const bool timeless_window =
        std::any_of(windows_.begin(), windows_.end(), [](const Window& w) { return !w.start; });
    auto timeless = timeless_window
                        ? std::string("0")
                        : fmt::format("(SELECT count(*) FROM {} WHERE model_id = {} AND event_time IS NULL)",
                                      events_table(), literal(producer_.model_id));
    return fmt::format(
        "WITH {} AS NOT MATERIALIZED (SELECT * FROM {} AS input)\n"
        "SELECT count(*), count(DISTINCT hash(event_key)), count(event_key), {} = 0 FROM (\n{}\n) AS events",
        kInputTable, source_.input().relation, timeless, loads_[0].rows);
  }

  // The input's answer; a failure, or any doubt, says nothing.
  static std::optional<InputTotals> totals_of(duck::Connection& conn, const std::string& sql) {
    auto asked = conn.query(sql);
    if (!asked) return std::nullopt;
    InputTotals totals;
    std::uint64_t* counts[] = {&totals.rows, &totals.hashes, &totals.keyed};
    for (std::size_t c = 0; c < 3; ++c) {
      auto n = asked->int64(0, c);
      if (!n || !*n) return std::nullopt;
      *counts[c] = static_cast<std::uint64_t>(**n);
    }
    auto none = asked->boolean(0, 3);
    if (!none || !*none) return std::nullopt;
    totals.no_rows_left_without_time = **none;
    return totals;
  }

  // Asks the input on a connection and a thread of their own, in a
  // transaction begun before the statement beside it is: the answer is the
  // data's as it was before anything was written (the producer's rows
  // without time among it). An answer that does not let the statement
  // commit stops it (`writer`), which is then rolled back whatever it did.
  class TotalsAside {
   public:
    TotalsAside(duck::Connection& conn, const std::string& sql, duck::Interrupter writer) {
      std::promise<void> begun;
      auto started = begun.get_future();
      thread_ = std::jthread([this, &conn, sql, writer, begun = std::move(begun)]() mutable {
        const bool open = static_cast<bool>(
            conn.query(fmt::format("BEGIN TRANSACTION; SELECT count(*) FROM {} WHERE false;", events_table())));
        begun.set_value();
        if (open) {
          totals_ = totals_of(conn, sql);
          if (!conn.query("COMMIT;")) totals_.reset();
        }
        if (!totals_) (void)conn.query("ROLLBACK;");
        if (!totals_ || !totals_->each_key_once()) writer.interrupt();
      });
      started.wait();
    }
    // Waits for the answer.
    std::optional<InputTotals> totals() {
      if (thread_.joinable()) thread_.join();
      return totals_;
    }
    ~TotalsAside() {
      if (thread_.joinable()) thread_.join();
    }
    TotalsAside(const TotalsAside&) = delete;
    TotalsAside& operator=(const TotalsAside&) = delete;

   private:
    std::optional<InputTotals> totals_;
    std::jthread thread_;
  };

  // Every window in one statement, straight from the table, none of its
  // rows chosen by key, with all of DuckDB's threads, its transaction left
  // open: the rows written, or nothing when it failed and was rolled back,
  // nothing changed.
  std::optional<std::uint64_t> write_at_once(LoadSettings& settings) {
    auto& conn = conns_.back();
    const LoadSql whole{fmt::format("SELECT * FROM {} AS input", source_.input().relation), loads_[0].rows};
    const auto rows = rows_in_place(whole);
    auto list = select_list(conn, rows);
    if (!list) return std::nullopt;
    std::uint64_t total = 0;
    std::string windows;
    for (const auto& w : windows_) {
      total += w.rows;
      windows +=
          fmt::format("{}({})", windows.empty() ? "" : " OR ", replace_column(window_condition(w), "event_time"));
    }
    // In the input's order: threads that each fill row groups of their own
    // (`preserve_insertion_order` off) wrote ten million rows on four
    // threads in a fifth more time, and held twice the memory.
    settings.limit_threads(total);
    auto scope = fmt::format("model_id = {} AND ({})", literal(producer_.model_id), windows);
    auto n = replace_events(conn, scope, Prepared{*list, false, total, total}, rows);
    if (!n) {
      (void)conn.query("ROLLBACK;");
      return std::nullopt;
    }
    return *n;
  }

  // Whether no key is in two windows, from the input's totals: the windows
  // written in one statement hold each key once; otherwise the windows' own keys,
  // as their checks found them, add up to the input's unless a key is in
  // two windows (or two keys share a hash, which only costs the asking
  // after).
  bool keys_apart_in_input() {
    if (!totals_ || !totals_->no_rows_left_without_time || failure_ || committed_ < loads_.size()) return false;
    if (in_place_) return rows_ == totals_->rows;
    std::uint64_t rows = 0;
    std::uint64_t hashes = 0;
    for (std::size_t i = 0; i < loads_.size(); ++i) {
      if (!keys_[i]) return false;
      rows += keys_[i]->rows;
      hashes += keys_[i]->hashes;
    }
    return rows == totals_->rows && hashes == totals_->hashes;
  }

  // Reads window i's input, unless read already.
  Result<void> read(std::size_t i) {
    if (read_[i]) return {};
    if (auto r = read_input(conns_[i], loads_[i]); !r) return r;
    read_[i] = 1;
    return {};
  }

  // Reads window i's input, unless read already, and checks its keys.
  Result<Prepared> prepare(std::size_t i) {
    if (auto r = read(i); !r) return std::unexpected(r.error());
    auto p = prepare_rows(conns_[i], loads_[i].rows);
    if (p) keys_[i] = Keys{p->rows, p->hashes};
    return p;
  }

  // Under the mutex: whether every window that is to be begun was.
  bool none_to_begin() const { return next_ >= std::min(begin_limit_, loads_.size()); }

  // The most rows of one window.
  std::uint64_t largest() const {
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < loads_.size(); ++i) most = std::max(most, windows_[i].rows);
    return most;
  }

  // Reads the windows' inputs in order, up to the first that fails, which
  // ends the windows to begin there; with `own_reads`, the windows of at most
  // five sixths of the largest's rows are left to read on their own threads,
  // and those of at most sixteen seventeenths to check their keys there (a
  // check on one thread takes about a sixteenth of the write).
  void prepare_all(bool own_reads) {
    prepared_.resize(loads_.size());
    const auto most = largest();
    for (std::size_t i = 0; i < loads_.size(); ++i) {
      auto failed = [&](const errs::Error& e) {
        done_[i] = std::unexpected(e);
        begin_limit_ = i;
      };
      const auto rows = windows_[i].rows;
      if (own_reads && rows * 6 <= most * 5) continue;
      if (own_reads && rows * 17 <= most * 16) {
        if (auto r = read(i); !r) return failed(r.error());
        continue;
      }
      auto p = prepare(i);
      if (!p) return failed(p.error());
      prepared_[i] = std::move(*p);
    }
  }

  // Takes the next window not yet begun, until none is left.
  void work() {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(mutex_);
        if (none_to_begin()) return;
        i = next_++;
        ++begun_;
      }
      Load load{.window = window_condition(windows_[i]), .rows = windows_[i].rows};
      auto n = [&]() -> Result<std::uint64_t> {
        if (i < prepared_.size() && prepared_[i])
          return write_load(conns_[i], producer_, loads_[i], load, std::move(prepared_[i]));
        auto p = prepare(i);
        if (!p) return std::unexpected(p.error());
        return write_load(conns_[i], producer_, loads_[i], load, std::move(*p));
      }();
      // The window's input is read no more: its copy goes now, on the
      // window's own thread, not after the commit, where the windows after
      // it wait (the drop is part of the window's transaction).
      if (n) (void)conns_[i].query(fmt::format("DROP TABLE IF EXISTS temp.{};", kInputTable));
      std::unique_lock lock(mutex_);
      if (!n) next_ = loads_.size();  // the windows after it will not be committed
      done_[i] = std::move(n);
      ++ended_;
      written_.notify_all();
      if (committing_) continue;
      committing_ = true;
      while (!failure_ && committed_ < loads_.size() && done_[committed_]) {
        auto at = committed_;
        auto written = std::move(*done_[at]);
        lock.unlock();
        if (written)
          if (auto r = exec(conns_[at], "COMMIT;"); !r) written = std::unexpected(r.error());
        if (written) drop_work_tables(conns_[at]);
        lock.lock();
        if (!written) {
          failure_ = written.error().context(fmt::format("part {} of {}", at + 1, windows_.size()));
          next_ = loads_.size();  // no window is begun after a failure
          break;
        }
        rows_ += *written;
        ++committed_;
      }
      committing_ = false;
    }
  }

  // A window's rows and their keys' distinct hashes.
  struct Keys {
    std::uint64_t rows = 0;
    std::uint64_t hashes = 0;
  };

  const EventSource& source_;
  const Producer& producer_;
  const std::vector<Window>& windows_;
  std::vector<LoadSql> loads_;
  std::vector<duck::Connection> conns_;
  std::mutex mutex_;
  std::vector<char> read_;                                             // whether a window's input was read
  std::vector<std::optional<Keys>> keys_;                              // the windows' keys, once checked
  std::vector<std::optional<Prepared>> prepared_;                      // the windows read before any is written
  std::size_t begin_limit_ = std::numeric_limits<std::size_t>::max();  // no window from here on is begun
  std::size_t next_ = 0;                                               // the next window to begin
  std::size_t committed_ = 0;                                          // the windows committed
  std::size_t begun_ = 0;                                              // the windows whose write was begun
  std::size_t ended_ = 0;                                              // and of those, whose write ended
  std::condition_variable written_;                                    // a write ended
  bool committing_ = false;
  std::vector<std::optional<Result<std::uint64_t>>> done_;
  std::uint64_t rows_ = 0;
  std::optional<errs::Error> failure_;
  std::optional<InputTotals> totals_;
  bool in_place_ = false;  // the windows were written in one statement straight from the table
  bool keys_apart_ = false;
};

struct WindowsWritten {
  std::uint64_t rows = 0;
  bool keys_apart = false;  // no key is in two windows, nor among the producer's other rows
};

Result<WindowsWritten> write_windows(const WithWarehouse& with_warehouse, const EventSource& source,
                                     const Producer& producer, const Services& services,
                                     const std::vector<Window>& windows) {
  // A window whose projection the services refuse is written as a failed
  // window is: those before it are kept.
  std::vector<LoadSql> loads;
  std::optional<errs::Error> refused;
  for (std::size_t i = 0; i < windows.size() && !refused; ++i) {
    auto sql = load_sql(source, services, Load{.window = window_condition(windows[i]), .rows = windows[i].rows});
    if (sql)
      loads.push_back(std::move(*sql));
    else
      refused = sql.error().context(fmt::format("part {} of {}", i + 1, windows.size()));
  }
  if (loads.empty()) return std::unexpected(*refused);
  WindowWriter writer(source, producer, windows, std::move(loads));
  // The windows are written on connections of their own, but while the
  // warehouse connection is held, as they were when written on it: no other
  // writer of the workspace comes in among them.
  auto rows = held(with_warehouse, [&](duck::Connection& conn) -> Result<std::uint64_t> {
    if (auto connected = writer.connect(conn, services); !connected) return std::unexpected(connected.error());
    return writer.write();
  });
  if (!rows) return std::unexpected(rows.error());
  if (refused) return std::unexpected(*refused);
  return WindowsWritten{*rows, writer.keys_apart()};
}

Result<Written> write_build(const WithWarehouse& with_warehouse, const EventSource& source, const Producer& producer,
                            const Services& services) {
  auto input = source.input();
  auto counts = held(with_warehouse, [&](duck::Connection& conn) { return row_counts(conn, input); });
  if (!counts) return std::unexpected(counts.error());
  std::uint64_t total = 0;
  for (const auto& m : counts->months) total += m.rows;
  if (total <= kWindowRows) {
    auto n = held(with_warehouse, [&](duck::Connection& conn) {
      return load_producer(conn, source, producer, services, Load{.rows = total});
    });
    if (!n) return std::unexpected(n.error());
    return Written{"build", *n};
  }
  auto windows = build_windows(counts->months, counts->days);
  CheckpointAfterTheWindows checkpoint(with_warehouse);
  auto rows = write_windows(with_warehouse, source, producer, services, windows);
  if (!rows) return std::unexpected(rows.error());
  std::string dated;
  bool undated = false;
  for (const auto& w : windows) {
    if (!w.start) {
      undated = true;
      continue;
    }
    if (!dated.empty()) dated += " OR ";
    dated +=
        fmt::format("(event_time >= TIMESTAMP {} AND event_time < TIMESTAMP {})", literal(*w.start), literal(*w.end));
  }
  // Rows of months the input no longer has go; so do undated rows when the
  // input has none, as no window wrote over them.
  auto gone =
      dated.empty() ? std::string("event_time IS NOT NULL") : fmt::format("event_time IS NOT NULL AND NOT ({})", dated);
  if (!undated) gone = fmt::format("(event_time IS NULL OR ({}))", gone);
  auto model = literal(producer.model_id);
  auto tidied = held(with_warehouse, [&](duck::Connection& conn) -> Result<void> {
    if (auto r = exec(conn, fmt::format("DELETE FROM {} WHERE model_id = {} AND {};", events_table(), model, gone)); !r)
      return r;
    // Each window kept one row per key inside itself; a key sent in two
    // months is only seen twice across windows, so settle it over the
    // producer, once the keys' hashes show a key twice (rows without a key
    // are never deleted), unless the input showed none while the windows
    // committed.
    if (rows->keys_apart) return {};
    auto scope = fmt::format("model_id = {}", model);
    auto twice = any_row(conn, fmt::format("SELECT {} FROM {} WHERE {} AND event_key IS NOT NULL", kRepeatedKeys,
                                           events_table(), scope));
    if (!twice) return std::unexpected(twice.error().context("keeping one row per event key"));
    if (!*twice) return {};
    return exec(conn, dedup_sql(events_table(), scope), "keeping one row per event key");
  });
  if (!tidied) return std::unexpected(tidied.error());
  return Written{"build", rows->rows};
}

enum class Action { Build, Incremental, Skip, Untouched };

// A producer whose source's data was written since it was built (a sync
// whose upkeep never ran, or ran in an engine that stopped) is built again
// whatever the scope; so is one whose recipe changed.
Action decide(const KeepScope& scope, const EventSource& source, bool recipe_changed, bool behind) {
  if (recipe_changed) return Action::Build;
  auto unchanged = source.mixpanel ? Action::Incremental : Action::Build;
  auto others = behind ? unchanged : Action::Skip;
  switch (scope.form) {
    case KeepScope::Form::All:
      return unchanged;
    case KeepScope::Form::Source:
      return scope.source_id == source.source_id ? unchanged : others;
    case KeepScope::Form::Sync:
      // A model of no source (or of another) may read what the sync wrote.
      if (scope.models.contains(source.model_id)) return unchanged;
      return scope.source_id == source.source_id ? Action::Untouched : others;
  }
  return others;
}

struct Stored {
  std::string recipe;
  std::optional<std::string> data_version;
};

std::optional<Stored> stored_producer(const WithWarehouse& with_warehouse, const std::string& model) {
  std::optional<Stored> out;
  with_warehouse([&](duck::Connection& conn) {
    auto read = conn.prepare(fmt::format("SELECT recipe, data_version FROM {} WHERE model_id = ?", producers_table()));
    if (!read) return;
    auto r = read->bind_text(1, model).execute();
    if (!r || r->row_count() == 0) return;
    auto recipe = r->text(0, 0);
    auto version = r->text(0, 1);
    if (!recipe || !*recipe || !version) return;
    out = Stored{**recipe, *version};
  });
  return out;
}

// Records the data version a producer's rows stand for, its rows unchanged;
// a failure only costs a build at the next keep.
Result<void> restamp(const WithWarehouse& with_warehouse, const std::string& model, const std::string& version) {
  return held(with_warehouse, [&](duck::Connection& conn) -> Result<void> {
    auto put = conn.prepare(fmt::format("UPDATE {} SET data_version = ? WHERE model_id = ?", producers_table()));
    if (!put) return std::unexpected(std::move(put.error()));
    if (auto r = put->bind_text(1, version).bind_text(2, model).execute(); !r)
      return std::unexpected(std::move(r.error()));
    return {};
  });
}

Result<bool> set_up(const WithWarehouse& with_warehouse, const std::vector<Pair>& pairs, const Services& services) {
  return held(with_warehouse, [&](duck::Connection& conn) -> Result<bool> {
    auto made = exec(conn, fmt::format("CREATE SCHEMA IF NOT EXISTS {0};\n"
                                       "         CREATE TABLE IF NOT EXISTS {1} ({2});\n"
                                       "         CREATE TABLE IF NOT EXISTS {3} (\n"
                                       "           model_id VARCHAR PRIMARY KEY, source_id VARCHAR NOT NULL,\n"
                                       "           recipe VARCHAR NOT NULL, built_at TIMESTAMP NOT NULL,\n"
                                       "           data_version VARCHAR\n"
                                       "         );\n"
                                       "         ALTER TABLE {3} ADD COLUMN IF NOT EXISTS data_version VARCHAR;",
                                       sqltext::identifier(kSchema), events_table(),
                                       fmt::format("{}, insert_id VARCHAR, group_id VARCHAR, idempotency_key VARCHAR",
                                                   tarvo_canonical::events::shape::columns("JSON")),
                                       producers_table()));
    if (!made) return std::unexpected(made.error());
    if (auto r = tarvo_canonical::lookup::ensure_lookup(conn); !r) return std::unexpected(r.error());
    if (auto r = services.install_temp(conn); !r) return std::unexpected(r.error());
    std::string ids;
    for (const auto& p : pairs) {
      if (!ids.empty()) ids += ", ";
      ids += literal(p.producer.model_id);
    }
    auto gone_condition = ids.empty() ? std::string("true") : fmt::format("model_id NOT IN ({})", ids);
    auto gone = any_row(conn, fmt::format("SELECT count(*) > 0 FROM {} WHERE {}", producers_table(), gone_condition));
    if (!gone) return std::unexpected(gone.error());
    if (auto r = exec(conn, fmt::format("BEGIN;\n"
                                        "             DELETE FROM {0} WHERE {1};\n"
                                        "             DELETE FROM {2} WHERE {1};\n"
                                        "             COMMIT;",
                                        events_table(), gone_condition, producers_table()));
        !r)
      return std::unexpected(r.error());
    auto created = ensure_settled(conn);
    if (!created) return std::unexpected(created.error());
    bool forced = *gone || *created;
    if (!*gone) {
      auto parked = any_row(conn, fmt::format("SELECT count(*) > 0 FROM {} WHERE {}", settled_table(), gone_condition));
      if (!parked) return std::unexpected(parked.error());
      forced = forced || *parked;
    }
    // A settlement that failed last time is still owed.
    auto owed = any_row(conn, fmt::format("SELECT count(*) > 0 FROM duckdb_tables() WHERE schema_name = {} AND "
                                          "table_name = {}",
                                          literal(kSchema), literal("canonical_events_settlement_owed")));
    if (!owed) return std::unexpected(owed.error());
    return forced || *owed;
  });
}

}  // namespace

std::string events_table() { return sqltext::qualified(kSchema, "canonical_events"); }
std::string producers_table() { return sqltext::qualified(kSchema, "canonical_event_producers"); }
std::string settled_table() { return sqltext::qualified(kSchema, "canonical_events_settled"); }
std::string owed_table() { return sqltext::qualified(kSchema, "canonical_events_settlement_owed"); }

std::vector<Window> month_windows(const std::vector<MonthCount>& months, std::uint64_t limit) {
  std::vector<Window> windows;
  std::optional<Window> open;
  for (const auto& m : months) {
    if (!m.start) {
      if (open) windows.push_back(*std::exchange(open, std::nullopt));
      windows.push_back({std::nullopt, std::nullopt, m.rows});
      continue;
    }
    if (!open) {
      open = m;
    } else if (open->rows + m.rows <= limit) {
      open->end = m.end;
      open->rows += m.rows;
    } else {
      windows.push_back(*open);
      open = m;
    }
  }
  if (open) windows.push_back(*open);
  return windows;
}

std::vector<Window> build_windows(const std::vector<MonthCount>& months, const std::vector<MonthCount>& days,
                                  std::uint64_t limit) {
  auto windows = month_windows(months, limit);
  const bool large =
      std::any_of(windows.begin(), windows.end(), [&](const Window& w) { return w.start && w.rows > limit; });
  if (!large) return windows;
  std::uint64_t parts = 0;
  std::uint64_t dated = 0;
  for (const auto& w : windows) parts += w.start ? 1 : 0;
  for (const auto& d : days) dated += d.start ? d.rows : 0;
  std::vector<Window> cut;
  std::optional<Window> open;
  std::uint64_t before = 0;  // the dated rows before the open window
  for (const auto& d : days) {
    if (!d.start) continue;
    // The next cut falls at the day boundary nearest to the next share: a
    // day goes to a new window when more than half of it lies past the share.
    const auto share = dated * (cut.size() + 1) / parts;
    if (open && cut.size() + 1 < parts && 2 * (before + open->rows) + d.rows > 2 * share) {
      before += open->rows;
      cut.push_back(*std::exchange(open, std::nullopt));
    }
    if (!open) {
      open = d;
    } else {
      open->end = d.end;
      open->rows += d.rows;
    }
  }
  if (open) cut.push_back(*open);
  for (const auto& w : windows)
    if (!w.start) cut.push_back(w);
  return cut;
}

std::expected<KeepReport, errs::Error> keep(const WithWarehouse& with_warehouse,
                                            const std::vector<EventSource>& sources, const KeepScope& scope,
                                            const Services& services) {
  // Refused before anything is touched, so that a bad source loses nobody's rows.
  for (const auto& s : sources)
    if (auto refused = s.unwritable()) return std::unexpected(errs::Error(std::move(*refused)));
  std::vector<Pair> pairs;
  pairs.reserve(sources.size());
  for (const auto& s : sources) pairs.push_back({&s, s.producer(services)});
  auto forced = set_up(with_warehouse, pairs, services);
  if (!forced) return std::unexpected(forced.error());

  KeepReport report;
  for (const auto& pair : pairs) {
    const auto& source = *pair.source;
    const auto& producer = pair.producer;
    auto start = Clock::now();
    auto recipe = source.recipe(services);
    auto stored = stored_producer(with_warehouse, producer.model_id);
    const bool behind = stored && source.data_version && stored->data_version != source.data_version;
    auto action = decide(scope, source, !stored || stored->recipe != recipe, behind);
    if (action == Action::Untouched) {
      ++report.untouched;
      // The sync wrote nothing this producer reads, so its rows are those of
      // the data as the sync left it.
      if (behind) (void)restamp(with_warehouse, producer.model_id, *source.data_version);
    }
    if (action == Action::Skip || action == Action::Untouched) continue;
    auto written = action == Action::Incremental ? write_incremental(with_warehouse, source, producer, services)
                                                 : write_build(with_warehouse, source, producer, services);
    Result<void> recorded;
    if (written) {
      recorded = held(with_warehouse, [&](duck::Connection& conn) -> Result<void> {
        auto put =
            conn.prepare(fmt::format("INSERT OR REPLACE INTO {} (model_id, source_id, recipe, built_at, data_version)\n"
                                     "           VALUES (?, ?, ?, current_timestamp, ?)",
                                     producers_table()));
        if (!put) return std::unexpected(std::move(put.error()));
        put->bind_text(1, producer.model_id).bind_text(2, producer.source_id).bind_text(3, recipe);
        if (source.data_version)
          put->bind_text(4, *source.data_version);
        else
          put->bind_null(4);
        auto r = put->execute();
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
      });
    }
    if (!written || !recorded) {
      auto message = (!written ? written.error() : recorded.error()).chain();
      slog::warn(kTarget, "could not keep the canonical events of a source's model: " + message,
                 {slog::disp("source", source.source_id), slog::disp("model", source.model_id)});
      report.failed.push_back({source.source_id, source.model_id, message});
      continue;
    }
    double seconds = seconds_since(start);
    slog::info(kTarget, "canonical events kept in step",
               {slog::disp("model", producer.model_id), slog::disp("mode", written->mode),
                slog::num("rows", written->rows), slog::num("seconds", seconds)});
    report.kept.push_back({producer.model_id, written->mode, written->rows, seconds});
  }
  report.settlement_failed = settle_store_orders(with_warehouse, pairs, report.kept, *forced, services);
  if (report.untouched > 0)
    slog::info(kTarget, "canonical events left as they were: the sync wrote nothing they read",
               {slog::num("producers", report.untouched)});
  return report;
}

std::expected<std::optional<std::string>, errs::Error> fingerprint(duck::Connection& conn) {
  auto exists = conn.prepare("SELECT count(*) = 2 FROM duckdb_tables() WHERE schema_name = ? AND table_name IN (?, ?)");
  if (!exists) return std::unexpected(std::move(exists.error()));
  auto r = exists->bind_text(1, kSchema)
               .bind_text(2, "canonical_events")
               .bind_text(3, "canonical_event_producers")
               .execute();
  if (!r) return std::unexpected(std::move(r.error()));
  auto both = r->boolean(0, 0);
  if (!both) return std::unexpected(std::move(both.error()));
  if (!both->value_or(false)) return std::optional<std::string>();
  auto stamp = conn.query(fmt::format(
      "SELECT coalesce(string_agg(model_id || '@' || CAST(built_at AS VARCHAR), ',' ORDER BY model_id), '')\n"
      "             FROM {}",
      producers_table()));
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  auto text = stamp->text(0, 0);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(text->value_or(""));
}

std::string view_sql(const std::vector<EventSource>& sources) {
  std::string whens;
  for (const auto& s : sources) {
    if (!whens.empty()) whens += ' ';
    whens += fmt::format("WHEN {} THEN {}", literal(s.source_id), literal(s.source_name));
  }
  auto name = whens.empty() ? std::string("CAST(NULL AS VARCHAR)") : fmt::format("CASE e.source_id {} END", whens);
  return fmt::format(
      "SELECT e.event_name, e.event_time AS \"timestamp\", e.user_id, e.group_id, e.insert_id,\n"
      "       e.idempotency_key, e.properties, e.source_id, {0} AS source_name,\n"
      "       e.event_key, e.identifiers, e.value, e.currency, e.source_value, e.source_currency,\n"
      "       e.marketing, e.page, e.context, e.session_id, l.vuid\n"
      "FROM {1} AS e\n"
      "LEFT JOIN {2}.customer_identifiers AS l\n"
      "  ON l.id_system = e.id_system AND l.\"scope\" = e.\"scope\" AND l.identifier_value = e.identifier_value",
      name, events_table(), sqltext::identifier("identity"));
}

}  // namespace tarvo_model::events
