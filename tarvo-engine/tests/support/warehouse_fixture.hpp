// support/warehouse_fixture.hpp: a warehouse file in a fresh folder, opened
// as the engine opens it (512 MiB, two threads), closed and removed after
// the test.
#pragma once
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "support/temp_dir.hpp"

namespace test {

class WarehouseFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs SQL on the connection; a failure fails the test.
  void run(const std::string& sql);
  duck::Connection& conn() { return *conn_; }

  TempDir dir_;
  std::optional<duck::Connection> conn_;
};

}  // namespace test
