// brain/sql_query.hpp: prepared statements of the orchestrator store
// whose column reads check the stored type.
//
//   auto q = sql::Query::prepare(conn, "SELECT id, enabled FROM subscriptions WHERE id = ?1");
//   q->bind(1, id);
//   while (auto row = q->step(); row && *row) { auto on = q->integer(1); }
//
// The store reads rows strictly: a NULL or a value of another storage class
// in a column it expects as text or integer is an error (StoreError::Sql),
// not a silent conversion. Used on the store's connection by one thread at a
// time; a Query must not outlive its connection.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "brain/store_error.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_brain::sql {

using store::StoreError;

class Query {
 public:
  static std::expected<Query, StoreError> prepare(sqlite::Connection& conn, std::string_view sql);
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  std::expected<void, StoreError> bind(int index, std::string_view text);
  std::expected<void, StoreError> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, StoreError> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  std::expected<void, StoreError> bind(int index, std::int64_t value);
  // A null for nothing, else the text.
  std::expected<void, StoreError> bind(int index, const std::optional<std::string>& text);
  std::expected<void, StoreError> bind_null(int index);

  // True when a row is ready, false when the statement has finished.
  std::expected<bool, StoreError> step();
  // Steps to the end and gives the number of rows that the statement changed.
  std::expected<std::int64_t, StoreError> run();

  std::expected<std::string, StoreError> text(int column) const;
  std::expected<std::optional<std::string>, StoreError> optional_text(int column) const;
  std::expected<std::int64_t, StoreError> integer(int column) const;

 private:
  Query(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  StoreError last_error() const;
  StoreError column_type_error(int column) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Runs a batch of statements; a failure is StoreError::Sql.
std::expected<void, StoreError> exec(sqlite::Connection& conn, std::string_view sql);

}  // namespace tarvo_brain::sql
