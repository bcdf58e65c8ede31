/*
 * Wraps one SQLite prepared statement and turns result codes into StoreError values. A caller
 * prepares, binds, then steps until false, reading columns while a row is current. Failure details
 * come from the connection, which remembers only its latest call, so each is captured at once.
 */
#include "brain/sql_query.hpp"

#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tarvo_brain::sql {

namespace {

const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

std::expected<Query, StoreError> Query::prepare(sqlite::Connection& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // A failed prepare leaves stmt null and finalizing null does nothing, so the message read next
    // still describes the prepare.
    sqlite3_finalize(stmt);
    return std::unexpected(
        StoreError{StoreError::Sql{sqlite3_errmsg(conn.handle()), sqlite3_extended_errcode(conn.handle())}});
  }
  // SQLite reports success with a null statement for empty or comment-only text. Only the first
  // statement of a text is compiled, so batches belong in exec.
  if (!stmt)
    return std::unexpected(StoreError{StoreError::Sql{"the statement text holds no statement", SQLITE_MISUSE}});
  return Query(stmt, conn.handle());
}

// The source is left with null pointers, so its destructor does not finalize the statement a
// second time.
Query::Query(Query&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Query::~Query() {
  if (stmt_) sqlite3_finalize(stmt_);
}

StoreError Query::last_error() const {
  return StoreError{StoreError::Sql{sqlite3_errmsg(db_), sqlite3_extended_errcode(db_)}};
}

// A NULL in column 2 named id gives "invalid column type Null at index: 2, name: id". The code is
// 0 because no SQLite call failed.
StoreError Query::column_type_error(int column) const {
  return StoreError{StoreError::Sql{
      fmt::format("invalid column type {} at index: {}, name: {}", storage_class(sqlite3_column_type(stmt_, column)),
                  column, sqlite3_column_name(stmt_, column)),
      0}};
}

std::expected<void, StoreError> Query::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before step.
  // Parameter indexes start at 1, column indexes at 0.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, StoreError> Query::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::expected<void, StoreError> Query::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

std::expected<void, StoreError> Query::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::expected<bool, StoreError> Query::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

std::expected<std::int64_t, StoreError> Query::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    // The count belongs to the connection's latest INSERT, UPDATE or DELETE, so it means nothing
    // after a SELECT.
    if (!*r) return sqlite3_changes64(db_);
  }
}

std::expected<std::string, StoreError> Query::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(column_type_error(column));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text call, so the length matches the UTF-8 form; embedded zero bytes are kept.
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::expected<std::optional<std::string>, StoreError> Query::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  // Only NULL becomes an empty optional; an integer or blob still fails in text().
  auto t = text(column);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>{std::move(*t)};
}

std::expected<std::int64_t, StoreError> Query::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(column_type_error(column));
  return sqlite3_column_int64(stmt_, column);
}

std::expected<void, StoreError> exec(sqlite::Connection& conn, std::string_view sql) {
  if (auto r = conn.exec(sql); !r) return std::unexpected(StoreError::sql(r.error()));
  return {};
}

}  // namespace tarvo_brain::sql
