#include "support/control_fixture.hpp"

#include "sqlite/sqlite.hpp"

namespace tarvo_engine::control::test {

void ControlFixture::SetUp() {
  auto db = ControlDb::open(dir_ / "control.sqlite");
  ASSERT_TRUE(db) << db.error().chain();
  db_ = std::move(*db);
}

void ControlFixture::TearDown() { db_.reset(); }

void ControlFixture::exec(const std::string& sql) {
  auto r = db_->with([&](sqlite::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(r) << sql << ": " << r.error().chain();
}

std::optional<std::string> ControlFixture::text(const std::string& sql) {
  return db_->with([&](sqlite::Connection& c) -> std::optional<std::string> {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().chain());
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
  });
}

void ControlFixture::freeze_clock(std::chrono::system_clock::time_point at) {
  now_ = std::make_shared<std::chrono::system_clock::time_point>(at);
  db_->set_clock([now = now_] { return *now; });
}

void ControlFixture::advance(std::chrono::nanoseconds by) {
  *now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

}  // namespace tarvo_engine::control::test
