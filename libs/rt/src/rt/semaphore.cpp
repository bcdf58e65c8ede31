// The semaphore keeps its waiters in arrival order. Each waiter is woken
// through a channel of its own: the channel is an Asio object, so a waiter
// suspended at shutdown is destroyed with the runtime's pending work. The
// queue holds waiters weakly; the waiting coroutine owns its waiter, so the
// semaphore owns no Asio object and may outlive the runtime. A waiter whose
// coroutine is destroyed at shutdown without resuming takes nothing and
// leaves the queue lazily.
#include <deque>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "rt/asio.hpp"

namespace rt {

namespace asio = boost::asio;

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

struct Waiter {
  Waiter(asio::any_io_executor ex, std::size_t n) : wake(std::move(ex), 1), wanted(n) {}
  Channel wake;
  std::size_t wanted;
  // Set, under the semaphore's lock, when the permits were counted out to
  // this waiter: a wait cancelled after that still holds them.
  bool granted = false;
};

}  // namespace

struct Semaphore::State {
  State(asio::any_io_executor ex, std::size_t permits) : executor(std::move(ex)), available(permits) {}

  // Serves waiters from the front while the front one can be satisfied.
  // Called with the mutex held.
  void grant() {
    while (!waiters.empty()) {
      auto w = waiters.front().lock();
      if (!w) {
        // Its coroutine is gone (runtime shutdown): it takes nothing.
        waiters.pop_front();
        continue;
      }
      if (w->wanted > available) return;
      available -= w->wanted;
      w->granted = true;
      waiters.pop_front();
      rt::try_send(w->wake, boost::system::error_code{}, true);
    }
  }

  asio::any_io_executor executor;
  mutable std::mutex mutex;
  std::size_t available;
  bool closed = false;
  std::deque<std::weak_ptr<Waiter>> waiters;
};

namespace {

// A wait that ended without taking its permits (cancelled): permits counted
// out to it meanwhile go back, and a waiter still queued leaves, so that
// neither lost permits nor a departed waiter hold back the ones behind it.
void leave(Semaphore::State& state, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(state.mutex);
  if (waiter->granted) {
    state.available += waiter->wanted;
  } else {
    std::erase_if(state.waiters, [&](const std::weak_ptr<Waiter>& w) {
      auto held = w.lock();
      return !held || held == waiter;
    });
  }
  if (!state.closed) state.grant();
}

asio::awaitable<bool> acquire_from(std::shared_ptr<Semaphore::State> state, std::size_t n) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return false;
    if (state->waiters.empty() && state->available >= n) {
      state->available -= n;
      co_return true;
    }
    waiter = std::make_shared<Waiter>(state->executor, n);
    state->waiters.push_back(waiter);
  }
  std::tuple<boost::system::error_code, bool> woken;
  try {
    woken = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  } catch (...) {
    // Cancelled before the wait began.
    leave(*state, waiter);
    throw;
  }
  auto [ec, granted] = woken;
  if (!ec) co_return granted;
  leave(*state, waiter);
  co_return false;
}

}  // namespace

Semaphore::Semaphore(asio::any_io_executor executor, std::size_t permits)
    : state_(std::make_shared<State>(std::move(executor), permits)) {}

Semaphore::~Semaphore() { close(); }

asio::awaitable<bool> Semaphore::acquire(std::size_t n) { return acquire_from(state_, n); }

bool Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->waiters.empty() || state_->available < n) return false;
  state_->available -= n;
  return true;
}

void Semaphore::release(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  state_->available += n;
  state_->grant();
}

void Semaphore::close() {
  std::deque<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    waiters.swap(state_->waiters);
  }
  for (auto& weak : waiters) {
    if (auto w = weak.lock()) rt::try_send(w->wake, boost::system::error_code{}, false);
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace rt
