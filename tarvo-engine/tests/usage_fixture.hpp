// A control database and a usage queue in one temporary folder, with a
// clock that stands still until moved.
#pragma once
#include <chrono>
#include <memory>

#include "engine/control/settings.hpp"
#include "engine/usage/queue.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::usage::test {

class UsageFixture : public control::test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    open_usage("http://127.0.0.1:9");
  }
  void TearDown() override {
    usage.reset();
    ControlFixture::TearDown();
  }
  void open_usage(std::optional<std::string> endpoint) {
    usage.reset();
    usage = Usage::open(std::move(endpoint), dir_ / "usage.sqlite");
    usage->set_clock([n = now] { return *n; });
  }
  void sharing_on() { ASSERT_TRUE(control::set_setting(db(), "usage_sharing", "on")); }
  std::int64_t queue_count(const std::string& sql) {
    auto q = usage->queue();
    auto st = (*q)->prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->step();
    return row && *row ? st->column_int64(0).value_or(-1) : -1;
  }

  std::shared_ptr<std::chrono::system_clock::time_point> now = std::make_shared<std::chrono::system_clock::time_point>(
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + std::chrono::hours(10));
  std::unique_ptr<Usage> usage;
};

}  // namespace tarvo_engine::usage::test
