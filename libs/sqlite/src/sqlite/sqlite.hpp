// sqlite/sqlite.hpp: a small RAII wrapper over the SQLite C library.
//
//   auto conn = sqlite::Connection::open(path);          // read-write, created when missing
//   if (!conn) return conn.error();                        // "unable to open database file"
//   conn->set_busy_timeout(std::chrono::milliseconds(5000));
//   auto st = conn->cached("SELECT value FROM settings WHERE key = ?1");
//   st->bind(1, "time_zone");
//   while (auto row = st->step(); row && *row) use(st->column_text(0));
//
// Every failure is an `errs::Error` whose message is SQLite's own text ("no
// such table: x"); `sqlite::code` gives its extended result code and
// `sqlite::kind` whether it ran out of memory, was interrupted, found the
// database busy or the disk full.
//
// Threads: a connection is opened without SQLite's own mutex, so a
// connection and everything taken from it must be used by one thread at a
// time; the owner serialises access. Statements and transactions must not
// outlive their connection, and a connection must not be moved while a
// cached statement is lent out.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// The failures callers treat apart, from SQLite's result codes; everything
// else is Other. Full is SQLITE_FULL: a write found no room on the disk (or
// the database at its page limit).
enum class ErrorKind { Other, OutOfMemory, Interrupted, Busy, Full };

// The payload of an error that came from SQLite.
struct SqliteCode {
  int extended = 0;
  ErrorKind kind = ErrorKind::Other;
};

// The extended result code of the first SQLite failure in the chain, if any.
std::optional<int> code(const errs::Error& error);
// The kind of the first SQLite failure in the chain; Other when none.
ErrorKind kind(const errs::Error& error);

class Connection;

// The storage class of a column's value in the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

// One prepared statement. Parameters are numbered from 1, columns from 0.
// Column readers give nothing for NULL.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::expected<void, errs::Error> bind_null(int index);
  std::expected<void, errs::Error> bind(int index, std::int64_t value);
  std::expected<void, errs::Error> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  std::expected<void, errs::Error> bind(int index, double value);
  std::expected<void, errs::Error> bind(int index, std::string_view text);
  std::expected<void, errs::Error> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  std::expected<void, errs::Error> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, errs::Error> bind_blob(int index, std::span<const std::byte> blob);
  // A null for nothing, else the value.
  std::expected<void, errs::Error> bind(int index, const std::optional<std::string>& text);
  std::expected<void, errs::Error> bind(int index, const std::optional<std::int64_t>& value);
  // As bind, but SQLite reads the caller's text in place instead of taking
  // a copy: the text must stay alive and unchanged until the statement is
  // reset (which unbinds every parameter) or the parameter is bound again.
  // A statement whose texts are bound so is bound afresh before each run.
  std::expected<void, errs::Error> bind_static(int index, std::string_view text);
  std::expected<void, errs::Error> bind_static(int index, const std::string& text) {
    return bind_static(index, std::string_view(text));
  }
  std::expected<void, errs::Error> bind_static(int index, const std::optional<std::string>& text);
  // A temporary would be gone before the statement reads it.
  std::expected<void, errs::Error> bind_static(int index, std::string&& text) = delete;
  std::expected<void, errs::Error> bind_static(int index, std::optional<std::string>&& text) = delete;

  // True when a row is ready, false when the statement has finished.
  std::expected<bool, errs::Error> step();
  // Steps to the end, ignoring any rows.
  std::expected<void, errs::Error> run();

  int column_count() const;
  bool column_is_null(int column) const;
  ColumnType column_type(int column) const;
  std::optional<std::int64_t> column_int64(int column) const;
  std::optional<double> column_double(int column) const;
  std::optional<std::string> column_text(int column) const;
  std::optional<std::vector<std::byte>> column_blob(int column) const;

  // Back to the start with no parameters bound, ready to run again.
  void reset();

  const char* sql() const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  errs::Error error() const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A statement lent by the connection's cache; it goes back to the cache
// (reset, parameters cleared) when this handle is destroyed. While lent it
// cannot be evicted, so a handle stays valid however many other statements
// are prepared meanwhile.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return *stmt_; }
  Statement* operator->() { return &*stmt_; }

 private:
  friend class Connection;
  CachedStatement(Connection* conn, std::string sql, Statement stmt)
      : conn_(conn), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  Connection* conn_;
  std::string sql_;
  std::optional<Statement> stmt_;
};

struct OpenOptions {
  // Whether the path may be given as a "file:" URI.
  bool uri = false;
};

class Connection {
 public:
  // The number of prepared statements the cache keeps.
  static constexpr std::size_t kCacheCapacity = 64;

  // Opens for reading and writing, creating the file when missing, without
  // SQLite's per-connection mutex and with extended result codes; a file
  // that can only be read is refused.
  static std::expected<Connection, errs::Error> open(const std::filesystem::path& path, OpenOptions options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  std::expected<void, errs::Error> set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs a batch of statements separated by semicolons; stops at the first
  // failure.
  std::expected<void, errs::Error> exec(std::string_view sql);

  // Compiles exactly one statement (trailing blanks allowed).
  std::expected<Statement, errs::Error> prepare(std::string_view sql);
  // Like prepare, but reuses a statement of the same text from the cache.
  std::expected<CachedStatement, errs::Error> cached(std::string_view sql);

  // Rows inserted, updated or deleted through this connection since it opened.
  std::int64_t total_changes() const;
  // Rows changed by the latest finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The row id of the latest successful INSERT through this connection.
  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }

 private:
  friend class CachedStatement;
  friend class Transaction;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, Statement stmt);
  void close();
  // Runs one of the transaction's own statements, compiled on first use and
  // kept in `slot` (outside the cache, so that they never push others out).
  std::expected<void, errs::Error> run_kept(std::optional<Statement>& slot, std::string_view sql);

  sqlite3* db_ = nullptr;
  std::optional<Statement> begin_, commit_, rollback_;
  // Most recently used first.
  struct Entry {
    std::string sql;
    Statement stmt;
  };
  std::list<Entry> cache_;
};

// "BEGIN DEFERRED" now; "COMMIT" on commit(). When the transaction is still
// open at destruction (no commit, or a failed one), "ROLLBACK" runs and its
// own error is ignored: the caller is already reporting the first failure.
class Transaction {
 public:
  static std::expected<Transaction, errs::Error> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  std::expected<void, errs::Error> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace sqlite
