/*
 * Keeps usage events, one-time marks and per-day counters in one SQLite file behind a single
 * mutex. `queue()` hands out the connection with the lock held; the other operations either take
 * that lock for one call or, like `append` and `counts_of_day`, are given a connection the caller
 * has already locked. The two kinds must not be nested on one thread, because the mutex is not
 * recursive and the second lock would hang. Without an endpoint, or when opening failed, there is
 * no connection and the lock-taking operations do nothing or give 0 or false.
 */
#include "engine/usage/queue.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/control/control_db.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::usage {

namespace {

constexpr const char* kTarget = "tarvo_engine::usage";

// Run at every open, so each statement must tolerate tables that already exist. Times are stored
// as text, and the `events_time` index serves both the oldest-first reads and the age cutoff.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
  insert_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  properties TEXT NOT NULL,
  time TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_time ON events (time);
CREATE TABLE IF NOT EXISTS marks (
  key TEXT PRIMARY KEY,
  at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS day_counts (
  day TEXT NOT NULL,
  key TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (day, key)
);
)sql";

std::expected<sqlite::Connection, errs::Error> open_queue(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) return std::unexpected(std::move(conn.error()).context(fmt::format("opening {}", path.string())));
  if (auto r = conn->exec("PRAGMA journal_mode = WAL"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = conn->exec(kSchema); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

}  // namespace

std::unique_ptr<Usage> Usage::open(std::optional<std::string> endpoint, const std::filesystem::path& path) {
  std::unique_ptr<Usage> usage(new Usage());
  if (!endpoint) return usage;
  // Set before the file is opened and kept when that fails, so `endpoint()` can have a value while
  // `has_queue()` is false. Callers need to check for the queue separately.
  usage->endpoint_ = std::move(endpoint);
  if (auto conn = open_queue(path)) {
    usage->conn_ = std::make_unique<sqlite::Connection>(std::move(*conn));
  } else {
    slog::error(kTarget, "usage: could not open the queue: " + conn.error().chain());
  }
  return usage;
}

// Defined here because the header only forward-declares `sqlite::Connection`, and `unique_ptr`
// needs the complete type to delete it.
Usage::~Usage() = default;

std::optional<Usage::Queue> Usage::queue() {
  if (!conn_) return std::nullopt;
  return Queue(std::unique_lock(mutex_), *conn_);
}

// Only waiting events go. Marks and day counts stay, so switching sharing off and on again does
// not make a once-only mark count as new.
void Usage::clear() {
  auto q = queue();
  if (!q) return;
  if (auto r = (*q)->exec("DELETE FROM events"); !r) {
    slog::error(kTarget, "usage: could not delete waiting events: " + r.error().message());
  }
}

std::uint64_t Usage::waiting() {
  auto q = queue();
  if (!q) return 0;
  auto st = (*q)->cached("SELECT count(*) FROM events");
  if (!st) return 0;
  auto row = (*st)->step();
  if (!row || !*row) return 0;
  auto n = (*st)->column_int64(0);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

std::chrono::system_clock::time_point Usage::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void Usage::set_clock(Clock clock) { clock_ = std::move(clock); }

// This form also sorts correctly as text: "+" comes before "." and before the digits, so
// "12:00:00+00:00" is less than "12:00:00.123+00:00". The trimming, the batch order and the age
// cutoff all compare these strings.
std::string event_time(std::chrono::system_clock::time_point t) { return control::full_timestamp(t); }

std::string utc_day(std::chrono::system_clock::time_point t) {
  return date::format("%Y-%m-%d", std::chrono::floor<std::chrono::seconds>(t));
}

std::expected<void, errs::Error> append(sqlite::Connection& conn, std::chrono::system_clock::time_point at,
                                        std::string_view name, const nlohmann::ordered_json& properties) {
  std::string props;
  try {
    // `dump` throws when a string is not valid UTF-8; the exception becomes an ordinary error
    // before anything is written.
    props = properties.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(errs::Error(e.what()));
  }
  auto ins = conn.cached("INSERT INTO events (insert_id, name, properties, time) VALUES (?1, ?2, ?3, ?4)");
  if (!ins) return std::unexpected(std::move(ins.error()));
  std::string id = tarvo_contracts::ids::new_uuid_hex();
  std::string time = event_time(at);
  for (auto r : {(*ins)->bind(1, id), (*ins)->bind(2, name), (*ins)->bind(3, props), (*ins)->bind(4, time)}) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = (*ins)->run(); !r) return std::unexpected(std::move(r.error()));
  // Runs after the insert, so the new row is counted: with 5000 rows the limit is 0 and nothing
  // goes, with 5001 it is 1 and the oldest goes. The `max` matters because SQLite reads a negative
  // limit as no limit, which would empty a short queue.
  auto trim = conn.cached(
      "DELETE FROM events WHERE insert_id IN (SELECT insert_id FROM events ORDER BY time "
      "LIMIT max(0, (SELECT count(*) FROM events) - ?1))");
  if (!trim) return std::unexpected(std::move(trim.error()));
  if (auto r = (*trim)->bind(1, std::int64_t{kQueueCap}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = (*trim)->run(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

bool mark_once(Usage& usage, std::string_view key) {
  auto q = usage.queue();
  if (!q) return false;
  auto st = (*q)->cached("INSERT OR IGNORE INTO marks (key, at) VALUES (?1, ?2)");
  if (!st) return false;
  if (!(*st)->bind(1, key) || !(*st)->bind(2, event_time(usage.now()))) return false;
  if (!(*st)->run()) return false;
  // An existing key makes the insert a no-op that changes 0 rows. The lock is still held, so no
  // other user of this connection can alter the change count in between.
  return (*q)->changes() == 1;
}

void unmark(Usage& usage, std::string_view key) {
  auto q = usage.queue();
  if (!q) return;
  auto st = (*q)->cached("DELETE FROM marks WHERE key = ?1");
  if (!st || !(*st)->bind(1, key)) return;
  (void)(*st)->run();
}

void count(Usage& usage, std::string_view key) {
  // Taken before waiting for the lock, so a call just before midnight UTC counts for the day it
  // was made on.
  std::string day = utc_day(usage.now());
  auto q = usage.queue();
  if (!q) return;
  auto run = [&]() -> std::expected<void, errs::Error> {
    // The first call of a day inserts 1 and later ones add to it, so no row has to be prepared
    // when the day changes.
    auto st = (*q)->cached(
        "INSERT INTO day_counts (day, key, n) VALUES (?1, ?2, 1) ON CONFLICT (day, key) DO UPDATE SET n = n + 1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = (*st)->bind(1, day); !r) return r;
    if (auto r = (*st)->bind(2, key); !r) return r;
    return (*st)->run();
  };
  if (auto r = run(); !r) slog::warn(kTarget, fmt::format("usage: could not count {}: {}", key, r.error().chain()));
}

// A key that was never counted that day is absent from the map, not 0.
std::expected<std::map<std::string, std::int64_t>, errs::Error> counts_of_day(sqlite::Connection& conn,
                                                                              std::string_view day) {
  auto st = conn.cached("SELECT key, n FROM day_counts WHERE day = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = (*st)->bind(1, day); !r) return std::unexpected(std::move(r.error()));
  std::map<std::string, std::int64_t> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto key = (*st)->column_text(0);
    auto n = (*st)->column_int64(1);
    if (key && n) out[*key] = *n;
  }
  return out;
}

}  // namespace tarvo_engine::usage
