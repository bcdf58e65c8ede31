// support/run_sql.hpp: running a rendered statement with its parameters, rows as text.
#pragma once
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "query/render/expr.hpp"

namespace tarvo_query::test {

// Every row as its cells cast to text joined by "|" ("NULL" for NULL), in
// the statement's order.
inline std::vector<std::string> rows_of(duck::Connection& conn, const render::RenderedSql& rendered) {
  // Every column read as text; the statement's own order is kept by a plain projection.
  auto prepared = conn.prepare("SELECT COLUMNS(*)::VARCHAR FROM (\n" + rendered.sql + "\n) AS q");
  if (!prepared) {
    ADD_FAILURE() << prepared.error().message() << "\n" << rendered.sql;
    return {};
  }
  for (std::size_t i = 0; i < rendered.params.size(); ++i) {
    const auto& v = rendered.params[i].value;
    if (std::holds_alternative<ir::SqlParam::Null>(v)) prepared->bind_null(i + 1);
    if (const bool* b = std::get_if<bool>(&v)) prepared->bind_bool(i + 1, *b);
    if (const auto* n = std::get_if<std::int64_t>(&v)) prepared->bind_int64(i + 1, *n);
    if (const double* d = std::get_if<double>(&v)) prepared->bind_double(i + 1, *d);
    if (const auto* s = std::get_if<std::string>(&v)) prepared->bind_text(i + 1, *s);
  }
  auto result = prepared->execute();
  if (!result) {
    ADD_FAILURE() << result.error().message() << "\n" << rendered.sql;
    return {};
  }
  std::vector<std::string> rows;
  for (std::size_t r = 0; r < result->row_count(); ++r) {
    std::string row;
    for (std::size_t c = 0; c < result->column_count(); ++c) {
      if (c > 0) row += "|";
      auto text = result->text(r, c);
      row += text ? text->value_or("NULL") : "?";
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace tarvo_query::test
