// engine/control/row_reads.hpp: typed reads of one row's columns, for the
// families whose rows must fail to read when a column holds a value of the
// wrong type (a number where text belongs, a NULL in a required column).
//
//   Columns c(st);
//   c.text(0, s.id);
//   c.optional_int(1, s.minutes);
//   if (auto e = c.failure()) return std::unexpected(*e);
//
// The first failure is kept (later reads are skipped): a conversion error
// naming the column's position.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errs/error.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::control {

class Columns {
 public:
  explicit Columns(sqlite::Statement& st) : st_(st) {}

  void text(int i, std::string& out) {
    if (expect(i, sqlite::ColumnType::Text, false)) out = *st_.column_text(i);
  }
  void optional_text(int i, std::optional<std::string>& out) {
    if (expect(i, sqlite::ColumnType::Text, true)) out = st_.column_text(i);
  }
  void integer(int i, std::int64_t& out) {
    if (expect(i, sqlite::ColumnType::Integer, false)) out = *st_.column_int64(i);
  }
  void optional_int(int i, std::optional<std::int64_t>& out) {
    if (expect(i, sqlite::ColumnType::Integer, true)) out = st_.column_int64(i);
  }
  void optional_u32(int i, std::optional<std::uint32_t>& out) {
    std::optional<std::int64_t> v;
    optional_int(i, v);
    if (failure_ || !v) return;
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
      failure_ = errs::Error(fmt::format("column {}: {} is out of range for an unsigned 32-bit integer", i, *v));
      return;
    }
    out = static_cast<std::uint32_t>(*v);
  }

  // The first failure, if any.
  const std::optional<errs::Error>& failure() const { return failure_; }

 private:
  // Whether the column may be read as `type`; a NULL is accepted when
  // `nullable` (and reads as none).
  bool expect(int i, sqlite::ColumnType type, bool nullable) {
    if (failure_) return false;
    auto found = st_.column_type(i);
    if (found == type || (nullable && found == sqlite::ColumnType::Null)) return true;
    failure_ = errs::Error(fmt::format("column {}: expected {}, found {}", i, name(type), name(found)));
    return false;
  }
  static std::string_view name(sqlite::ColumnType type) {
    switch (type) {
      case sqlite::ColumnType::Null:
        return "NULL";
      case sqlite::ColumnType::Integer:
        return "an integer";
      case sqlite::ColumnType::Float:
        return "a real number";
      case sqlite::ColumnType::Text:
        return "text";
      case sqlite::ColumnType::Blob:
        return "a blob";
    }
    return "a value";
  }

  sqlite::Statement& st_;
  std::optional<errs::Error> failure_;
};

}  // namespace tarvo_engine::control
