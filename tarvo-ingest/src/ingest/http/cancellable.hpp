// ingest/http/cancellable.hpp: a job's long waits end when the job is cancelled.
//
//   auto answer = co_await limits::cancellable(*job.cancel, send(request));
//   if (!answer) return answer.error();   // "Canceled." (kind canceled)
//
// The work runs beside a watcher that reads the cancel flag every 100 ms.
// When the flag is seen set, the work is cancelled (its pending operation is
// abandoned and its coroutine unwound) and the wait ends with "Canceled.".
// Once the work has finished, its result is what the wait gives, even when
// the flag was set meanwhile. Brings Asio in: include it only in the .cpp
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
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::limits {

// "Canceled." of kind canceled.
error::IngestError canceled();

namespace detail {

boost::asio::awaitable<void> watch(const std::atomic<bool>& flag);

// The two racers and what they left. The signals are only emitted on the
// strand the racers run on.
template <class T>
struct Race {
  explicit Race(boost::asio::any_io_executor ex) : done(std::move(ex), 2) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)> done;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::cancellation_signal work_signal;
  boost::asio::cancellation_signal watch_signal;
};

template <class T>
boost::asio::awaitable<void> run_work(std::shared_ptr<Race<T>> race, boost::asio::awaitable<T> work) {
  try {
    race->result.emplace(co_await std::move(work));
  } catch (...) {
    race->error = std::current_exception();
  }
  race->done.try_send(boost::system::error_code{}, 0);
}

template <class T>
boost::asio::awaitable<void> run_watch(std::shared_ptr<Race<T>> race, const std::atomic<bool>* flag) {
  try {
    co_await watch(*flag);
  } catch (...) {}
  race->done.try_send(boost::system::error_code{}, 1);
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::expected<T, error::IngestError>> cancellable(const std::atomic<bool>& flag,
                                                                         boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // One strand for both, the work started first, so that work that finishes
  // without suspending is done before the watcher first looks at the flag.
  auto strand = asio::make_strand(ex);
  auto race = std::make_shared<detail::Race<T>>(ex);
  asio::co_spawn(strand, detail::run_work<T>(race, std::move(work)),
                 asio::bind_cancellation_slot(race->work_signal.slot(), asio::detached));
  asio::co_spawn(strand, detail::run_watch<T>(race, &flag),
                 asio::bind_cancellation_slot(race->watch_signal.slot(), asio::detached));
  auto [e1, first] = co_await race->done.async_receive(asio::as_tuple(asio::use_awaitable));
  asio::post(strand, [race, first = first] {
    (first == 0 ? race->watch_signal : race->work_signal).emit(asio::cancellation_type::terminal);
  });
  // The loser has unwound before the wait ends, so nothing of it outlives
  // what it borrowed.
  co_await race->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (race->result) co_return std::move(*race->result);
  if (first == 0 && race->error) std::rethrow_exception(race->error);
  co_return std::unexpected(canceled());
}

}  // namespace tarvo_ingest::limits
