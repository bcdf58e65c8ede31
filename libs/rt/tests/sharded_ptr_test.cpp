// rt::ShardedPtr: every copy it hands out points where the original does and
// keeps what it owns alive, on any thread, until the last copy is gone.
#include "rt/sharded_ptr.hpp"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ShardedPtr, EveryCopyOwnsTheOriginalUntilTheLastIsGone) {
  auto original = std::make_shared<int>(7);
  std::weak_ptr<int> seen = original;
  auto sharded = std::make_unique<rt::ShardedPtr<int>>(original);
  original.reset();
  ASSERT_FALSE(seen.expired());

  // Threads enough to take every shard, some more than once.
  std::vector<std::shared_ptr<int>> copies(40);
  std::vector<std::thread> threads;
  for (auto& copy : copies) threads.emplace_back([&] { copy = sharded->mine(); });
  for (auto& t : threads) t.join();
  for (const auto& copy : copies) {
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy.get(), seen.lock().get());
    EXPECT_EQ(*copy, 7);
  }
  // A thread asks its own shard again and again.
  EXPECT_EQ(&sharded->mine(), &sharded->mine());

  sharded.reset();
  EXPECT_FALSE(seen.expired());
  copies.pop_back();
  EXPECT_FALSE(seen.expired());
  copies.clear();
  EXPECT_TRUE(seen.expired());
}

TEST(ShardedPtr, NothingOwnedIsDroppedWithTheShardsAlone) {
  auto original = std::make_shared<int>(1);
  std::weak_ptr<int> seen = original;
  { rt::ShardedPtr<int> sharded(original); }
  EXPECT_FALSE(seen.expired());
  original.reset();
  EXPECT_TRUE(seen.expired());
}

}  // namespace
