/*
 * Runs real workers, blocking threads and lanes and checks where work resumes, what shutdown
 * destroys, how permits are handed out and how signals arrive. Handlers report through promises,
 * atomics or lists under a mutex, and the test thread waits on the matching futures with a time
 * limit. Where order matters the runtime gets a single worker, and a marker handler posted last
 * shows that the handlers queued before it have run. Destruction is observed through objects whose
 * destructors set a promise, since a dropped task or closure returns nothing to look at.
 */
#include "rt/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "rt/asio.hpp"
#include "rt/signals.hpp"
#include "slog/slog.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A limit for waits that should end at once: a passing run returns as soon as the event comes, so
// a generous value costs it nothing.
constexpr auto kWait = 10s;

template <class T>
bool ready(std::future<T>& f) {
  // Waiting consumes nothing, so the caller can still call get() afterwards.
  return f.wait_for(kWait) == std::future_status::ready;
}

std::unique_ptr<rt::Runtime> make_runtime(rt::Options options = {.workers = 2}) {
  auto r = rt::Runtime::create(options);
  if (!r) ADD_FAILURE() << r.error().chain();
  return std::move(*r);
}

// Runs every handler posted to a one-worker runtime before this call.
void drain(rt::Runtime& runtime) {
  // The marker shows that earlier handlers had their turn, not that their tasks ended: a coroutine
  // that suspends on a timer or a channel has returned from its handler. What those handlers post
  // in turn may land behind the marker.
  std::promise<void> done;
  auto f = done.get_future();
  runtime.spawn([&] { done.set_value(); });
  ASSERT_TRUE(ready(f));
}

// Reports, by setting its promise, that whatever owned it was destroyed.
struct Witness {
  explicit Witness(std::promise<void>* p) : gone(p) {}
  // The promise is borrowed and must outlive the witness. Setting a promise twice throws, and a
  // throw from a destructor ends the process, so each promise gets one witness; closures hold it
  // through a shared_ptr, so that copying the closure does not copy the witness.
  ~Witness() { gone->set_value(); }
  std::promise<void>* gone;
};

// Coroutines take what they use as parameters: a lambda's captures would be
// gone once the lambda temporary is.
asio::awaitable<void> sleep_long(std::promise<void>* gone, std::atomic<bool>* woke) {
  // Lives in the coroutine's frame, so it reports both when the body ends and when the frame is
  // destroyed while suspended. `woke` tells the two apart.
  Witness w(gone);
  co_await rt::sleep_for(std::chrono::hours(1));
  *woke = true;
}

// Two flags separate two events: `ran` is set on the blocking side when the closure executes,
// `woke` only when the coroutine gets past its wait.
asio::awaitable<void> await_blocking(rt::Runtime* runtime, std::promise<void>* gone, std::atomic<bool>* ran,
                                     std::atomic<bool>* woke) {
  Witness w(gone);
  co_await rt::blocking(*runtime, [ran] { *ran = true; });
  *woke = true;
}

asio::awaitable<void> fail_after_a_step() {
  // The wait puts a suspension point ahead of the throw, so the exception is not simply thrown at
  // the start of the body.
  co_await rt::sleep_for(0ms);
  throw std::runtime_error("disk full");
}

TEST(Blocking, RunsOffTheWorkersAndResumesOnOneWithTheValue) {
  auto runtime = make_runtime();
  auto& io = rt::context(*runtime);
  // The defaults are the opposite of what the test expects, so a step that never ran cannot pass
  // for one that went right.
  struct Seen {
    bool ran_on_worker = true;
    bool resumed_on_worker = false;
    int value = 0;
    std::unique_ptr<std::string> moved;
    long shared_uses = 0;
  };
  auto f = asio::co_spawn(
      rt::executor(*runtime),
      [&]() -> asio::awaitable<Seen> {
        Seen seen;
        seen.value = co_await rt::blocking(*runtime, [&] {
          // True only on a thread that is running this context at that moment, which tells a
          // worker from a blocking thread without comparing thread ids.
          seen.ran_on_worker = io.get_executor().running_in_this_thread();
          return 42;
        });
        seen.resumed_on_worker = io.get_executor().running_in_this_thread();
        auto shared = std::make_shared<int>(7);
        // Named first: g++ 12 destroys a capturing lambda twice when it is a
        // temporary of the co_await expression.
        auto work = [shared] { return std::make_unique<std::string>("only moved"); };
        // Moving `work` leaves the pointer captured in the local closure empty, so afterwards only
        // `shared` should hold the int, a count of 1. A closure kept alive somewhere would make it
        // 2.
        seen.moved = co_await rt::blocking(*runtime, std::move(work));
        // The work and its captures are gone, and were released exactly once.
        seen.shared_uses = shared.use_count();
        co_return seen;
      },
      asio::use_future);
  ASSERT_TRUE(ready(f));
  Seen seen = f.get();
  EXPECT_EQ(seen.value, 42);
  EXPECT_FALSE(seen.ran_on_worker);
  EXPECT_TRUE(seen.resumed_on_worker);
  ASSERT_TRUE(seen.moved);
  EXPECT_EQ(*seen.moved, "only moved");
  EXPECT_EQ(seen.shared_uses, 1);
}

TEST(Blocking, RethrowsTheWorksExceptionInTheCoroutine) {
  auto runtime = make_runtime();
  auto f = asio::co_spawn(
      rt::executor(*runtime),
      [&]() -> asio::awaitable<std::string> {
        bool ran = false;
        // Work that returns void takes the same route. A plain bool is enough, as the coroutine
        // reads it only after the await has returned.
        co_await rt::blocking(*runtime, [&] { ran = true; });
        if (!ran) co_return "void work did not run";
        try {
          co_await rt::blocking(*runtime, []() -> int { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
          // The text is copied into the returned string before the exception object goes away.
          co_return e.what();
        }
        co_return "no exception";
      },
      asio::use_future);
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), "disk full");
}

TEST(RuntimeShutdown, LetsRunningBlockingWorkFinishAndDropsQueuedWork) {
  // With a single blocking thread, the first closure occupies it and the second has to stay queued
  // until shutdown.
  auto runtime = make_runtime({.workers = 1, .blocking_threads = 1});
  std::promise<void> started, release, second_dropped;
  auto started_f = started.get_future();
  auto release_f = release.get_future().share();
  auto dropped_f = second_dropped.get_future();
  std::atomic<bool> first_done{false}, second_ran{false};

  runtime->spawn_blocking([&, release_f] {
    started.set_value();
    release_f.wait();
    first_done = true;
  });
  // The closure owns the witness, so dropping the closure unrun sets the promise; that is how the
  // test sees a removal from the queue.
  runtime->spawn_blocking([&, w = std::make_shared<Witness>(&second_dropped)] { second_ran = true; });
  bool first_started = ready(started_f);

  // Shutdown waits for the first closure, which ends only when this thread releases it, so it
  // needs a thread of its own. The outcomes are kept in bools and checked after the join: leaving
  // the test early would destroy a joinable std::thread, which terminates the process.
  std::thread stopper([&] { runtime->shutdown(); });
  // The order of the operands matters: first wait for the drop, then read `first_done`, while the
  // first closure is still held by `release`.
  bool dropped_while_first_ran = ready(dropped_f) && !first_done;
  release.set_value();
  stopper.join();

  EXPECT_TRUE(first_started);
  EXPECT_TRUE(dropped_while_first_ran);
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_ran);
}

TEST(RuntimeShutdown, DestroysSuspendedTasksWithoutResumingThem) {
  auto runtime = make_runtime({.workers = 1, .blocking_threads = 1});
  std::promise<void> blocker_started, release, sleeper_gone, waiter_gone, marker_dropped;
  auto blocker_f = blocker_started.get_future();
  auto release_f = release.get_future().share();
  auto sleeper_f = sleeper_gone.get_future();
  auto waiter_f = waiter_gone.get_future();
  auto marker_f = marker_dropped.get_future();
  std::atomic<bool> woke{false}, queued_work_ran{false};

  // Holds the only blocking thread, so the work that await_blocking hands over stays queued behind
  // it.
  runtime->spawn_blocking([&, release_f] {
    blocker_started.set_value();
    release_f.wait();
  });
  bool blocker_running = ready(blocker_f);
  rt::co_spawn_detached(*runtime, sleep_long(&sleeper_gone, &woke));
  rt::co_spawn_detached(*runtime, await_blocking(runtime.get(), &waiter_gone, &queued_work_ran, &woke));
  // Lets both coroutines start and reach their waits, so that shutdown meets suspended frames and
  // not tasks that have yet to begin.
  drain(*runtime);
  // Queued behind the coroutine's work: once it is dropped, so was that.
  runtime->spawn_blocking([w = std::make_shared<Witness>(&marker_dropped)] {});

  std::thread stopper([&] { runtime->shutdown(); });
  bool queue_dropped = ready(marker_f);
  release.set_value();
  stopper.join();

  EXPECT_TRUE(blocker_running);
  EXPECT_TRUE(queue_dropped);
  EXPECT_TRUE(ready(sleeper_f));
  EXPECT_TRUE(ready(waiter_f));
  // Both witnesses have reported by now, so a false flag means that the frames went away without
  // either body getting past its wait.
  EXPECT_FALSE(woke);
  EXPECT_FALSE(queued_work_ran);
}

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> receive_once(std::shared_ptr<Wake> wake) {
  // With as_tuple an error comes back as a value instead of an exception. The channel stays alive
  // through the pointer held in this coroutine's frame.
  co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
}

// A task whose end wakes a receiver (a progress reporter told to stop by
// the run it reports on), suspended for an hour.
asio::awaitable<void> wake_at_end(std::shared_ptr<Wake> wake, std::promise<void>* gone) {
  // Its destructor runs when the frame is destroyed, so the send happens in the middle of
  // shutdown. It owns a share of the channel, which is therefore still there to send to, and it
  // sets the promise last, so a ready future means that the send has returned.
  struct Waker {
    std::shared_ptr<Wake> wake;
    std::promise<void>* gone;
    ~Waker() {
      rt::try_send(*wake, boost::system::error_code{});
      gone->set_value();
    }
  } waker{wake, gone};
  co_await rt::sleep_for(std::chrono::hours(1));
}

// Shutdown drops the receiver waiting on the channel first, then destroys
// the suspended task, whose end sends to the channel: the send finds nobody
// to wake and the process goes on (the channel still said a receiver waits,
// and a plain send completed a receiver that was gone).
TEST(RuntimeShutdown, ASendFromATaskItDestroysWakesNobody) {
  auto runtime = make_runtime({.workers = 1});
  std::promise<void> gone;
  auto gone_f = gone.get_future();
  {
    // The test's own share ends with this block, which leaves the channel to the two coroutines.
    // The receiver is spawned first, so on the one worker it is waiting before the other task goes
    // to sleep.
    auto wake = std::make_shared<Wake>(rt::executor(*runtime), 1);
    rt::co_spawn_detached(*runtime, receive_once(wake));
    rt::co_spawn_detached(*runtime, wake_at_end(wake, &gone));
  }
  drain(*runtime);
  runtime->shutdown();
  EXPECT_TRUE(ready(gone_f));
}

TEST(RuntimeShutdown, IsIdempotentAndDropsLaterWork) {
  auto runtime = make_runtime();
  runtime->shutdown();
  runtime->shutdown();
  std::atomic<bool> ran{false};
  std::promise<void> dropped;
  auto dropped_f = dropped.get_future();
  runtime->spawn([&] { ran = true; });
  runtime->spawn_blocking([&, w = std::make_shared<Witness>(&dropped)] { ran = true; });
  EXPECT_TRUE(ready(dropped_f));
  // Destroying the runtime before reading `ran` leaves none of its threads to set the flag after
  // the check.
  runtime.reset();
  EXPECT_FALSE(ran);
}

TEST(CoSpawnDetached, LogsAnEscapedException) {
  // Declared ahead of the runtime and so destroyed after it, which keeps the capture in place for
  // records logged while the runtime goes down.
  slog::Capture cap;
  auto runtime = make_runtime();
  rt::co_spawn_detached(*runtime, fail_after_a_step());
  const std::string message = "an async task failed with an exception";
  // Nothing signals that a record was written, so this polls, at most 1000 times 10 ms. Shutdown
  // has to come after the loop, or it could destroy the task before it throws.
  for (int i = 0; i < 1000 && cap.count(message) == 0; ++i) std::this_thread::sleep_for(10ms);
  runtime->shutdown();
  auto records = cap.records();
  ASSERT_EQ(cap.count(message), 1u);
  for (const auto& r : records) {
    if (r.message != message) continue;
    EXPECT_EQ(r.level, slog::Level::Error);
    EXPECT_EQ(r.target, "rt");
    EXPECT_NE(r.line.find("error=disk full"), std::string::npos) << r.line;
  }
}

TEST(Spawn, LogsAnExceptionAndGoesOn) {
  slog::Capture cap;
  // With one thread of each kind, a closure that throws sits directly ahead of the one that sets
  // the promise, so a promise is set only if the runtime goes on after the exception.
  auto runtime = make_runtime({.workers = 1, .blocking_threads = 1});
  runtime->spawn([] { throw std::runtime_error("bad state"); });
  runtime->spawn_blocking([] { throw std::runtime_error("bad file"); });
  std::promise<void> async_ok, blocking_ok;
  auto async_f = async_ok.get_future();
  auto blocking_f = blocking_ok.get_future();
  runtime->spawn([&] { async_ok.set_value(); });
  runtime->spawn_blocking([&] { blocking_ok.set_value(); });
  EXPECT_TRUE(ready(async_f));
  EXPECT_TRUE(ready(blocking_f));
  runtime->shutdown();
  EXPECT_EQ(cap.count("an async task failed with an exception"), 1u);
  EXPECT_EQ(cap.count("blocking work failed with an exception"), 1u);
}

const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  // The address identifies the context behind a type-erased executor, so two lanes can be compared
  // for sharing one. The pointer is borrowed from the runtime and must not be used once that is
  // gone.
  return &asio::query(ex, asio::execution::context);
}

// The threads a task on a lane ran on, step after step.
struct Steps {
  std::vector<std::thread::id> resumed;
  std::thread::id blocking;
  bool on_shared_worker = false;
};

// Notes the thread at the start and after each of three waits: a timer, blocking work and a zero
// sleep. That makes the four entries the test counts before it compares them.
asio::awaitable<Steps> steps(rt::Runtime* runtime) {
  Steps out;
  out.resumed.push_back(std::this_thread::get_id());
  out.on_shared_worker = rt::context(*runtime).get_executor().running_in_this_thread();
  co_await rt::sleep_for(1ms);
  out.resumed.push_back(std::this_thread::get_id());
  out.blocking = co_await rt::blocking(*runtime, [] { return std::this_thread::get_id(); });
  out.resumed.push_back(std::this_thread::get_id());
  co_await rt::sleep_for(0ms);
  out.resumed.push_back(std::this_thread::get_id());
  co_return out;
}

TEST(Lanes, ATaskOnALaneResumesOnTheLanesOneThreadAfterEveryWait) {
  auto runtime = make_runtime({.workers = 2, .blocking_threads = 1});
  rt::Lane lane(*runtime);
  EXPECT_TRUE(rt::Lane::is_lane(*runtime, *context_of(lane.executor())));
  EXPECT_FALSE(rt::Lane::is_lane(*runtime, rt::context(*runtime)));
  auto f = asio::co_spawn(lane.executor(), steps(runtime.get()), asio::use_future);
  ASSERT_TRUE(ready(f));
  Steps seen = f.get();
  EXPECT_FALSE(seen.on_shared_worker);
  ASSERT_EQ(seen.resumed.size(), 4u);
  for (auto id : seen.resumed) EXPECT_EQ(id, seen.resumed.front());
  EXPECT_NE(seen.blocking, seen.resumed.front());
}

TEST(Lanes, AreTakenLeastHeldFirstAndAtMostOnePerWorker) {
  auto runtime = make_runtime({.workers = 2});
  // Held by pointer so that this lane can be given up in the middle of the test while `b` keeps
  // its own.
  auto a = std::make_unique<rt::Lane>(*runtime);
  rt::Lane b(*runtime);
  const auto* first = context_of(a->executor());
  const auto* second = context_of(b.executor());
  EXPECT_NE(first, second);
  a.reset();
  // Both lanes run: the one nobody holds now is taken again.
  rt::Lane c(*runtime);
  // With `a` gone its context has no holder and that of `b` has one, so the least held is `first`.
  EXPECT_EQ(context_of(c.executor()), first);
  // Past one per worker, lanes are shared.
  rt::Lane d(*runtime);
  // Now `c` holds `first` and `b` holds `second`, one each. The tie may go either way, so the test
  // accepts both but not the shared workers.
  EXPECT_TRUE(context_of(d.executor()) == first || context_of(d.executor()) == second);
  EXPECT_NE(context_of(d.executor()), &rt::context(*runtime));
}

TEST(Lanes, ShutdownDestroysTheirSuspendedTasksAndLaterLanesAreTheSharedWorkers) {
  auto runtime = make_runtime({.workers = 1, .blocking_threads = 1});
  std::promise<void> sleeper_gone, stepped;
  auto sleeper_f = sleeper_gone.get_future();
  auto stepped_f = stepped.get_future();
  std::atomic<bool> woke{false};
  {
    // The handle goes at the end of the block while its task still sleeps, so shutdown has to
    // reach the task without it.
    rt::Lane lane(*runtime);
    asio::co_spawn(lane.executor(), sleep_long(&sleeper_gone, &woke), asio::detached);
    // Runs once the sleeper has reached its wait: a lane keeps its order.
    asio::post(lane.executor(), [&] { stepped.set_value(); });
    ASSERT_TRUE(ready(stepped_f));
  }
  runtime->shutdown();
  EXPECT_TRUE(ready(sleeper_f));
  EXPECT_FALSE(woke);
  rt::Lane later(*runtime);
  EXPECT_EQ(context_of(later.executor()), &rt::context(*runtime));
}

TEST(Lanes, ShutdownFromALanesThreadIsRefused) {
  auto runtime = make_runtime({.workers = 1});
  rt::Lane lane(*runtime);
  // Both outcomes set the promise, with different texts, so a shutdown that returned would show up
  // as "shut down" and not as a timeout.
  std::promise<std::string> refused;
  auto f = refused.get_future();
  asio::post(lane.executor(), [&] {
    try {
      runtime->shutdown();
      refused.set_value("shut down");
    } catch (const std::logic_error& e) {
      refused.set_value(e.what());
    }
  });
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), "rt::Runtime::shutdown must not run on one of the runtime's own threads");
}

// On the one worker, waiters start in the order of the wait_for calls, so `served` shows the order
// in which permits were granted. The worker writes both lists and the test thread reads them,
// hence the mutex.
class SemaphoreTest : public ::testing::Test {
 protected:
  // Returns at once; the acquire runs later on the worker, so a test that needs the waiter in the
  // queue has to drain first. The captures stay valid across the wait because co_spawn keeps the
  // closure for as long as its coroutine runs.
  void wait_for(const std::string& name, std::size_t n) {
    asio::co_spawn(
        rt::executor(*runtime),
        [this, name, n]() -> asio::awaitable<void> {
          bool ok = co_await semaphore->acquire(n);
          // Locked only after the wait is over, so the mutex is not held across a suspension.
          std::lock_guard lock(mutex);
          (ok ? served : failed).push_back(name);
        },
        asio::detached);
  }
  // A waiter whose wait the signal cancels.
  void wait_for(const std::string& name, std::size_t n, asio::cancellation_signal& cancel) {
    // A slot holds one handler, so each waiter needs its own signal, which must outlive the wait.
    // Signals are not thread-safe: the tests emit from a handler on the one worker, where the
    // waiter runs too.
    asio::co_spawn(
        rt::executor(*runtime),
        [this, name, n]() -> asio::awaitable<void> {
          bool ok = co_await semaphore->acquire(n);
          std::lock_guard lock(mutex);
          (ok ? served : failed).push_back(name);
          ended.notify_all();
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  }
  // The waiters that failed, once there are `n` of them.
  std::vector<std::string> failed_once(std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate covers a failure recorded before this call as well as a spurious wakeup. On a
    // timeout the list comes back as it is, so the caller's comparison shows who is missing. Only
    // waiters started with a signal notify.
    ended.wait_for(lock, kWait, [&] { return failed.size() >= n; });
    return failed;
  }
  std::vector<std::string> served_now() {
    // Drained before locking, since the handlers it waits for take the same mutex to record their
    // names.
    drain(*runtime);
    std::lock_guard lock(mutex);
    return served;
  }

  // Declared before the semaphore, which uses its executor, so the semaphore is destroyed first.
  std::unique_ptr<rt::Runtime> runtime = make_runtime({.workers = 1});
  std::unique_ptr<rt::Semaphore> semaphore;
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::string> served, failed;
};

TEST_F(SemaphoreTest, ServesWaitersInArrivalOrder) {
  using V = std::vector<std::string>;
  semaphore = std::make_unique<rt::Semaphore>(rt::executor(*runtime), 1);
  wait_for("a", 2);
  wait_for("b", 1);  // one permit is free, but "a" came first
  EXPECT_EQ(served_now(), V{});
  EXPECT_EQ(semaphore->available(), 1u);

  // Releases from a thread that is not the runtime's: 1 + 1 permits make the 2 that "a" waits for,
  // and nothing is left for "b".
  std::thread([&] { semaphore->release(1); }).join();
  EXPECT_EQ(served_now(), V{"a"});
  semaphore->release(1);
  EXPECT_EQ(served_now(), (V{"a", "b"}));

  // From zero permits: releasing 2 would do for "d", but "c" is ahead and needs 3. One more serves
  // "c" and leaves 0; the last 2 serve "d" and leave 1.
  wait_for("c", 3);
  wait_for("d", 1);
  semaphore->release(2);
  EXPECT_EQ(served_now(), (V{"a", "b"}));
  semaphore->release(1);
  EXPECT_EQ(served_now(), (V{"a", "b", "c"}));
  semaphore->release(2);
  EXPECT_EQ(served_now(), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(semaphore->available(), 1u);
  semaphore.reset();
}

TEST_F(SemaphoreTest, TryAcquireNeverWaitsNorPassesAWaiter) {
  using V = std::vector<std::string>;
  semaphore = std::make_unique<rt::Semaphore>(rt::executor(*runtime), 3);
  EXPECT_TRUE(semaphore->try_acquire(2));
  // A refused try takes nothing: 3 - 2 leaves 1, and that 1 is still there afterwards.
  EXPECT_FALSE(semaphore->try_acquire(2));
  EXPECT_EQ(semaphore->available(), 1u);
  wait_for("a", 2);
  EXPECT_EQ(served_now(), V{});
  // A permit is free, but "a" waits for it and comes first.
  EXPECT_FALSE(semaphore->try_acquire(1));
  // 1 + 2 makes 3; "a" takes 2, and with nobody waiting the last one can be had without a wait.
  semaphore->release(2);
  EXPECT_EQ(served_now(), V{"a"});
  EXPECT_TRUE(semaphore->try_acquire(1));
  semaphore->close();
  // Permits are free again, so the refusal that follows comes from the close and not from the
  // count.
  semaphore->release(5);
  EXPECT_FALSE(semaphore->try_acquire(1));
  semaphore.reset();
}

TEST_F(SemaphoreTest, CloseFailsWaitersAndLaterAcquires) {
  using V = std::vector<std::string>;
  semaphore = std::make_unique<rt::Semaphore>(rt::executor(*runtime), 1);
  // Takes the only permit; "big" then waits for 5, and "behind" queues after it.
  wait_for("first", 1);
  wait_for("big", 5);
  wait_for("behind", 1);
  EXPECT_EQ(served_now(), V{"first"});
  semaphore->close();
  wait_for("late", 1);
  // Enough permits for all three, yet nobody more is served: once closed, a semaphore does not
  // grant what is released later.
  semaphore->release(10);
  EXPECT_EQ(served_now(), V{"first"});
  // Taken only now because served_now locks the same mutex, which is not recursive. Its drain has
  // also let the failed waiters record themselves.
  std::lock_guard lock(mutex);
  EXPECT_EQ(failed, (V{"big", "behind", "late"}));
  semaphore.reset();
}

TEST_F(SemaphoreTest, TryAcquireTakesOnlyFreePermitsNobodyWaitsFor) {
  using V = std::vector<std::string>;
  semaphore = std::make_unique<rt::Semaphore>(rt::executor(*runtime), 3);
  EXPECT_TRUE(semaphore->try_acquire(2));
  EXPECT_FALSE(semaphore->try_acquire(2));
  EXPECT_EQ(semaphore->available(), 1u);
  wait_for("waiter", 2);
  EXPECT_EQ(served_now(), V{});
  // One permit is free, but the waiter came first.
  EXPECT_FALSE(semaphore->try_acquire(1));
  // 1 + 1 is exactly what the waiter needs and leaves 0, so the 3 released next are the full count
  // again, and a single try can take them all.
  semaphore->release(1);
  EXPECT_EQ(served_now(), V{"waiter"});
  semaphore->release(3);
  EXPECT_TRUE(semaphore->try_acquire(3));
  semaphore->release(3);
  semaphore->close();
  EXPECT_FALSE(semaphore->try_acquire(1));
  semaphore.reset();
}

// The one worker runs the cancel and the grant in one handler, before the
// waiter's coroutine resumes: the grant reaches a waiter already cancelled.
TEST_F(SemaphoreTest, AWaiterCancelledAsItIsGrantedGivesItsPermitsBack) {
  using V = std::vector<std::string>;
  semaphore = std::make_unique<rt::Semaphore>(rt::executor(*runtime), 1);
  // Uses up the only permit, so the waiter really has to queue.
  ASSERT_TRUE(semaphore->try_acquire(1));
  asio::cancellation_signal cancel;
  wait_for("cancelled", 1, cancel);
  // The drain also makes sure that the waiter is suspended, with its cancellation in place, before
  // the signal is emitted.
  EXPECT_EQ(served_now(), V{});
  runtime->spawn([&] {
    cancel.emit(asio::cancellation_type::all);
    semaphore->release(1);
  });
  EXPECT_EQ(failed_once(1), V{"cancelled"});
  // The permit went out with the release and came back from the cancelled waiter: 0 + 1, not 0
  // from a lost permit nor 2 from one returned twice.
  EXPECT_EQ(semaphore->available(), 1u);
  wait_for("next", 1);
  EXPECT_EQ(served_now(), V{"next"});
  semaphore.reset();
}

// A cancelled waiter at the front no longer holds back the ones behind it.
TEST_F(SemaphoreTest, ACancelledWaiterLetsTheNextOnesBeServed) {
  using V = std::vector<std::string>;
  semaphore = std::make_unique<rt::Semaphore>(rt::executor(*runtime), 1);
  asio::cancellation_signal cancel;
  // Asks for 3 where 1 exists, so it blocks the front of the queue, and "small" waits although its
  // permit is free.
  wait_for("big", 3, cancel);
  wait_for("small", 1);
  EXPECT_EQ(served_now(), V{});
  runtime->spawn([&] { cancel.emit(asio::cancellation_type::all); });
  EXPECT_EQ(failed_once(1), V{"big"});
  // No release was made: the cancellation alone has to get "small" served, which takes the permit
  // and leaves 0.
  EXPECT_EQ(served_now(), V{"small"});
  EXPECT_EQ(semaphore->available(), 0u);
  semaphore->release(1);
  EXPECT_EQ(semaphore->available(), 1u);
  semaphore.reset();
}

TEST(SignalWait, CallsBackOnceWithTheFirstSignal) {
  auto runtime = make_runtime();
  // Has to come before the raises below, as the default action of both signals ends the process.
  auto wait = rt::SignalWait::install(*runtime, {SIGUSR1, SIGUSR2});
  ASSERT_TRUE(wait) << wait.error().chain();
  std::promise<int> first;
  auto first_f = first.get_future();
  std::atomic<int> calls{0};
  // Arrives before the callback is set: kept for it, not lost.
  ASSERT_EQ(::raise(SIGUSR2), 0);
  wait->on_first([&](int signal) {
    // A second call would be counted but not passed to the promise, where it would throw; the
    // count at the end then tells of it.
    if (calls++ == 0) first.set_value(signal);
  });
  ASSERT_TRUE(ready(first_f));
  EXPECT_EQ(first_f.get(), SIGUSR2);
  // Later signals are absorbed: the process goes on and nothing is called.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  drain(*runtime);
  EXPECT_EQ(calls.load(), 1);
}

TEST(SignalWait, NamesTheSignalThatCannotBeInstalled) {
  // POSIX lets no process catch SIGKILL or SIGSTOP. The second case puts a signal that can be
  // installed first, so the error has to name the one that failed and not simply the first in the
  // list.
  struct Case {
    std::vector<int> signals;
    const char* error;
  } cases[] = {
      {{SIGKILL}, "installing the SIGKILL handler"},
      {{SIGUSR1, SIGSTOP}, "installing the SIGSTOP handler"},
  };
  auto runtime = make_runtime();
  for (auto& c : cases) {
    auto wait = rt::SignalWait::install(*runtime, c.signals);
    ASSERT_FALSE(wait) << c.error;
    EXPECT_EQ(wait.error().message(), c.error);
    EXPECT_EQ(wait.error().causes().size(), 1u) << wait.error().chain();
  }
}

TEST(SignalName, UsesTheConventionalName) {
  // The last case is no signal at all, and the name falls back to the number.
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {-1, "signal -1"}};
  for (auto& c : cases) EXPECT_EQ(rt::signal_name(c.signal), c.name);
}

}  // namespace
