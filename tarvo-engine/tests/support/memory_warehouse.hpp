// support/memory_warehouse.hpp: an in-memory DuckDB for tests that build the
// warehouse tables they read by hand.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "duck/duck.hpp"

namespace test {

class MemoryWarehouse {
 public:
  // Opens the database; a failure fails the test.
  void open() {
    auto db = duck::Database::open(":memory:", {});
    ASSERT_TRUE(db) << db.error().chain();
    db_ = *db;
    auto c = duck::Connection::connect(db_);
    ASSERT_TRUE(c) << c.error().chain();
    conn_.emplace(std::move(*c));
  }
  // Runs SQL; a failure fails the test.
  void run(const std::string& sql) {
    auto r = conn_->query(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().chain();
  }
  duck::Connection& conn() { return *conn_; }

 private:
  std::shared_ptr<duck::Database> db_;
  std::optional<duck::Connection> conn_;
};

}  // namespace test
