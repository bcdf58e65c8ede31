// rt/run_on.hpp: awaits a coroutine that runs on another executor, with the
// awaiting coroutine's cancellation passed on to it.
//
//   rt::Lane lane(runtime);
//   auto run = rt::run_on(lane.executor(), work());
//   RunOutcome outcome = co_await std::move(run);
//
// Asio's own co_spawn(ex, work, use_awaitable) passes a cancellation on by
// dispatching to `ex` a pointer into the awaiting coroutine's cancellation
// slot. When the work ends before that dispatch runs, the awaiting coroutine
// has cleared its slot by then, and the pointer dangles (a crash when a job is
// aborted just as its run ends). Here what crosses to `ex` is a shared hold,
// and a cancellation that arrives once the work has ended is dropped. The
// result, or the exception the work threw, comes back on the awaiting
// coroutine's executor. Brings Asio's co_spawn in: include it only in the
// .cpp files that write coroutines.
#pragma once
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rt {

namespace detail {

// What the awaiting side and the work share: the signal bound to the work,
// emitted on the work's executor only, and whether the work has ended.
struct Hop {
  boost::asio::cancellation_signal signal;
  std::atomic<bool> ended{false};
};

template <class T>
struct HopSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct HopSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto hop = std::make_shared<detail::Hop>();
  auto start = [hop, ex, work = std::move(work)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([hop, ex](asio::cancellation_type type) {
        asio::post(ex, [hop, type] {
          if (!hop->ended.load(std::memory_order_acquire)) hop->signal.emit(type);
        });
      });
    }
    // The awaiting coroutine's executor stays busy until its result is back.
    auto back = asio::make_work_guard(asio::get_associated_executor(handler));
    // Runs on `ex`: the work is marked ended there, before anything else can
    // reach its signal, then the result goes back.
    auto done = [hop, back = std::move(back), handler = std::move(handler)](std::exception_ptr error,
                                                                            auto... value) mutable {
      hop->ended.store(true, std::memory_order_release);
      auto to = back.get_executor();
      asio::dispatch(to, [handler = std::move(handler), error, ... value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value)...);
      });
      back.reset();
    };
    asio::co_spawn(ex, std::move(work), asio::bind_cancellation_slot(hop->signal.slot(), std::move(done)));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::HopSignature<T>::type>(
      std::move(start), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace rt
