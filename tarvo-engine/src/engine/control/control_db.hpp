// engine/control/control_db.hpp: the engine's one connection to control.sqlite.
//
//   auto db = ControlDb::open(folder / "control.sqlite");   // configured, migrated to kSchemaVersion
//   auto v = db->with([&](sqlite::Connection& c) { return read_something(c); });
//   db->changes();                                          // grows whenever the file changed
//
// The operations of the table families are free functions taking a
// `ControlDb&` (settings.hpp, jobs.hpp, ...). Each takes the lock once for
// its statements (`with` or a `Hold`), so two operations never interleave;
// a composite operation takes it once per step. Releasing the lock stores
// SQLite's total change count in the change counter, which may be read from
// any thread without the lock.
//
// A read that changes nothing may run through `read` instead: on one of a
// few connections of its own that only read, without the lock, so that reads
// of several threads (and a writer) run side by side; it sees what the
// latest finished write left. Within a hold or claim of the thread it runs on
// the held connection, which sees the holder's own unfinished writes.
//
// Also here: the two text forms of control-database times and the reader of
// JSON-object columns, shared by every family.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::control {

class ControlDb {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (creating when missing), configures and migrates the file:
  // WAL, synchronous NORMAL, about 16 MB of page cache, foreign keys on,
  // a busy time-out of 5000 ms.
  static std::expected<std::unique_ptr<ControlDb>, errs::Error> open(const std::filesystem::path& path);

  ControlDb(const ControlDb&) = delete;
  ControlDb& operator=(const ControlDb&) = delete;
  ~ControlDb();

  // The lock for one operation. Released by the destructor, also when the
  // work throws, so a failed holder never makes the lock unusable.
  class Hold {
   public:
    explicit Hold(ControlDb& db, bool counted = true);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    sqlite::Connection& connection() { return db_.conn_; }

   private:
    ControlDb& db_;
    std::unique_lock<std::mutex> lock_;
    bool counted_;
    // Taken within a hold of this thread whose transaction was open.
    bool within_transaction_ = false;
    const ControlDb* outer_ = nullptr;  // the database this thread held before
  };

  // The lock taken for a run of operations on this thread, only when it is
  // free now: the holds taken on this thread while the claim lasts nest in
  // it and do not wait. Operations that take another lock, or wait for
  // another thread, must not run within a claim.
  class Claim {
   public:
    explicit Claim(ControlDb& db);  // takes nothing when another thread holds the lock
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    explicit operator bool() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    const ControlDb* outer_ = nullptr;
  };

  // A connection that only reads, lent for one read: one of the readers when
  // one is free (opened on first need, up to kReaders), the held connection
  // within a hold or claim of this thread, else the connection under the lock.
  class Reader {
   public:
    explicit Reader(ControlDb& db);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    sqlite::Connection& connection() { return lent_ ? *lent_ : hold_ ? hold_->connection() : db_.conn_; }

   private:
    ControlDb& db_;
    std::optional<sqlite::Connection> lent_;
    // Taken when no reader is lent and this thread holds nothing; within a
    // hold of this thread the held connection is used as it is, its open
    // transaction left to its holder.
    std::optional<Hold> hold_;
  };

  // The most reader connections kept open.
  static constexpr std::size_t kReaders = 4;

  // Runs fn(connection) under the lock; the change counter is stored on release.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    Hold hold(*this);
    return std::invoke(std::forward<Fn>(fn), hold.connection());
  }

  // As `with`, but the release leaves the change counter alone: the
  // workspace-connector family's changes show at the next counted release.
  template <typename Fn>
  decltype(auto) with_uncounted(Fn&& fn) {
    Hold hold(*this, false);
    return std::invoke(std::forward<Fn>(fn), hold.connection());
  }

  // Runs fn(connection) on a connection lent by a Reader. `fn` must only
  // read: its statements may run on a connection that cannot write.
  template <typename Fn>
  decltype(auto) read(Fn&& fn) {
    Reader reader(*this);
    return std::invoke(std::forward<Fn>(fn), reader.connection());
  }

  // SQLite's total change count as of the latest counted release.
  std::int64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // The current time as the families write it. Tests set their own clock,
  // at any time: a clock set while other threads read the time is theirs
  // from their next reading.
  std::chrono::system_clock::time_point now() const;
  void set_clock(Clock clock);

 private:
  ControlDb(sqlite::Connection conn, std::filesystem::path path);

  sqlite::Connection conn_;
  std::mutex mutex_;
  // The readers, after the connection so that they close before it.
  std::filesystem::path path_;
  std::mutex readers_mutex_;
  std::vector<sqlite::Connection> idle_readers_;
  std::size_t readers_ = 0;  // opened, idle or lent
  std::atomic<std::int64_t> changes_{0};
  std::atomic<std::shared_ptr<const Clock>> clock_;
};

// A connection of its own to a migrated control database file that refuses
// every write (busy time-out 5000 ms): the readers ControlDb lends, and a
// reader that must keep the same connection from read to read.
std::optional<sqlite::Connection> open_reader(const std::filesystem::path& path);

// Brings the schema from its `user_version` to `target` with `steps`
// (entry N-1 is step N), each in its own transaction. A file newer than
// `target` is refused untouched; a failing step leaves the file at the
// version before it.
std::expected<void, errs::Error> migrate(sqlite::Connection& conn, std::span<const std::string_view> steps, int target);

// Runs `work` under the lock in one transaction, committed when it
// succeeds; `wrap` turns a failure of the frame itself into the family's
// error. On any failure the transaction is rolled back.
template <class T, class E, class Work>
std::expected<T, E> in_transaction(ControlDb& db, E (*wrap)(errs::Error), Work&& work) {
  return db.with([&](sqlite::Connection& c) -> std::expected<T, E> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(wrap(std::move(tx.error())));
    auto out = work(c);
    if (!out) return out;
    if (auto done = tx->commit(); !done) return std::unexpected(wrap(std::move(done.error())));
    return out;
  });
}

// A write that must reach the disk before the operation returns, run
// inside the operation's hold: full flushes on, the write, then back to
// synchronous NORMAL whatever happened. When the flushes cannot be turned
// on the write is skipped and that error returned; when they cannot be
// turned off a warning is logged and the write's own result stands.
std::expected<void, errs::Error> begin_durable(sqlite::Connection& conn);
void end_durable(sqlite::Connection& conn);

template <typename Fn>
auto durable_write(sqlite::Connection& conn, Fn&& write) -> std::invoke_result_t<Fn> {
  if (auto on = begin_durable(conn); !on) {
    end_durable(conn);
    return std::unexpected(std::move(on.error()));
  }
  struct Restore {
    sqlite::Connection& c;
    ~Restore() { end_durable(c); }
  } restore{conn};
  return std::invoke(std::forward<Fn>(write));
}

// "2025-01-31T12:00:00Z": UTC, whole seconds (the fraction dropped), 20 characters.
std::string timestamp(std::chrono::system_clock::time_point t);

// "2025-01-31T12:00:00.250+00:00": UTC with the fraction in 0, 3, 6 or 9
// digits, the fewest that are exact. The form of the families that keep
// sub-second times.
std::string full_timestamp(std::chrono::system_clock::time_point t);

// The text as exactly one JSON object (members in written order; of a
// repeated name the first place and the last value), with only space, tab,
// line feed or carriage return around it; any other text gives {}.
nlohmann::ordered_json json_object_or_empty(std::string text);

}  // namespace tarvo_engine::control
