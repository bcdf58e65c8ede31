// Abortable tasks: how the watcher learns a task's end, and that handles
// only stop a task when asked.
#include "rt/task.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "rt/asio.hpp"
#include "rt/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<rt::Runtime> runtime() {
  auto r = rt::Runtime::create({.workers = 2, .blocking_threads = 2});
  if (!r) ADD_FAILURE() << r.error().chain();
  return std::move(*r);
}

// Awaits the task's end from another coroutine and hands it to the test.
template <class T>
rt::TaskResult<T> watch(rt::Runtime& rt, rt::JoinHandle<T> task) {
  std::promise<rt::TaskResult<T>> promise;
  auto future = promise.get_future();
  auto watcher = [](rt::JoinHandle<T> task, std::promise<rt::TaskResult<T>>* out) -> asio::awaitable<void> {
    auto result = co_await task.join();
    out->set_value(std::move(result));
  };
  rt::co_spawn_detached(rt, watcher(std::move(task), &promise));
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

asio::awaitable<int> answer(std::chrono::milliseconds wait) {
  co_await rt::sleep_for(wait);
  co_return 42;
}

asio::awaitable<int> fails() {
  co_await rt::sleep_for(1ms);
  throw std::runtime_error("the task broke");
}

TEST(AbortableTask, TheWatcherLearnsHowTheTaskEnded) {
  auto rt = runtime();
  struct Case {
    const char* name;
    std::function<asio::awaitable<int>()> body;
    bool abort;
    rt::TaskEnd end;
    std::optional<int> value;
    std::string failure;
  } cases[] = {
      {"returns", [] { return answer(1ms); }, false, rt::TaskEnd::Finished, 42, ""},
      {"throws", [] { return fails(); }, false, rt::TaskEnd::Failed, std::nullopt, "the task broke"},
      {"aborted while it sleeps", [] { return answer(1h); }, true, rt::TaskEnd::Aborted, std::nullopt, ""},
  };
  for (auto& c : cases) {
    auto task = rt::spawn_abortable(*rt, c.body());
    if (c.abort) task.abort_handle().abort();
    auto result = watch(*rt, std::move(task));
    EXPECT_EQ(result.end, c.end) << c.name;
    EXPECT_EQ(result.value, c.value) << c.name;
    EXPECT_EQ(result.failure, c.failure) << c.name;
  }
}

TEST(AbortableTask, AbortingAnEndedTaskChangesNothing) {
  auto rt = runtime();
  auto task = rt::spawn_abortable(*rt, answer(0ms));
  auto stop = task.abort_handle();
  auto result = watch(*rt, std::move(task));
  EXPECT_TRUE(stop.finished());
  stop.abort();
  EXPECT_EQ(result.end, rt::TaskEnd::Finished);
  EXPECT_EQ(result.value, 42);
}

TEST(AbortableTask, DroppingEveryHandleDoesNotStopTheTask) {
  auto rt = runtime();
  std::promise<void> ran;
  auto body = [](std::promise<void>* ran) -> asio::awaitable<int> {
    co_await rt::sleep_for(20ms);
    ran->set_value();
    co_return 1;
  };
  {
    auto task = rt::spawn_abortable(*rt, body(&ran));
    auto stop = task.abort_handle();
  }
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(AbortableTask, AtShutdownAnUnendedTaskLetsItsWatcherGo) {
  // A job table holds the handles of the tasks it can stop, and a task's
  // watcher may hold that table. When the runtime shuts down with the task
  // still waiting, the watcher is never resumed, but it goes, and with it
  // what it holds.
  struct Holder {
    rt::AbortHandle stop;
  };
  std::weak_ptr<Holder> held;
  std::atomic<bool> resumed{false};
  {
    auto rt = runtime();
    auto task = rt::spawn_abortable(*rt, answer(1h));
    auto holder = std::make_shared<Holder>(Holder{task.abort_handle()});
    held = holder;
    std::promise<void> waiting;
    auto watcher = [](std::shared_ptr<Holder> holder, rt::JoinHandle<int> task, std::promise<void>* waiting,
                      std::atomic<bool>* resumed) -> asio::awaitable<void> {
      waiting->set_value();
      co_await task.join();
      resumed->store(true);
    };
    rt::co_spawn_detached(*rt, watcher(std::move(holder), std::move(task), &waiting, &resumed));
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    // The shutdown joins the workers, so the watcher's step that began its
    // wait has ended by then.
    rt->shutdown();
  }
  EXPECT_FALSE(resumed.load());
  EXPECT_TRUE(held.expired()) << "the watcher and the task's handle still keep each other";
}

TEST(AbortableTask, AnAbortDuringBlockingWorkStopsAtTheNextAwait) {
  auto rt = runtime();
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> went_on{false};
  auto body = [](rt::Runtime& rt, std::promise<void>* started, std::shared_future<void> released,
                 std::atomic<bool>* went_on) -> asio::awaitable<int> {
    auto work = [started, released] {
      started->set_value();
      released.wait();
      return 7;
    };
    int n = co_await rt::blocking(rt, std::move(work));
    co_await rt::sleep_for(1ms);
    went_on->store(true);
    co_return n;
  };
  auto task = rt::spawn_abortable(*rt, body(*rt, &started, released, &went_on));
  started.get_future().wait();
  task.abort_handle().abort();
  release.set_value();
  auto result = watch(*rt, std::move(task));
  EXPECT_EQ(result.end, rt::TaskEnd::Aborted);
  EXPECT_FALSE(went_on.load());
}

}  // namespace
