#include "engine/control/control_db.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/timestamp.hpp"
#include "engine/control/migrations.hpp"
#include "slog/slog.hpp"
#include "sqlite/writable.hpp"

namespace tarvo_engine::control {
namespace {

constexpr std::string_view kTarget = "tarvo_engine::control";

std::expected<std::int64_t, errs::Error> user_version(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA user_version");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(errs::Error("reading the control schema version"));
  return st->column_int64(0).value_or(0);
}

// One step in its own transaction; the transaction's destructor rolls back
// whatever a failure left open, so a failed step leaves no trace.
std::expected<void, errs::Error> apply_step(sqlite::Connection& conn, int number, std::string_view sql) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = conn.exec(sql); !r) {
    return std::unexpected(std::move(r.error()).context(fmt::format("applying control migration {}", number)));
  }
  if (auto r = conn.exec(fmt::format("PRAGMA user_version = {}", number)); !r) return r;
  return tx->commit();
}

}  // namespace

// ---- ControlDb ----

ControlDb::ControlDb(sqlite::Connection conn, std::filesystem::path path)
    : conn_(std::move(conn)), path_(std::move(path)) {}

ControlDb::~ControlDb() = default;

std::expected<std::unique_ptr<ControlDb>, errs::Error> ControlDb::open(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) return std::unexpected(std::move(conn.error()).context(fmt::format("opening {}", path.string())));
  if (auto r = conn->set_busy_timeout(std::chrono::milliseconds(5000)); !r) {
    return std::unexpected(std::move(r.error()).context(fmt::format("opening {}", path.string())));
  }
  for (std::string_view pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                                  "PRAGMA cache_size = -16000", "PRAGMA foreign_keys = ON"}) {
    if (auto r = conn->exec(pragma); !r) {
      return std::unexpected(std::move(r.error()).context(fmt::format("opening {}", path.string())));
    }
  }
  // SQLite opens the database for reading alone when it cannot write
  // control.sqlite-shm or control.sqlite-wal; the engine then served it and
  // failed every write.
  if (auto r = sqlite::takes_writes(*conn); !r) {
    return std::unexpected(std::move(r.error()).context(fmt::format("opening {}", path.string())));
  }
  if (auto r = migrate(*conn, migration_steps(), kSchemaVersion); !r) return std::unexpected(std::move(r.error()));
  std::unique_ptr<ControlDb> db(new ControlDb(std::move(*conn), path));
  db->changes_.store(db->conn_.total_changes(), std::memory_order_release);
  return db;
}

namespace {
// The database whose lock this thread holds, by a claim or a hold.
thread_local const ControlDb* t_held = nullptr;
}  // namespace

ControlDb::Claim::Claim(ControlDb& db) : lock_(db.mutex_, std::defer_lock) {
  // A thread that holds the lock already claims nothing (and must not try
  // its own mutex).
  if (t_held == &db || !lock_.try_lock()) return;
  outer_ = std::exchange(t_held, &db);
}

ControlDb::Claim::~Claim() {
  if (lock_.owns_lock()) t_held = outer_;
}

ControlDb::Hold::Hold(ControlDb& db, bool counted) : db_(db), lock_(db.mutex_, std::defer_lock), counted_(counted) {
  // Within a claim (or a hold) of this thread the lock is held already.
  if (t_held == &db) {
    within_transaction_ = db.conn_.in_transaction();
    return;
  }
  lock_.lock();
  outer_ = std::exchange(t_held, &db);
}

ControlDb::Hold::~Hold() {
  // Every operation ends its transactions within its hold; one left open by
  // a holder that gave up (an exception past its statements) would block
  // every later operation, so it is undone here. A hold taken inside an
  // outer holder's transaction leaves that transaction to its holder.
  if (!within_transaction_ && db_.conn_.in_transaction()) (void)db_.conn_.exec("ROLLBACK");
  if (counted_) db_.changes_.store(db_.conn_.total_changes(), std::memory_order_release);
  if (lock_.owns_lock()) t_held = outer_;
}

std::optional<sqlite::Connection> open_reader(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) return std::nullopt;
  if (!conn->set_busy_timeout(std::chrono::milliseconds(5000)) || !conn->exec("PRAGMA query_only = ON")) {
    return std::nullopt;
  }
  return std::move(*conn);
}

ControlDb::Reader::Reader(ControlDb& db) : db_(db) {
  if (t_held == &db) return;
  bool open_one = false;
  {
    std::lock_guard lock(db.readers_mutex_);
    if (!db.idle_readers_.empty()) {
      lent_.emplace(std::move(db.idle_readers_.back()));
      db.idle_readers_.pop_back();
    } else if (db.readers_ < kReaders) {
      ++db.readers_;
      open_one = true;
    }
  }
  if (open_one) {
    lent_ = open_reader(db.path_);
    if (!lent_) {
      std::lock_guard lock(db.readers_mutex_);
      --db.readers_;
    }
  }
  // With no reader to lend, the read runs on the connection under the lock.
  if (!lent_) hold_.emplace(db);
}

ControlDb::Reader::~Reader() {
  if (!lent_) return;
  // A read left open (an exception past its statements) would pin the
  // reader to an old state of the file.
  if (lent_->in_transaction()) (void)lent_->exec("ROLLBACK");
  std::lock_guard lock(db_.readers_mutex_);
  db_.idle_readers_.push_back(std::move(*lent_));
}

std::chrono::system_clock::time_point ControlDb::now() const {
  auto clock = clock_.load(std::memory_order_acquire);
  return clock && *clock ? (*clock)() : std::chrono::system_clock::now();
}

void ControlDb::set_clock(Clock clock) {
  clock_.store(std::make_shared<const Clock>(std::move(clock)), std::memory_order_release);
}

// ---- migrate ----

std::expected<void, errs::Error> migrate(sqlite::Connection& conn, std::span<const std::string_view> steps,
                                         int target) {
  auto found = user_version(conn);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found < 0) return std::unexpected(errs::Error("reading the control schema version"));
  if (*found > target) {
    return std::unexpected(errs::Error(fmt::format(
        "control.sqlite is at schema version {}, newer than this engine ({}); update qel", *found, target)));
  }
  if (static_cast<std::size_t>(target) > steps.size()) {
    // Only a build whose step table is shorter than its schema version can
    // get here; running the steps it has would leave a half-built file.
    return std::unexpected(
        errs::Error(fmt::format("control migration {} is missing from this engine", steps.size() + 1)));
  }
  for (int n = static_cast<int>(*found) + 1; n <= target; ++n) {
    if (auto r = apply_step(conn, n, steps[static_cast<std::size_t>(n - 1)]); !r) return r;
  }
  return {};
}

// ---- durable write ----

std::expected<void, errs::Error> begin_durable(sqlite::Connection& conn) {
  if (auto r = conn.exec("PRAGMA fullfsync = ON"); !r) return r;
  return conn.exec("PRAGMA synchronous = FULL");
}

void end_durable(sqlite::Connection& conn) {
  auto r = conn.exec("PRAGMA synchronous = NORMAL");
  if (r) r = conn.exec("PRAGMA fullfsync = OFF");
  if (!r) {
    slog::warn(kTarget, "could not return the control database to synchronous = NORMAL",
               {slog::disp("error", r.error().chain())});
  }
}

// ---- times ----

std::string timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  return tarvo_contracts::timestamp::format_whole_seconds(time_point_cast<nanoseconds>(t),
                                                          tarvo_contracts::timestamp::Suffix::Z);
}

std::string full_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  return tarvo_contracts::timestamp::format(time_point_cast<nanoseconds>(t),
                                            tarvo_contracts::timestamp::Suffix::Offset);
}

// ---- JSON-object columns ----

nlohmann::ordered_json json_object_or_empty(std::string text) {
  // The JSON library skips a leading byte-order mark, which is not
  // whitespace; such a text is not an object here.
  if (text.starts_with("\xEF\xBB\xBF")) return nlohmann::ordered_json::object();
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return nlohmann::ordered_json::object();
  return value;
}

}  // namespace tarvo_engine::control
