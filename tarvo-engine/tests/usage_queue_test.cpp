#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/usage/events.hpp"
#include "engine/usage/summary.hpp"
#include "sqlite/sqlite.hpp"
#include "usage_fixture.hpp"

namespace tarvo_engine::usage {
namespace {

using Json = nlohmann::ordered_json;

class QueueTest : public test::UsageFixture {};

TEST_F(QueueTest, WithoutAnEndpointNothingIsCreated) {
  usage.reset();
  std::filesystem::remove(dir_ / "usage.sqlite");
  open_usage(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "usage.sqlite"));
  EXPECT_FALSE(usage->has_queue());
  EXPECT_EQ(usage->waiting(), 0u);
  EXPECT_FALSE(mark_once(*usage, "k"));
  sharing_on();
  EXPECT_EQ(record(*usage, db(), "Welcome Viewed", Json::object()), false);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "usage.sqlite"));
}

TEST_F(QueueTest, WithAnEndpointTheQueueExistsAndSurvivesAReopen) {
  EXPECT_TRUE(std::filesystem::exists(dir_ / "usage.sqlite"));
  sharing_on();
  ASSERT_TRUE(record(*usage, db(), "Welcome Viewed", Json::object()));
  ASSERT_TRUE(mark_once(*usage, "k"));
  usage::count(*usage, "syncs_failed");
  open_usage("http://x");
  EXPECT_EQ(usage->waiting(), 1u);
  EXPECT_FALSE(mark_once(*usage, "k"));
  EXPECT_EQ(queue_count("SELECT n FROM day_counts"), 1);
}

TEST_F(QueueTest, TrimKeepsTheNewestFiveThousand) {
  auto q = usage->queue();
  for (int i = 0; i < 4999; ++i) {
    ASSERT_TRUE(append(**q, *now + std::chrono::seconds(i), "E" + std::to_string(i), Json::object()));
  }
  auto count_events = [&] {
    auto st = (*q)->prepare("SELECT count(*), min(name) FROM events WHERE name = 'E0'");
    (void)st->step();
    return *st->column_int64(0);
  };
  EXPECT_EQ(count_events(), 1);
  ASSERT_TRUE(append(**q, *now + std::chrono::seconds(5000), "E4999", Json::object()));
  EXPECT_EQ(count_events(), 1);
  ASSERT_TRUE(append(**q, *now + std::chrono::seconds(5001), "E5000", Json::object()));
  EXPECT_EQ(count_events(), 0);
}

TEST_F(QueueTest, MarksAndDayCounts) {
  EXPECT_TRUE(mark_once(*usage, "a"));
  EXPECT_FALSE(mark_once(*usage, "a"));
  unmark(*usage, "a");
  EXPECT_TRUE(mark_once(*usage, "a"));
  usage::count(*usage, "syncs_completed");
  usage::count(*usage, "syncs_completed");
  *now += std::chrono::hours(24);
  usage::count(*usage, "syncs_completed");
  auto q = usage->queue();
  EXPECT_EQ((*counts_of_day(**q, "2026-12-13"))["syncs_completed"], 2);
  EXPECT_EQ((*counts_of_day(**q, "2026-12-14"))["syncs_completed"], 1);
}

TEST_F(QueueTest, ClearingKeepsMarksAndCounts) {
  sharing_on();
  ASSERT_TRUE(record(*usage, db(), "Welcome Viewed", Json::object()));
  ASSERT_TRUE(mark_once(*usage, "m"));
  usage->clear();
  EXPECT_EQ(usage->waiting(), 0u);
  EXPECT_FALSE(mark_once(*usage, "m"));
}

}  // namespace
}  // namespace tarvo_engine::usage
