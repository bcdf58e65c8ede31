// support/warehouse.hpp: a private in-memory warehouse (UTC, sealed), a
// private file warehouse for the tests that spill, and the one-cell reads the
// model tests make of the SQL they build.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <unistd.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace model_test {

inline duck::Connection warehouse() {
  auto conn = tarvo_ingest::duckdb::open_in_memory();
  if (!conn) ADD_FAILURE() << conn.error().chain();
  return std::move(*conn);
}

// A warehouse file with a spill folder of its own, removed with it. The
// in-memory warehouse spills into the working folder, which test processes
// running side by side share; tests that write hundreds of thousands of rows
// take this one.
class FileWarehouse {
 public:
  explicit FileWarehouse(std::string_view name)
      : folder_(std::filesystem::path(::testing::TempDir()) / (std::string(name) + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    auto limits = tarvo_ingest::duckdb::Limits::for_machine(folder_ / "tmp", 512ull << 20, 2);
    auto conn = tarvo_ingest::duckdb::open(folder_ / "warehouse.duckdb", limits);
    if (!conn) ADD_FAILURE() << conn.error().chain();
    conn_.emplace(std::move(*conn));
  }
  ~FileWarehouse() {
    conn_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  FileWarehouse(const FileWarehouse&) = delete;
  FileWarehouse& operator=(const FileWarehouse&) = delete;
  duck::Connection& conn() { return *conn_; }

 private:
  std::filesystem::path folder_;
  std::optional<duck::Connection> conn_;
};

inline void run(duck::Connection& conn, std::string_view sql) {
  auto r = conn.query(sql);
  ASSERT_TRUE(r) << r.error().chain() << "\n" << sql;
}

// The first cell of the query's first row, as text (null as nullopt).
inline std::optional<std::string> cell(duck::Connection& conn, const std::string& sql) {
  auto r = conn.query("SELECT CAST((" + sql + ") AS VARCHAR)");
  if (!r) {
    ADD_FAILURE() << r.error().chain() << "\n" << sql;
    return std::nullopt;
  }
  auto v = r->text(0, 0);
  if (!v) {
    ADD_FAILURE() << v.error().chain();
    return std::nullopt;
  }
  return *v;
}

}  // namespace model_test
