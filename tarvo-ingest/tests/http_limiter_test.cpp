#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "ingest/http/cancellable.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/limiter.hpp"
#include "rt/task.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using namespace std::chrono_literals;
using limits::Limiter;
using limits::Rules;
using Json = nlohmann::ordered_json;

// 2026-01-01T12:00:00Z.
constexpr std::int64_t kNoon = 1'767'268'800'000;

struct LimiterBench {
  std::shared_ptr<test_support::TestClock> clock = std::make_shared<test_support::TestClock>(kNoon);
  std::shared_ptr<test_support::MemoryUsageStore> store = std::make_shared<test_support::MemoryUsageStore>();
  Limiter limiter{32, {}, clock};
};

TEST(HttpLimiterWindows, SecondRuleLetsTwoThroughThenWaitsForTheOldestBucket) {
  Rules rules{{{2, 1000}}, std::nullopt};
  LimiterBench b;
  auto s = b.limiter.state("k", rules, b.store);
  std::lock_guard l(s->mutex);
  std::int64_t t = kNoon + 5;
  EXPECT_FALSE(s->state.next_free(t));
  EXPECT_EQ(s->state.record(t), 1u);
  EXPECT_FALSE(s->state.next_free(t));
  EXPECT_EQ(s->state.record(t), 0u);
  // The bucket starts at a multiple of 16 ms.
  EXPECT_EQ(s->state.next_free(t), kNoon + 16 + 1000);
  EXPECT_FALSE(s->state.rules.lasting());
}

// The wall clock set back an hour after two requests used a second's
// budget: they still count, from the bucket of the new time, so the next
// request waits a second, not an hour and a second.
TEST(HttpLimiterWindows, AClockSetBackCountsTheLaterRequestsFromNow) {
  Rules rules{{{2, 1000}, {3, 60'000}}, std::nullopt};
  LimiterBench b;
  auto s = b.limiter.state("k", rules, b.store);
  std::lock_guard l(s->mutex);
  s->state.record(kNoon + 5);
  s->state.record(kNoon + 40);
  const std::int64_t back = kNoon - 3'600'000 + 7;
  s->state.prune(back);
  EXPECT_EQ(s->state.next_free(back), kNoon - 3'600'000 + 16 + 1000);  // the new time's 16 ms bucket
  // One more fits the minute's budget of three, then it is used up for a
  // minute from the new time.
  EXPECT_EQ(s->state.record(kNoon - 3'600'000 + 1500), 0u);
  s->state.prune(kNoon - 3'600'000 + 1500);
  EXPECT_EQ(s->state.next_free(kNoon - 3'600'000 + 1500), kNoon - 3'600'000 + 1000 + 60'000);
}

TEST(HttpLimiterWindows, ZeroRequestsNeverWaitsAndNoRulesOnlyWaitForACooldown) {
  LimiterBench b;
  auto zero = b.limiter.state("zero", Rules{{{0, 60'000}}, std::nullopt}, b.store);
  {
    std::lock_guard l(zero->mutex);
    EXPECT_EQ(zero->state.record(kNoon), 0u);
    EXPECT_FALSE(zero->state.next_free(kNoon));
  }
  auto none = b.limiter.state("none", Rules{}, b.store);
  std::lock_guard l(none->mutex);
  EXPECT_FALSE(none->state.record(kNoon));
  none->state.cooldown_until = kNoon + 7000;
  EXPECT_EQ(none->state.next_free(kNoon), kNoon + 7000);
}

TEST(HttpLimiterSavedForm, KeepsLastingWindowsCooldownAndThrottles) {
  Rules rules{{{500, 60'000}, {45'000, 86'400'000}, {5, 1000}}, std::nullopt};
  LimiterBench b;
  auto s = b.limiter.state("k", rules, b.store);
  std::lock_guard l(s->mutex);
  for (int i = 0; i < 3; ++i) s->state.record(kNoon + 123);
  EXPECT_EQ(s->state.to_json().dump(),
            R"({"windows":{"60000":[[1767268800000,3]],"86400000":[[1767268800000,3]]},"cooldown_until":0,)"
            R"("consecutive_throttles":0})");
  auto second_only = b.limiter.state("s", Rules{{{5, 1000}}, std::nullopt}, b.store);
  std::lock_guard l2(second_only->mutex);
  EXPECT_EQ(second_only->state.to_json().dump(), R"({"windows":{},"cooldown_until":0,"consecutive_throttles":0})");
}

TEST(HttpLimiterSavedForm, LoadsWhatCanBeReadAndSkipsTheRest) {
  LimiterBench b;
  Rules rules{{{500, 60'000}}, std::nullopt};
  b.store->put("k", Json::parse(R"({"windows":{"60000":[[1767268800000,3],["x",1],[5,-1]]},)"
                                R"("cooldown_until":1767268830000,"consecutive_throttles":2})"));
  b.store->put("bad", Json::parse(R"({"windows":[],"cooldown_until":1.5})"));
  auto s = b.limiter.state("k", rules, b.store);
  {
    std::lock_guard l(s->mutex);
    ASSERT_EQ(s->state.windows[0].size(), 1u);
    EXPECT_EQ(s->state.windows[0][0].count, 3u);
    EXPECT_EQ(s->state.next_free(kNoon), kNoon + 30'000);
  }
  // Two throttles in a row came before: without hints the next waits 20 s.
  EXPECT_EQ(b.limiter.next_throttle_wait("k", rules, b.store, std::nullopt, std::nullopt), 20s);
  auto fresh = b.limiter.state("bad", rules, b.store);
  std::lock_guard l(fresh->mutex);
  EXPECT_EQ(fresh->state.cooldown_until, 0);
  EXPECT_TRUE(fresh->state.windows[0].empty());
}

TEST(HttpLimiterThrottles, BackOffGrowsAndASuccessStartsAgain) {
  LimiterBench b;
  Rules rules;
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 8; ++i) {
    auto w = b.limiter.next_throttle_wait("k", rules, b.store, std::nullopt, std::nullopt);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
    b.limiter.throttled("k", rules, b.store, w);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
  b.limiter.succeeded("k", rules, b.store);
  EXPECT_EQ(b.limiter.next_throttle_wait("k", rules, b.store, std::nullopt, std::nullopt), 5s);
  EXPECT_EQ(b.store->saved("k")->at("consecutive_throttles"), 0);
}

TEST(HttpLimiterThrottles, RetryAfterInSecondsAndAsAnHttpDate) {
  struct Case {
    std::optional<std::string> retry_after;
    std::uint32_t consecutive;
    std::uint64_t seconds;
  } cases[] = {
      {"120", 0, 120},
      {"  7200 ", 0, 3600},
      {"-5", 0, 5},
      {"soon", 2, 20},
      {"Thu, 01 Jan 2026 12:10:00 GMT", 0, 600},
      {"Thu, 01 Jan 2026 11:00:00 GMT", 0, 0},
      {"01 Jan 2026 13:10:00 +0100", 0, 600},
      // The two obsolete forms every recipient still reads.
      {"Thursday, 01-Jan-26 12:10:00 GMT", 0, 600},
      {"Thu Jan  1 12:10:00 2026", 0, 600},
      {"Thu Jan 1 12:05:00 2026", 0, 300},
      {"Wednesday, 31-Dec-25 12:10:00 GMT", 0, 0},
      {"Friday, 01-Jan-77 12:10:00 GMT", 0, 0},
      {"Thursday, 01-Jan-2026 12:10:00 GMT", 1, 10},
      {"Thu Jan  1 12:10:00 GMT 2026", 1, 10},
      // A year of more than four digits is no date: the back-off stands.
      {"Sat, 01 Jan 10000 12:10:00 GMT", 1, 10},
      {"Thu, 01 Jan 1994499449944994494 12:10:00 GMT", 1, 10},
      {std::nullopt, 1, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limits::throttle_wait(c.retry_after, c.consecutive, kNoon - 400), c.seconds)
        << c.retry_after.value_or("-");
  }
  LimiterBench b;
  Rules rules;
  EXPECT_EQ(b.limiter.next_throttle_wait("k", rules, b.store, std::string("0"), std::nullopt), 0s);
  for (int i = 0; i < 3; ++i) b.limiter.throttled("k", rules, b.store, 1s);
  EXPECT_EQ(b.limiter.next_throttle_wait("k", rules, b.store, std::string("0"), std::nullopt), 40s);
  EXPECT_EQ(b.limiter.next_throttle_wait("k", rules, b.store, std::nullopt, std::chrono::hours(48)), 86400s);
}

TEST(HttpLimiterThrottles, ALongerCooldownIsNeverShortened) {
  LimiterBench b;
  Rules rules;
  b.limiter.throttled("k", rules, b.store, 60s);
  b.limiter.throttled("k", rules, b.store, 5s);
  auto s = b.limiter.state("k", rules, b.store);
  std::lock_guard l(s->mutex);
  EXPECT_EQ(s->state.cooldown_until, kNoon + 60'000);
}

TEST(HttpLimiterUsage, ShowsWindowsConcurrencyAndCooldown) {
  LimiterBench b;
  Rules rules{{{2, 1000}}, 0};
  auto s = b.limiter.state("k", rules, b.store);
  {
    std::lock_guard l(s->mutex);
    s->state.record(kNoon);
    s->state.record(kNoon);
  }
  b.limiter.throttled("k", rules, b.store, 30s);
  auto u = b.limiter.usage("k", rules, b.store);
  EXPECT_EQ(limits::limiter_usage_json(u, limits::TimePoint(std::chrono::milliseconds(kNoon))).dump(),
            R"({"windows":[{"requests":2,"per":"second","used":2,"left":0,"freesAt":"2026-01-01T12:00:01.016+00:00"}],)"
            R"("concurrent":0,"inUse":0,"cooldownUntil":"2026-01-01T12:00:30+00:00"})");
}

TEST(HttpLimiterRules, ANewRuleSetRebuildsTheStateFromTheStore) {
  LimiterBench b;
  Rules minute{{{500, 60'000}, {5, 1000}}, std::nullopt};
  auto s = b.limiter.state("k", minute, b.store);
  {
    std::unique_lock l(s->mutex);
    s->state.record(kNoon);
    b.limiter.save("k", s, l, b.store);
  }
  Rules other{{{100, 60'000}}, 3};
  auto t = b.limiter.state("k", other, b.store);
  EXPECT_NE(s, t);
  std::lock_guard l(t->mutex);
  EXPECT_EQ(t->state.windows[0].size(), 1u);
  ASSERT_TRUE(t->state.concurrency);
  EXPECT_EQ(t->state.concurrency->available(), 3u);
}

TEST(HttpJobLimits, CountsThrottlesAndWaitsPerLabel) {
  limits::JobLimits jl(nullptr, nullptr, nullptr, "s");
  EXPECT_TRUE(jl.stats().empty());
  EXPECT_FALSE(jl.waiting());
  jl.count("A", {.left = 5, .waited = std::chrono::microseconds(1'999'900)});
  jl.throttled("B");
  jl.count("A", {.left = 7});
  auto snapshot = jl.stats();
  jl.count("A", {.left = 3});
  jl.count("A", {});
  auto stats = jl.stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].first, "A");
  EXPECT_EQ(stats[0].second, (limits::BudgetStats{.requests = 4, .throttles = 0, .waited_ms = 1999, .fewest_left = 3}));
  EXPECT_EQ(stats[1].second, (limits::BudgetStats{.requests = 0, .throttles = 1}));
  EXPECT_EQ(snapshot[0].second.requests, 2u);
  jl.note_wait("A", limits::Wait::in_flight());
  jl.note_wait("B", std::nullopt);
  EXPECT_FALSE(jl.waiting());
  auto t = limits::TimePoint(std::chrono::milliseconds(kNoon));
  jl.note_wait("A", limits::Wait::in_flight());
  jl.note_wait("B", limits::Wait::until_time(t));
  EXPECT_EQ(jl.waiting(), (std::pair<std::string, limits::Wait>{"B", limits::Wait::until_time(t)}));
}

boost::asio::awaitable<int> ready() { co_return 7; }

boost::asio::awaitable<int> never(std::shared_ptr<limits::Permits> gate) {
  co_await gate->acquire();
  co_return 1;
}

TEST(HttpCancellable, WorkThatIsReadyWinsAndAWaitEndsWhenCancelled) {
  auto& rt = test_support::runtime();
  std::atomic<bool> set{true};
  auto first = test_support::run(rt, limits::cancellable(set, ready()));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 7);

  auto gate = std::make_shared<limits::Permits>(0);
  auto at_once = test_support::run(rt, limits::cancellable(set, never(gate)));
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().message, "Canceled.");
  EXPECT_EQ(at_once.error().kind, error::ErrorKind::Canceled);

  std::atomic<bool> later{false};
  std::thread setter([&] {
    while (gate->waiters() == 0) std::this_thread::yield();
    later = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto cancelled = test_support::run(rt, limits::cancellable(later, never(gate)));
  setter.join();
  EXPECT_FALSE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The abandoned waiter left the queue without taking a permit.
  EXPECT_EQ(gate->waiters(), 0u);
  gate->release();
  EXPECT_EQ(gate->available(), 1u);
}

// An aborted job's task ends only once the work of its wait has ended: the
// work never goes on using what the task's frames held.
TEST(HttpCancellable, AnAbortedTaskEndsAfterTheWorkOfItsWait) {
  auto& rt = test_support::runtime();
  std::atomic<bool> never_set{false};
  auto gate = std::make_shared<limits::Permits>(0);
  auto body = [](const std::atomic<bool>& flag, std::shared_ptr<limits::Permits> gate) -> boost::asio::awaitable<int> {
    auto waited = co_await limits::cancellable(flag, never(gate));
    co_return waited ? *waited : -1;
  };
  auto task = rt::spawn_abortable(rt, body(never_set, gate));
  while (gate->waiters() == 0) std::this_thread::yield();
  task.abort_handle().abort();
  std::promise<std::pair<rt::TaskEnd, std::size_t>> ended;
  auto watcher = [](rt::JoinHandle<int> task, std::shared_ptr<limits::Permits> gate,
                    std::promise<std::pair<rt::TaskEnd, std::size_t>>* out) -> boost::asio::awaitable<void> {
    auto end = co_await task.join();
    out->set_value({end.end, gate->waiters()});
  };
  auto result = ended.get_future();
  rt::co_spawn_detached(rt, watcher(std::move(task), gate, &ended));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto [end, waiting] = result.get();
  EXPECT_EQ(end, rt::TaskEnd::Aborted);
  EXPECT_EQ(waiting, 0u) << "the wait's work was still waiting when the task ended";
  gate->release();
  EXPECT_EQ(gate->available(), 1u) << "the abandoned work took no permit";
}

}  // namespace

namespace {

TEST(HttpLimiterSaving, WritesTheNewestFormThroughTheBlockingRunnerOutsideTheLock) {
  auto clock = std::make_shared<test_support::TestClock>(kNoon);
  auto store = std::make_shared<test_support::MemoryUsageStore>();
  std::vector<std::function<void()>> queued;
  Limiter limiter(
      32, [&](std::function<void()> job) { queued.push_back(std::move(job)); }, clock);
  Rules rules{{{500, 60'000}}, std::nullopt};
  auto s = limiter.state("k", rules, store);
  for (int i = 0; i < 3; ++i) {
    std::unique_lock l(s->mutex);
    s->state.record(kNoon);
    limiter.save("k", s, l, store);
    EXPECT_FALSE(l.owns_lock());
  }
  EXPECT_EQ(store->saves(), 0u);
  ASSERT_EQ(queued.size(), 1u);  // one writer per key at a time
  {
    // The writer runs without the state's lock held by anyone else.
    std::unique_lock probe(s->mutex, std::try_to_lock);
    EXPECT_TRUE(probe.owns_lock());
  }
  queued[0]();
  EXPECT_EQ(store->saves(), 1u);
  EXPECT_EQ(store->saved("k")->at("windows").at("60000").dump(), "[[1767268800000,3]]");
}

}  // namespace
