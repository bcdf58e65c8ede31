#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/secrets/bounded_secrets.hpp"
#include "secrets_fakes.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::secrets {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DueAgain, KeepsTheEngineBackOffSchedule) {
  const auto t0 = Clock::time_point{} + 1000h;
  struct Case {
    std::uint32_t calls;
    std::chrono::seconds not_yet;
    std::chrono::seconds due;
  } cases[] = {
      {0, 119s, 120s}, {1, 599s, 600s}, {2, 1199s, 1200s}, {3, 2399s, 2400s}, {4, 3599s, 3600s}, {9, 3599s, 3600s},
  };
  for (const auto& c : cases) {
    Pending p{t0, 0, c.calls};
    EXPECT_FALSE(due_again(p, t0 + c.not_yet, 120s, 3600s)) << c.calls;
    EXPECT_TRUE(due_again(p, t0 + c.due, 120s, 3600s)) << c.calls;
  }
  // A clock that went back counts as no time passed.
  EXPECT_FALSE(due_again(Pending{t0, 0, 0}, t0 - 10s, 120s, 3600s));
  // Huge timeouts saturate instead of wrapping round.
  EXPECT_FALSE(due_again(Pending{t0, 0, 9}, t0 + 1000h, std::chrono::nanoseconds::max() / 2, 3600s));
}

// The pending table's clock: it stands still until moved, and counts how
// often the table was looked at, so that a test can wait until a caller has
// looked instead of sleeping.
struct TableClock {
  std::atomic<Clock::duration> offset{0s};
  std::mutex mutex;
  std::condition_variable cv;
  int reads = 0;

  Clock::time_point now() {
    {
      std::lock_guard g(mutex);
      ++reads;
    }
    cv.notify_all();
    return Clock::time_point{} + 1000h + offset.load();
  }
  int read_count() {
    std::lock_guard g(mutex);
    return reads;
  }
  // Waits (bounded) until the table was looked at more than `after` times.
  bool wait_reads_past(int after) {
    std::unique_lock g(mutex);
    return cv.wait_for(g, 10s, [&] { return reads > after; });
  }
};

// The callers' clock: a hundred times slower than real time, so that a
// deadline of 150 ms is 15 s of real time that an answer never misses however
// loaded the machine, until it is made late: then each look at it is an hour
// on, and a caller gives up at its next look.
struct CallerClock {
  const Clock::time_point start = Clock::now();
  std::atomic<bool> late{false};
  std::atomic<Clock::duration> jumped{0s};

  Clock::time_point now() {
    if (late.load()) jumped.store(jumped.load() + 1h);
    return Clock::time_point{} + (Clock::now() - start) / 100 + jumped.load();
  }
};

class BoundedTest : public ::testing::Test {
 protected:
  static constexpr auto kTimeout = 150ms;
  std::shared_ptr<test::ControlledStore> inner = std::make_shared<test::ControlledStore>();
  std::shared_ptr<TableClock> clock = std::make_shared<TableClock>();
  std::shared_ptr<CallerClock> callers = std::make_shared<CallerClock>();
  std::shared_ptr<BoundedSecrets> store = std::make_shared<BoundedSecrets>(
      inner, kTimeout, [c = clock] { return c->now(); }, BoundedSecrets::kLimit, [c = callers] { return c->now(); });
  void advance(Clock::duration d) { clock->offset.store(clock->offset.load() + d); }
  // Callers from now on give up as soon as they look at their clock.
  void late(bool yes) { callers->late.store(yes); }
  void TearDown() override {
    inner->release();
    inner->wait_finished(inner->calls());
  }
};

TEST_F(BoundedTest, AnswerInTimeIsReturnedAndLeavesNothingPending) {
  inner->put("a", CredentialSet{{"k", "v"}});
  auto set = store->load("a");
  ASSERT_TRUE(set) << set.error().chain();
  EXPECT_EQ((*set)["k"], "v");
  EXPECT_FALSE(store->waiting("a"));
  auto missing = store->load("b");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_missing(missing.error()));
  EXPECT_FALSE(store->waiting("b"));
}

TEST_F(BoundedTest, WithoutACallerClockTheDeadlineIsRealTime) {
  auto real = std::make_shared<BoundedSecrets>(inner, kTimeout, [c = clock] { return c->now(); });
  inner->hold();
  auto started = Clock::now();
  auto first = real->load("a");
  EXPECT_GE(Clock::now() - started, kTimeout);
  ASSERT_FALSE(first);
  EXPECT_TRUE(is_waiting(first.error()));
}

TEST_F(BoundedTest, BlockedCallerWaitsItsDeadlineAndLaterCallersSeeWaiting) {
  slog::Capture cap;
  inner->hold();
  late(true);
  auto first = store->load("a");
  ASSERT_FALSE(first);
  EXPECT_TRUE(is_waiting(first.error()));
  ASSERT_TRUE(inner->wait_calls(1));
  EXPECT_EQ(inner->calls(), 1);  // the worker is still out
  EXPECT_TRUE(store->waiting("a"));
  EXPECT_EQ(cap.count("the Keychain did not answer; macOS is probably asking for access"), 1u);

  // A later caller polls until its own deadline and starts no second worker.
  auto second = store->save("a", CredentialSet::object());
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_waiting(second.error()));
  EXPECT_EQ(inner->calls(), 1);
  EXPECT_EQ(cap.count("the Keychain has not answered an earlier read of this item"), 1u);
  // Other items are not held back by it.
  EXPECT_FALSE(store->waiting("b"));

  // Once the worker answers, the entry is gone and the next call asks afresh.
  late(false);
  inner->release();
  ASSERT_TRUE(inner->wait_finished(1));
  for (int i = 0; i < 2000 && store->waiting("a"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(store->waiting("a"));
  EXPECT_TRUE(store->save("a", CredentialSet{{"x", 1}}));
  EXPECT_EQ(inner->calls(), 2);
}

TEST_F(BoundedTest, LaterCallerTakesOverWhenTheEarlierAnswersMeanwhile) {
  inner->put("a", CredentialSet{{"k", 1}});
  inner->hold_next();
  auto first = std::async(std::launch::async, [&] { return store->load("a"); });
  ASSERT_TRUE(inner->wait_calls(1));
  // The second caller has found the first one's entry once it has looked at
  // the table twice (its first look, then the look after a poll).
  int before = clock->read_count();
  auto second = std::async(std::launch::async, [&] { return store->load("a"); });
  ASSERT_TRUE(clock->wait_reads_past(before + 1));
  EXPECT_EQ(inner->calls(), 1);
  inner->release();
  auto r2 = second.get();
  ASSERT_TRUE(r2) << r2.error().chain();
  EXPECT_EQ((*r2)["k"], 1);
  (void)first.get();
}

TEST_F(BoundedTest, PendingItemIsAskedAgainOnTheBackOffSchedule) {
  slog::Capture cap;
  inner->hold();
  late(true);
  ASSERT_FALSE(store->load("a"));
  ASSERT_TRUE(inner->wait_calls(1));
  // Five deadlines after the start the item is due: a second worker starts.
  advance(5 * kTimeout - 1ms);
  EXPECT_TRUE(store->waiting("a"));
  ASSERT_FALSE(store->load("a"));
  EXPECT_EQ(inner->calls(), 1);
  advance(1ms);
  EXPECT_FALSE(store->waiting("a"));
  ASSERT_FALSE(store->load("a"));
  ASSERT_TRUE(inner->wait_calls(2));
  EXPECT_EQ(inner->calls(), 2);
  ASSERT_EQ(cap.count("the Keychain has not answered for a long time: asking again"), 1u);
  auto rec = cap.records();
  auto it = std::find_if(rec.begin(), rec.end(), [](auto& r) {
    return r.message == "the Keychain has not answered for a long time: asking again";
  });
  EXPECT_NE(it->line.find("calls=2"), std::string::npos) << it->line;
  // The next wait is ten deadlines.
  advance(10 * kTimeout - 1ms);
  EXPECT_TRUE(store->waiting("a"));
  advance(1ms);
  EXPECT_FALSE(store->waiting("a"));
}

TEST_F(BoundedTest, NoPromptAnswersWaitingAndAsksAgainAfterOneDeadline) {
  slog::Capture cap;
  inner->answer_status(platform::kSecInteractionNotAllowed);
  auto r = store->load("a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_waiting(r.error()));
  EXPECT_FALSE(keychain_status(r.error()));  // the platform's error is not passed on
  EXPECT_EQ(cap.count("macOS could show no Keychain prompt now: asking again later"), 1u);
  EXPECT_TRUE(store->waiting("a"));
  // Within the deadline: refused at once, no worker.
  auto again = store->load("a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_waiting(again.error()));
  EXPECT_EQ(inner->calls(), 1);
  // After it: asked again.
  inner->answer_status(std::nullopt);
  inner->put("a", CredentialSet::object());
  advance(kTimeout);
  EXPECT_TRUE(store->load("a"));
  EXPECT_EQ(inner->calls(), 2);
  EXPECT_EQ(cap.count("asking the Keychain again after it could show no prompt"), 1u);

  inner->answer_status(platform::kSecInDarkWake);
  EXPECT_TRUE(is_waiting(store->load("b").error()));
}

TEST_F(BoundedTest, ForgetStartsANewWorkerAtOnce) {
  slog::Capture cap;
  store->forget("nothing");
  EXPECT_EQ(cap.count("asked to ask the Keychain again now"), 0u);
  inner->hold_next();
  late(true);
  ASSERT_FALSE(store->load("a"));
  // The held call is the first one's, not the next worker's.
  ASSERT_TRUE(inner->wait_calls(1));
  late(false);
  store->forget("a");
  EXPECT_EQ(cap.count("asked to ask the Keychain again now"), 1u);
  EXPECT_FALSE(store->waiting("a"));
  inner->put("a", CredentialSet{{"k", 2}});
  auto r = store->load("a");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(inner->calls(), 2);
}

TEST_F(BoundedTest, AWriteAskedAgainMakesItsOwnCallWhileTheEarlierIsStuck) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "a delete asked again" : "a save asked again");
    auto item = std::string(remove ? "r" : "s");
    int calls = inner->calls();
    inner->put(item, CredentialSet{{"v", "stored"}});
    // The first save stalls in the Keychain and its caller gives up.
    inner->hold_next();
    late(true);
    ASSERT_TRUE(is_waiting(store->save(item, CredentialSet{{"v", "old"}}).error()));
    ASSERT_TRUE(inner->wait_calls(calls + 1));
    late(false);
    // Once it is due, the next write of the item goes to the Keychain at
    // once and answers, although the first is still out.
    advance(5 * kTimeout);
    auto again = remove ? store->remove(item) : store->save(item, CredentialSet{{"v", "new"}});
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(inner->calls(), calls + 2);
    auto newer = remove ? std::nullopt : std::optional(CredentialSet{{"v", "new"}});
    EXPECT_EQ(inner->stored(item), newer);
    // The stuck save lands late; the newer write is written again after it.
    inner->release();
    ASSERT_TRUE(inner->wait_finished(calls + 3));
    EXPECT_EQ(inner->calls(), calls + 3);
    EXPECT_EQ(inner->stored(item), newer);
  }
}

TEST_F(BoundedTest, LateSaveNeverOverwritesANewerOne) {
  slog::Capture cap;
  // The first save stalls in the Keychain and its caller gives up.
  inner->hold_next();
  late(true);
  ASSERT_TRUE(is_waiting(store->save("a", CredentialSet{{"v", "old"}}).error()));
  ASSERT_TRUE(inner->wait_calls(1));
  late(false);
  // The user asks again; a newer save goes out and lands first.
  store->forget("a");
  ASSERT_TRUE(store->save("a", CredentialSet{{"v", "new"}}));
  inner->release();
  ASSERT_TRUE(inner->wait_finished(3));
  EXPECT_EQ(inner->stored("a"), (CredentialSet{{"v", "new"}}));
  EXPECT_EQ(cap.count("a Keychain write finished beside another one: writing the newest again"), 1u);
  // A save that finishes late still takes effect when nothing newer came.
  inner->hold_next();
  late(true);
  ASSERT_FALSE(store->save("b", CredentialSet{{"v", 1}}));
  ASSERT_TRUE(inner->wait_calls(4));
  inner->release();
  ASSERT_TRUE(inner->wait_finished(4));
  EXPECT_EQ(inner->stored("b"), (CredentialSet{{"v", 1}}));
  EXPECT_EQ(inner->calls(), 4);
}

}  // namespace
}  // namespace tarvo_engine::secrets
