// rt/asio.hpp: the runtime seen from coroutines. The one header that brings
// Asio in; include it only in the files that write coroutines.
//
//   boost::asio::awaitable<void> task(rt::Runtime& runtime) {
//     int rows = co_await rt::blocking(runtime, [] { return count_rows(); });
//     co_await rt::sleep_for(std::chrono::milliseconds(50));
//   }
//   rt::co_spawn_detached(runtime, task(runtime));
//
// Coroutines run on the runtime's async workers. Blocking calls (SQLite,
// DuckDB, files, the secret store) go through blocking(), never inline.
//
// g++ 12 destroys twice an aggregate or capturing-lambda temporary whose
// full-expression contains a co_await (a double free of its captures). Name
// such a value on a line of its own, then hand it on:
//
//   auto work = [state] { return state->count(); };          // not inline
//   auto n = co_await rt::blocking(runtime, std::move(work));
#pragma once
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.hpp"

namespace rt {

// What a coroutine sees when the blocking work it awaits was dropped, because
// the runtime shut down before a thread took it.
struct Cancelled : std::exception {
  const char* what() const noexcept override;
};

boost::asio::io_context& context(Runtime& runtime);
boost::asio::any_io_executor executor(Runtime& runtime);

struct LaneContext;

// A hold on one of the runtime's lanes: contexts run by one thread each, for
// a task whose steps follow each other closely (a connector run: a request,
// its transfer, the next request). What runs on a lane never moves to another
// thread, so nothing wakes a second thread between those steps, as the
// shared workers do for nearly every completion. Taking one picks the lane
// held least, starting a new lane while fewer run than the runtime has
// workers; the hold ends with the value, which must not outlive the runtime.
// Blocking work still goes through blocking(), and what a lane runs must not
// hold its thread long either.
//
//   rt::Lane lane(runtime);
//   auto run = rt::run_on(lane.executor(), work());   // rt/run_on.hpp
//   co_await std::move(run);
//
// After shutdown (or when no lane thread can start) executor() is the
// shared workers' one, where work is dropped like any other.
class Lane {
 public:
  explicit Lane(Runtime& runtime);
  ~Lane();
  Lane(Lane&& other) noexcept;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  Lane& operator=(Lane&&) = delete;

  boost::asio::any_io_executor executor() const;
  // Whether the hold is on a lane with a thread of its own; false when
  // executor() is the shared workers' one.
  bool own_thread() const { return lane_ != nullptr; }
  // Whether `context` is one of the runtime's lanes.
  static bool is_lane(Runtime& runtime, const boost::asio::execution_context& context);

 private:
  Runtime* runtime_;
  LaneContext* lane_;
};

// Waits on the runtime's timer.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Whether the context `ex` runs on was stopped: its runtime is shutting down
// and destroys the tasks it still holds.
bool stopped(const boost::asio::any_io_executor& ex);

// channel.try_send(args...), unless the channel's context was stopped (then
// false). A shutting-down context drops the receivers waiting on its
// channels but leaves each channel saying one waits, so a send made then (by
// a task's destructor, as shutdown destroys it) would complete a receiver
// that is gone. Every send that a destructor may make goes through here.
template <class Channel, class... Args>
bool try_send(Channel& channel, Args&&... args) {
  if (stopped(channel.get_executor())) return false;
  return channel.try_send(std::forward<Args>(args)...);
}

// Starts the coroutine on the async workers without waiting for it. An
// exception escaping it is logged at error level (target "rt").
void co_spawn_detached(Runtime& runtime, boost::asio::awaitable<void> task);

namespace detail {

using Action = std::move_only_function<void()>;
// Queues `run` on the blocking pool; `drop` is called instead when the job is
// dropped at shutdown. Exactly one of the two is called.
void submit_blocking(Runtime& runtime, Action run, Action drop);

// Lets threads that may outlive the runtime hand it work: enter() runs fn
// while the runtime is up and holds its shutdown back until fn returns; once
// the runtime has shut down it runs nothing and answers false.
class Gate {
 public:
  bool enter(const std::function<void()>& fn);
  void close();

 private:
  std::mutex mutex_;
  bool open_ = true;
};
std::shared_ptr<Gate> gate(Runtime& runtime);

}  // namespace detail

namespace detail {

template <class T>
struct Outcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
};

// One blocking() call on its way through the pool. Shared by the job's run
// and drop actions; exactly one of them is called.
template <class F, class T, class Handler, class Executor>
struct BlockingTask {
  std::optional<F> fn;
  std::shared_ptr<Outcome<T>> outcome;
  std::optional<Handler> handler;
  Executor executor;

  void run() {
    try {
      if constexpr (std::is_void_v<T>) {
        (*fn)();
      } else {
        outcome->value.emplace((*fn)());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
    finish();
  }

  void drop() {
    outcome->error = std::make_exception_ptr(Cancelled{});
    finish();
  }

  // The work and its captures go before the coroutine resumes, so that what
  // they held is released by the time it goes on.
  void finish() {
    fn.reset();
    outcome.reset();  // the coroutine holds its own
    Handler h = std::move(*handler);
    handler.reset();
    boost::asio::post(executor, [h = std::move(h)]() mutable { std::move(h)(); });
  }
};

// Starts blocking(): hands fn to the pool with the coroutine's handler.
template <class F, class T>
struct StartBlocking {
  Runtime* runtime;
  F fn;
  std::shared_ptr<Outcome<T>> outcome;

  template <class Handler>
  void operator()(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, executor(*runtime));
    using Task = BlockingTask<F, T, Handler, decltype(ex)>;
    auto task = std::make_shared<Task>(Task{std::optional<F>(std::move(fn)), std::move(outcome),
                                            std::optional<Handler>(std::move(handler)), std::move(ex)});
    submit_blocking(
        *runtime, [task] { task->run(); }, [task] { task->drop(); });
  }
};

}  // namespace detail

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own
// executor with fn's result. An exception from fn is rethrown in the
// coroutine; work dropped at shutdown ends in Cancelled.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> blocking(Runtime& runtime, F fn) {
  using T = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<T>, "blocking work returns a value, not a reference");
  auto outcome = std::make_shared<detail::Outcome<T>>();
  // Built apart from the co_await: g++ 12 destroys a temporary initiation
  // inside a co_await expression twice.
  boost::asio::awaitable<void> done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      detail::StartBlocking<F, T>{&runtime, std::move(fn), outcome}, boost::asio::use_awaitable);
  co_await std::move(done);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
}

// An async counting semaphore with first-come, first-served order: waiters
// are served in arrival order, and a waiter for n permits holds back every
// later waiter until it has all n. Thread-safe: release and close may come
// from any thread. Destroying it closes it.
class Semaphore {
 public:
  Semaphore(boost::asio::any_io_executor executor, std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Completes with true once n permits are taken, false when the semaphore
  // is (or becomes) closed. A request for more permits than ever become
  // available waits until close.
  boost::asio::awaitable<bool> acquire(std::size_t n = 1);
  // Takes n permits without waiting: true when they are free and nobody
  // waits before; false, taking nothing, otherwise and once closed.
  bool try_acquire(std::size_t n = 1);
  void release(std::size_t n = 1);
  // Fails every waiter and every later acquire.
  void close();
  std::size_t available() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rt
