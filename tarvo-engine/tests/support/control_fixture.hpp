// support/control_fixture.hpp: a fresh, migrated control database in a
// temporary folder, for the tests of the record families; removed with the
// fixture.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/control/control_db.hpp"
#include "support/temp_dir.hpp"

namespace tarvo_engine::control::test {

class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ControlDb& db() { return *db_; }

  // Runs SQL straight on the connection, under the lock like any operation.
  void exec(const std::string& sql);
  // The first column of the first row as text; nothing for NULL or no row.
  std::optional<std::string> text(const std::string& sql);
  std::int64_t count(const std::string& sql) { return std::stoll(text(sql).value_or("-1")); }

  // A clock that stands still until moved.
  void freeze_clock(std::chrono::system_clock::time_point at);
  void advance(std::chrono::nanoseconds by);

  ::test::TempDir folder_;
  const std::filesystem::path dir_ = folder_.path();
  std::unique_ptr<ControlDb> db_;
  std::shared_ptr<std::chrono::system_clock::time_point> now_;
};

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

}  // namespace tarvo_engine::control::test
