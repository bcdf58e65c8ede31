// Awaiting work on another executor: the result or the error comes back to
// the awaiting coroutine's executor, its cancellation reaches the work, and a
// cancellation that comes once the work has ended is dropped. Both executors
// are contexts that the test runs by hand, so each step happens in the order
// written.
#include "rt/run_on.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Seen {
  std::optional<int> value;
  std::string error;
  bool aborted = false;
  bool ended = false;
  bool on_awaiting_side = false;
};

asio::awaitable<void> await_on(asio::io_context* awaiting, asio::any_io_executor ex, asio::awaitable<int> work,
                               Seen* seen) {
  try {
    auto run = rt::run_on(ex, std::move(work));
    seen->value = co_await std::move(run);
  } catch (const boost::system::system_error& e) {
    seen->aborted = e.code() == asio::error::operation_aborted;
  } catch (const std::exception& e) {
    seen->error = e.what();
  }
  seen->ended = true;
  seen->on_awaiting_side = awaiting->get_executor().running_in_this_thread();
}

asio::awaitable<int> seven() { co_return 7; }

asio::awaitable<int> breaks() {
  throw std::runtime_error("the work broke");
  co_return 0;
}

asio::awaitable<int> waits_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 1;
}

void drain(asio::io_context& context) {
  context.restart();
  context.poll();
}

class RunOn : public ::testing::Test {
 protected:
  void start(asio::awaitable<int> work) {
    asio::co_spawn(awaiting_, await_on(&awaiting_, worker_.get_executor(), std::move(work), &seen_),
                   asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
  }
  // Queues the cancellation on the awaiting side, where it is emitted, as a
  // task's abort is.
  void cancel() {
    asio::post(awaiting_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }

  asio::io_context awaiting_;
  asio::io_context worker_;
  asio::cancellation_signal cancel_;
  Seen seen_;
};

TEST_F(RunOn, TheResultOrTheErrorComesBackOnTheAwaitingExecutor) {
  struct Case {
    const char* name;
    asio::awaitable<int> (*work)();
    std::optional<int> value;
    std::string error;
  } cases[] = {{"returns", seven, 7, ""}, {"throws", breaks, std::nullopt, "the work broke"}};
  for (const auto& c : cases) {
    Seen seen;
    asio::io_context awaiting;
    asio::io_context worker;
    asio::co_spawn(awaiting, await_on(&awaiting, worker.get_executor(), c.work(), &seen), asio::detached);
    drain(awaiting);
    drain(worker);
    EXPECT_FALSE(seen.ended) << c.name << ": the awaiting side resumes on its own executor";
    drain(awaiting);
    EXPECT_TRUE(seen.ended) << c.name;
    EXPECT_TRUE(seen.on_awaiting_side) << c.name;
    EXPECT_EQ(seen.value, c.value) << c.name;
    EXPECT_EQ(seen.error, c.error) << c.name;
  }
}

TEST_F(RunOn, WorkWithoutAValueEndsOnTheAwaitingExecutorToo) {
  bool ended = false;
  bool on_awaiting_side = false;
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  auto awaits = [&]() -> asio::awaitable<void> {
    auto run = rt::run_on(worker_.get_executor(), nothing());
    co_await std::move(run);
    ended = true;
    on_awaiting_side = awaiting_.get_executor().running_in_this_thread();
  };
  asio::co_spawn(awaiting_, awaits(), asio::detached);
  drain(awaiting_);
  drain(worker_);
  drain(awaiting_);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(on_awaiting_side);
}

TEST_F(RunOn, ACancellationReachesTheWorkWhileItWaits) {
  start(waits_an_hour());
  drain(awaiting_);
  drain(worker_);
  ASSERT_FALSE(seen_.ended);
  cancel();
  drain(awaiting_);  // crosses to the worker
  drain(worker_);
  drain(awaiting_);
  EXPECT_TRUE(seen_.ended);
  EXPECT_TRUE(seen_.aborted) << "the work's wait ends aborted and the error comes back";
  EXPECT_EQ(seen_.value, std::nullopt);
}

TEST_F(RunOn, ACancellationThatComesOnceTheWorkEndedIsDropped) {
  start(seven());
  drain(awaiting_);
  cancel();        // queued on the awaiting side before the result
  drain(worker_);  // the work ends; its result is queued behind the cancellation
  ASSERT_FALSE(seen_.ended);
  drain(awaiting_);  // the cancellation crosses to the worker, then the awaiting side resumes and lets its slot go
  drain(worker_);    // the late cancellation finds nothing to cancel
  EXPECT_TRUE(seen_.ended);
  EXPECT_EQ(seen_.value, 7);
  EXPECT_FALSE(seen_.aborted);
}

}  // namespace
