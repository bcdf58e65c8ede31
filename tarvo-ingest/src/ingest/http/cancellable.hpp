// ingest/http/cancellable.hpp: a job's long waits end when the job is cancelled.
//
//   auto answer = co_await limits::cancellable(*job.cancel, send(request));
//   if (!answer) return answer.error();   // "Canceled." (kind canceled)
//
// The work runs beside a watcher that reads the cancel flag every 100 ms.
// When the flag is seen set, the work is cancelled (its pending operation is
// abandoned and its coroutine unwound) and the wait ends with "Canceled.".
// Once the work has finished, its result is what the wait gives, even when
// the flag was set meanwhile. When the awaiting task is itself cancelled
// (an aborted job), the work is cancelled as well and the wait ends, by
// operation_aborted, only once the work has ended, never leaving it running
// on what the task held. Brings Asio in: include it only in the .cpp
// files that write coroutines.
#pragma once
#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ingest/error/ingest_error.hpp"
#include "rt/asio.hpp"

namespace tarvo_ingest::limits {

// "Canceled." of kind canceled.
error::IngestError canceled();

namespace detail {

// One cancellable wait: its work's result, the signal that cancels the work
// and the channel that says it ended. The signal is emitted on the work's
// strand only.
struct Watched {
  explicit Watched(boost::asio::any_io_executor ex)
      : done(std::move(ex), 1), strand(boost::asio::make_strand(done.get_executor())) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;
  const std::atomic<bool>* flag = nullptr;
  bool cancelled = false;  // guarded by the watch list's lock
  bool finished = false;   // touched on the strand only
};

// The process's one watcher reads every waiting job's flag every 100 ms and
// cancels the waits whose flag is set; a wait whose flag is set already when
// it starts is cancelled right after its work's first step.
void watch(const std::shared_ptr<Watched>& w);
void unwatch(const std::shared_ptr<Watched>& w);
// Cancels the work now (on its strand), unless it has finished.
void stop(const std::shared_ptr<Watched>& w);

template <class T>
struct Result {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<void> run_work(std::shared_ptr<Result<T>> out, boost::asio::awaitable<T> work) {
  try {
    T value = co_await std::move(work);
    out->value.emplace(std::move(value));
  } catch (...) {
    out->error = std::current_exception();
  }
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::expected<T, error::IngestError>> cancellable(const std::atomic<bool>& flag,
                                                                         boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  // Named apart from the co_await: g++ 12 mishandles temporaries in a
  // full-expression that holds one.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<detail::Watched>(ex);
  w->flag = &flag;
  auto out = std::make_shared<detail::Result<T>>();
  // The end is told by the completion handler, which runs once the work's
  // coroutine is done with the signal it was bound to.
  auto told = [w](std::exception_ptr) {
    w->finished = true;
    rt::try_send(w->done, boost::system::error_code{});
  };
  asio::co_spawn(w->strand, detail::run_work<T>(out, std::move(work)),
                 asio::bind_cancellation_slot(w->signal.slot(), std::move(told)));
  detail::watch(w);
  auto [ended] = co_await w->done.async_receive(asio::as_tuple(asio::use_awaitable));
  detail::unwatch(w);
  if (ended) {
    // The awaiting task itself is being cancelled (an aborted job). Its
    // work may use what the task's frames hold: it is cancelled too, and the
    // task goes on unwinding only once the work has ended.
    co_await asio::this_coro::throw_if_cancelled(false);
    detail::stop(w);
    for (;;) {
      auto [again] = co_await w->done.async_receive(asio::as_tuple(asio::use_awaitable));
      if (!again) break;
      detail::stop(w);
    }
    co_await asio::post(w->strand, asio::use_awaitable);
    co_await asio::this_coro::throw_if_cancelled(true);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // One turn of the work's strand: the handler that told the end has
  // returned, so the signal may go.
  co_await asio::post(w->strand, asio::use_awaitable);
  // Work that finished gives its result, even when the flag was set meanwhile.
  if (out->value) co_return std::move(*out->value);
  if (out->error && !flag.load(std::memory_order_relaxed)) std::rethrow_exception(out->error);
  co_return std::unexpected(canceled());
}

}  // namespace tarvo_ingest::limits
