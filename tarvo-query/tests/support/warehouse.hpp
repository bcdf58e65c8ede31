// support/warehouse.hpp: a private UTC warehouse for SQL tests, and reading one text cell.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace tarvo_query::test {

inline duck::Connection warehouse() {
  auto conn = tarvo_ingest::duckdb::open_in_memory();
  if (!conn) ADD_FAILURE() << conn.error().message();
  return std::move(*conn);
}

// A private warehouse holding what the `setup` statements make, run in order.
inline duck::Connection warehouse(std::initializer_list<std::string_view> setup) {
  auto conn = warehouse();
  for (std::string_view sql : setup) {
    auto done = conn.query(sql);
    EXPECT_TRUE(done) << done.error().message() << "\n" << sql;
  }
  return conn;
}

// The value of one SQL expression as text; nothing for NULL.
inline std::optional<std::string> scalar(duck::Connection& conn, std::string_view expr) {
  std::string sql = "SELECT CAST((" + std::string(expr) + ") AS VARCHAR)";
  auto result = conn.query(sql);
  if (!result) {
    ADD_FAILURE() << result.error().message() << "\n" << sql;
    return std::nullopt;
  }
  auto cell = result->text(0, 0);
  if (!cell) {
    ADD_FAILURE() << cell.error().message();
    return std::nullopt;
  }
  return *cell;
}

}  // namespace tarvo_query::test
