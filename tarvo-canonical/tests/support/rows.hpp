// support/rows.hpp: a query's answer as text, for tests that compare rows.
#pragma once
#include <string>

#include <gtest/gtest.h>

#include "duck/duck.hpp"

namespace canonical_test {

// Every row's cells as text joined by " | ", rows by a line break, NULL as
// "NULL"; a failed query fails the test and gives the empty text.
inline std::string rows(duck::Connection& conn, const std::string& sql) {
  auto r = conn.query("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (" + sql + ")");
  EXPECT_TRUE(r) << r.error().chain() << "\n" << sql;
  if (!r) return {};
  std::string out;
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    if (row) out += "\n";
    for (std::size_t col = 0; col < r->column_count(); ++col) {
      if (col) out += " | ";
      out += r->text(row, col).value().value_or("NULL");
    }
  }
  return out;
}

}  // namespace canonical_test
