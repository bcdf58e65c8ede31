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
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

template <class T>
boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::expected<T, error::IngestError>> cancellable(const std::atomic<bool>& flag,
                                                                         boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // One strand for both, so that work that finishes without suspending is
  // done before the watcher first looks at the flag.
  auto strand = asio::make_strand(ex);
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(strand, detail::wrap(std::move(work)), asio::deferred),
                                              asio::co_spawn(strand, detail::watch(flag), asio::deferred));
  auto waited = group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto [order, work_error, result, watch_error] = co_await std::move(waited)(asio::use_awaitable);
  if (!work_error && result) co_return std::move(*result);
  if (work_error && order[0] == 0) std::rethrow_exception(work_error);
  co_return std::unexpected(canceled());
}

}  // namespace tarvo_ingest::limits
