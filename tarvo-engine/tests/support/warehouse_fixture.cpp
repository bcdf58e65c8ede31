#include "support/warehouse_fixture.hpp"

#include "ingest/duckdb/warehouse_open.hpp"

namespace test {

void WarehouseFixture::SetUp() {
  auto c = tarvo_ingest::duckdb::open(
      dir_.path() / "warehouse.duckdb",
      {.temp_dir = dir_.path() / "warehouse.tmp", .memory_bytes = 512ull << 20, .threads = 2});
  ASSERT_TRUE(c) << c.error().chain();
  conn_.emplace(std::move(*c));
}

void WarehouseFixture::TearDown() { conn_.reset(); }

void WarehouseFixture::run(const std::string& sql) {
  auto r = conn_->query(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().chain();
}

}  // namespace test
