// A fresh, migrated control database in a temporary folder, for the tests
// of the record families; removed with the fixture.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/control/control_db.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::control::test {

class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "control-family-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = ControlDb::open(dir_ / "control.sqlite");
    ASSERT_TRUE(db) << db.error().chain();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  ControlDb& db() { return *db_; }

  // Runs SQL straight on the connection, under the lock like any operation.
  void exec(const std::string& sql) {
    auto r = db_->with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().chain();
  }

  // The first column of the first row as text; nothing for NULL or no row.
  std::optional<std::string> text(const std::string& sql) {
    return db_->with([&](sqlite::Connection& c) -> std::optional<std::string> {
      auto st = c.prepare(sql);
      EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().chain());
      if (!st) return std::nullopt;
      auto row = st->step();
      if (!row || !*row) return std::nullopt;
      return st->column_text(0);
    });
  }

  std::int64_t count(const std::string& sql) { return std::stoll(text(sql).value_or("-1")); }

  // A clock that stands still until moved.
  void freeze_clock(std::chrono::system_clock::time_point at) {
    now_ = std::make_shared<std::chrono::system_clock::time_point>(at);
    auto now = now_;
    db_->set_clock([now] { return *now; });
  }
  void advance(std::chrono::nanoseconds by) {
    *now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }

  std::filesystem::path dir_;
  std::unique_ptr<ControlDb> db_;
  std::shared_ptr<std::chrono::system_clock::time_point> now_;
};

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

}  // namespace tarvo_engine::control::test
