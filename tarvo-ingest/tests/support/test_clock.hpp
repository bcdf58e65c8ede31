// test_clock.hpp: a clock whose sleeps take no time, and a runtime for tests.
//
//   auto clock = std::make_shared<test_support::TestClock>(1'767'268'800'000);
//   co_await clock->sleep(500ms);      // returns at once; clock->now_ms() moved by 500
//   clock->slept();                    // {500ms}
//
//   auto& rt = test_support::runtime();   // one runtime for the whole test process
//   auto value = test_support::run(rt, some_coroutine());   // waits for its result
//
// Threads: a TestClock may be read and slept on from any task.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "ingest/http/clock.hpp"
#include "rt/asio.hpp"
#include "rt/runtime.hpp"

namespace test_support {

class TestClock final : public tarvo_ingest::limits::Clock {
 public:
  explicit TestClock(std::int64_t start_ms = 1'767'268'800'000) : now_(start_ms) {}
  std::int64_t now_ms() const override;
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
  void advance(std::chrono::milliseconds by);
  void set(std::int64_t ms);
  // A frozen clock's sleeps only yield: time stands until a test moves it.
  void freeze(bool frozen);
  std::vector<std::chrono::milliseconds> slept() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t now_;
  bool frozen_ = false;
  std::vector<std::chrono::milliseconds> slept_;
};

// The test process's one runtime.
rt::Runtime& runtime();

// Runs the coroutine on `executor` (a lane's, say) and waits for its result.
template <class T>
T run_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(std::move(executor), std::move(task), [&promise](std::exception_ptr e, T value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(value));
    }
  });
  return future.get();
}

// Runs the coroutine on the runtime's shared workers and waits for its result.
template <class T>
T run(rt::Runtime& rt, boost::asio::awaitable<T> task) {
  return run_on(rt::executor(rt), std::move(task));
}

}  // namespace test_support
