/*
 * Wraps SQLite's C calls in owning types that report failures as errs::Error values carrying a
 * SqliteCode. A Connection compiles text into a Statement, which is bound, stepped and read column
 * by column, then finalised by its destructor. Statements obtained through cached() leave the
 * connection's list while in use, and the handle's destructor puts them back at the front. A
 * Transaction borrows its Connection and runs BEGIN, COMMIT and ROLLBACK through statements kept
 * in the connection's own slots. Error text and codes live in the sqlite3 handle shared by all its
 * statements, so they are read straight after the failing call.
 */
#include "sqlite/sqlite.hpp"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

namespace sqlite {
namespace {

// SQLITE_BUSY and SQLITE_LOCKED both mean another holder has the database
// or table; the primary code is the low byte of an extended one.
ErrorKind kind_of(int extended) {
  // For example, 517 (SQLITE_BUSY_SNAPSHOT) is 5 + 2 * 256; the mask leaves 5, SQLITE_BUSY, so it
  // counts as Busy.
  switch (extended & 0xFF) {
    case SQLITE_NOMEM:
      return ErrorKind::OutOfMemory;
    case SQLITE_INTERRUPT:
      return ErrorKind::Interrupted;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::Busy;
    case SQLITE_FULL:
      return ErrorKind::Full;
    default:
      return ErrorKind::Other;
  }
}

errs::Error sqlite_error(int extended, std::string text) {
  return errs::Error::with(SqliteCode{extended, kind_of(extended)}, std::move(text));
}

// With a connection, rc is ignored in favour of the extended code stored there, which is available
// even before extended result codes are switched on. The message is copied because SQLite may
// overwrite its buffer on the next call.
errs::Error error_of(sqlite3* db, int rc) {
  // The connection's message describes the latest failure; without a
  // connection only the code's generic text is known.
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  return sqlite_error(extended, std::move(text));
}

bool only_blanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

std::optional<int> code(const errs::Error& error) {
  if (const auto* c = error.find<SqliteCode>()) return c->extended;
  return std::nullopt;
}

ErrorKind kind(const errs::Error& error) {
  const auto* c = error.find<SqliteCode>();
  // An error without a SqliteCode is also Other, so only code() can tell a SQLite failure of no
  // special kind from an error that did not come from SQLite.
  return c ? c->kind : ErrorKind::Other;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-assignment would finalise the statement and then keep the dead
  // pointer.
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

errs::Error Statement::error() const { return error_of(db_, sqlite3_errcode(db_)); }

std::expected<void, errs::Error> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<void, errs::Error> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<void, errs::Error> Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<void, errs::Error> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller may pass a
  // temporary. The length is passed explicitly, so the view needs no terminator.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

std::expected<void, errs::Error> Statement::bind_blob(int index, std::span<const std::byte> blob) {
  // A zero-length blob must still be a blob, not NULL, so never pass a null pointer.
  static const std::byte empty{};
  const void* data = blob.empty() ? &empty : blob.data();
  if (sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

std::expected<void, errs::Error> Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

std::expected<void, errs::Error> Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

std::expected<void, errs::Error> Statement::bind_static(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

std::expected<void, errs::Error> Statement::bind_static(int index, const std::optional<std::string>& text) {
  // The view points into the caller's string, not into a copy made here, so the lifetime rule of
  // bind_static applies to the optional that was passed in.
  return text ? bind_static(index, std::string_view(*text)) : bind_null(index);
}

std::expected<bool, errs::Error> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

std::expected<void, errs::Error> Statement::run() {
  // A query with three rows takes four steps: three that give true and a last one that gives false
  // and ends the loop.
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::optional<std::int64_t> Statement::column_int64(int column) const {
  // The null test comes before the read because reading may convert the value, after which its
  // reported type is no longer defined. It also keeps a stored 0 apart from NULL, for which SQLite
  // would return 0 too.
  if (column_is_null(column)) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<double> Statement::column_double(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return sqlite3_column_double(stmt_, column);
}

std::optional<std::string> Statement::column_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The size is asked for after the text: sqlite3_column_text may convert the value to UTF-8, and
  // the count must be that of the converted form. An integer 123 thus gives "123" with n = 3.
  // Building from the count keeps embedded zero bytes.
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::vector<std::byte>> Statement::column_blob(int column) const {
  if (column_is_null(column)) return std::nullopt;
  const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob, so that case gives an empty vector,
  // while NULL has already given nullopt above.
  if (!p || n <= 0) return std::vector<std::byte>{};
  return std::vector<std::byte>(p, p + n);
}

void Statement::reset() {
  // The reset's return code repeats the last step's error, already reported.
  sqlite3_reset(stmt_);
  // sqlite3_reset leaves bindings in place. Clearing them keeps old values out of the next use of
  // a cached statement and drops pointers set by bind_static before their text goes away.
  sqlite3_clear_bindings(stmt_);
}

const char* Statement::sql() const { return sqlite3_sql(stmt_); }

// ---- CachedStatement ----

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {
  other.stmt_.reset();
}

CachedStatement::~CachedStatement() {
  // A moved-from handle has a null conn_ and returns nothing, so each statement goes back once.
  if (conn_ && stmt_) conn_->give_back(std::move(sql_), std::move(*stmt_));
}

// ---- Connection ----

std::expected<Connection, errs::Error> Connection::open(const std::filesystem::path& path, OpenOptions options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // db stays null only when SQLite could not allocate the connection; error_of then uses rc
    // alone, and closing null does nothing. The error is built before the close because its text
    // belongs to the connection.
    errs::Error e = error_of(db, rc);
    // SQLite hands back a connection even when opening fails; it must be closed.
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  // SQLite opens a file it may not write for reading alone, and every write
  // then fails; a connection that cannot write is refused here instead.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close(db);
    // This error carries no SqliteCode, so code() gives nullopt for it and kind() gives Other.
    return std::unexpected(errs::Error("the file can only be read, and it is opened for writing"));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      begin_(std::exchange(other.begin_, std::nullopt)),
      commit_(std::exchange(other.commit_, std::nullopt)),
      rollback_(std::exchange(other.rollback_, std::nullopt)),
      cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The current statements and handle are released first, since overwriting db_ would leak it.
    // Statements taken over from the other connection stay valid because they refer to the sqlite3
    // handle, not to the Connection object.
    close();
    db_ = std::exchange(other.db_, nullptr);
    begin_ = std::exchange(other.begin_, std::nullopt);
    commit_ = std::exchange(other.commit_, std::nullopt);
    rollback_ = std::exchange(other.rollback_, std::nullopt);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Statements must be finalised before the connection can close.
  cache_.clear();
  begin_.reset();
  commit_.reset();
  rollback_.reset();
  if (db_) {
    // The v2 form accepts statements that are still unfinalised: SQLite then keeps the handle
    // until the last of them is gone. Setting db_ to null makes a repeated close harmless.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::expected<void, errs::Error> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // Zero or a negative timeout turns waiting off, so a lock held elsewhere is reported at once.
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

std::expected<void, errs::Error> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated text.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied and then freed; it may be null, and
    // freeing null is allowed.
    std::string why = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    int extended = sqlite3_extended_errcode(db_);
    return std::unexpected(sqlite_error(extended, std::move(why)));
  }
  return {};
}

std::expected<Statement, errs::Error> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  // Ownership is taken before the checks below, so a refused statement is finalised on return.
  Statement st(stmt, db_);
  // SQLite reports success with a null statement when the text is empty or holds only blanks or
  // comments.
  if (!stmt) {
    return std::unexpected(errs::Error::with(SqliteCode{SQLITE_MISUSE}, "the statement text holds no statement"));
  }
  // A second statement would silently never run; refuse it instead.
  std::size_t used = static_cast<std::size_t>(tail - sql.data());
  // For "SELECT 1; " tail stands after the semicolon, used is 9 and the remaining blank is
  // accepted. "SELECT 1; SELECT 2" is refused, and so is a comment after the semicolon.
  if (used < sql.size() && !only_blanks(sql.substr(used))) {
    return std::unexpected(errs::Error::with(SqliteCode{SQLITE_MISUSE}, "more than one statement in one prepare"));
  }
  return st;
}

std::expected<CachedStatement, errs::Error> Connection::cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql == sql) {
      // Statement and key are moved out before the entry is erased, which invalidates the
      // iterator. With the entry gone, a second request for the same text compiles a separate
      // statement.
      Statement st = std::move(it->stmt);
      std::string key = std::move(it->sql);
      cache_.erase(it);
      st.reset();
      return CachedStatement(this, std::move(key), std::move(st));
    }
  }
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return CachedStatement(this, std::string(sql), std::move(*st));
}

void Connection::give_back(std::string sql, Statement stmt) {
  // With no open handle there is no cache to serve, and the statement is finalised as the
  // parameter goes out of scope.
  if (!db_) return;
  stmt.reset();
  // Two handles of the same text may be lent at once; keep only one copy.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql == sql) {
      cache_.erase(it);
      break;
    }
  }
  // The front is the most recently returned statement, so once a 65th entry is added, the trim
  // below drops the one unused for longest.
  cache_.push_front(Entry{std::move(sql), std::move(stmt)});
  while (cache_.size() > kCacheCapacity) cache_.pop_back();
}

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::expected<void, errs::Error> Connection::run_kept(std::optional<Statement>& slot, std::string_view sql) {
  if (!slot) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    slot.emplace(std::move(*st));
  }
  auto r = slot->run();
  // The slot is reset after success and failure alike, so the kept statement can run again; r
  // already holds the outcome.
  slot->reset();
  return r;
}

// ---- Transaction ----

std::expected<Transaction, errs::Error> Transaction::begin(Connection& conn) {
  // SQLite refuses BEGIN inside an open transaction. No Transaction is created then, so the outer
  // one is not rolled back by this failure.
  if (auto r = conn.run_kept(conn.begin_, "BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself after some errors, such as a full disk;
  // in_transaction() detects that, and a ROLLBACK would then only fail.
  if (conn_ && conn_->in_transaction()) (void)conn_->run_kept(conn_->rollback_, "ROLLBACK");
}

std::expected<void, errs::Error> Transaction::commit() {
  if (!conn_) {
    return std::unexpected(errs::Error::with(SqliteCode{SQLITE_MISUSE}, "the transaction is already committed"));
  }
  auto r = conn_->run_kept(conn_->commit_, "COMMIT");
  // After a failed COMMIT the transaction may still be open; the destructor
  // then rolls it back.
  if (r) conn_ = nullptr;
  return r;
}

}  // namespace sqlite
