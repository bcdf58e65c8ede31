// rt/task.hpp: async tasks that another thread can abort, and whose watcher
// learns how they ended.
//
//   auto task = rt::spawn_abortable(runtime, sync_job());   // awaitable<int>
//   rt::AbortHandle stop = task.abort_handle();              // copyable
//   stop.abort();                     // from any thread: the task stops at its next await
//   auto end = co_await task.join();  // end.end: Finished, Failed or Aborted
//
// A task runs on a strand of the runtime's workers, so its steps never run at
// once. Aborting asks the task to stop at its next suspension point: an
// awaited timer or socket operation is cancelled at once and fails with
// operation_aborted, and every later await fails the same way. Awaited
// blocking work is not interrupted; the task stops at the await after it.
// Aborting a task that has already ended does nothing. Dropping a handle,
// or every handle, never stops the task.
//
// How a task ended: Finished when its coroutine returned (also when it was
// asked to abort and returned anyway); Aborted when an abort was asked and
// the coroutine then ended by operation_aborted; Failed for any other
// exception, with its text. A task dropped at runtime shutdown never ends,
// and its watcher is never resumed: the watcher is let go, with what it
// holds.
//
// Threads: abort() and join() may be called from any thread; join() is
// awaited by one watcher.
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/abort.hpp"
#include "rt/asio.hpp"

namespace rt {

namespace detail {

// What a task, its handles and its watcher share.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  explicit TaskCore(Strand strand) : strand_(std::move(strand)) {}
  virtual ~TaskCore() = default;

  void abort();
  bool finished() const;
  const Strand& strand() const { return strand_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // Called once, on the strand, when the coroutine has ended.
  void finish(std::exception_ptr error);
  // Calls `fn` once the task has ended (at once when it has); `fn` must not
  // block.
  void on_end(std::move_only_function<void()> fn);
  // Called when the coroutine was destroyed without an end (the runtime shut
  // down): the watcher goes unresumed, and one that comes later is let go.
  void abandon();

  TaskEnd end() const;
  std::string failure() const;

 private:
  mutable std::mutex mutex_;
  Strand strand_;
  boost::asio::cancellation_signal signal_;  // emitted only on the strand
  bool done_ = false;
  bool abandoned_ = false;
  bool abort_asked_ = false;
  TaskEnd end_ = TaskEnd::Finished;
  std::string failure_;
  std::move_only_function<void()> waiter_;
};

template <class T>
class ValueCore final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<T> value;
};

// Held by the task's completion handler: when the runtime destroys the
// coroutine without an end, the handler goes uncalled, and this lets the
// watcher go, or the watcher and whatever holds the task's handles would keep
// each other.
class Unended {
 public:
  explicit Unended(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
  Unended(const Unended&) = delete;
  Unended& operator=(const Unended&) = delete;
  ~Unended() {
    if (core_) core_->abandon();
  }
  void ended() { core_.reset(); }

 private:
  std::shared_ptr<TaskCore> core_;
};

struct WaitForEnd {
  std::shared_ptr<TaskCore> core;

  template <class Handler>
  void operator()(Handler handler) {
    // The watcher resumes on its own executor, not on the task's strand.
    auto ex = boost::asio::get_associated_executor(handler, core->strand());
    auto h = std::make_shared<Handler>(std::move(handler));
    core->on_end([ex, h]() mutable { boost::asio::post(ex, [h]() mutable { std::move (*h)(); }); });
  }
};

std::shared_ptr<TaskCore::Strand> strand_of(Runtime& runtime);

}  // namespace detail

template <class T>
struct TaskResult {
  TaskEnd end = TaskEnd::Finished;
  std::optional<T> value{};  // set when Finished
  std::string failure{};     // the exception's text when Failed
};

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::ValueCore<T>> core) : core_(std::move(core)) {}

  AbortHandle abort_handle() const { return AbortHandle(core_); }

  // Waits for the task's end; awaited once.
  boost::asio::awaitable<TaskResult<T>> join() {
    auto core = core_;
    boost::asio::awaitable<void> done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        detail::WaitForEnd{core}, boost::asio::use_awaitable);
    co_await std::move(done);
    TaskResult<T> result;
    result.end = core->end();
    result.failure = core->failure();
    if (result.end == TaskEnd::Finished) result.value = std::move(core->value);
    co_return result;
  }

 private:
  std::shared_ptr<detail::ValueCore<T>> core_;
};

// Starts the coroutine on its own strand of the runtime's workers. T must be
// default-constructible (a void task can return std::monostate).
template <class T>
JoinHandle<T> spawn_abortable(Runtime& runtime, boost::asio::awaitable<T> task) {
  auto strand = detail::strand_of(runtime);
  auto core = std::make_shared<detail::ValueCore<T>>(*strand);
  auto done = [core, unended = std::make_shared<detail::Unended>(core)](std::exception_ptr error, T value) {
    unended->ended();
    if (!error) core->value.emplace(std::move(value));
    core->finish(error);
  };
  boost::asio::co_spawn(*strand, std::move(task), boost::asio::bind_cancellation_slot(core->slot(), std::move(done)));
  return JoinHandle<T>(core);
}

}  // namespace rt
