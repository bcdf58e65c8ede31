// Each waiter has a channel of its own to be woken through, and a flag that
// says, under the semaphore's lock, whether it was granted its permit: the
// flag, not the wake-up, is the truth, so a cancelled waiter can tell whether
// it must hand a permit back.
#include "ingest/http/permits.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/asio.hpp"

namespace tarvo_ingest::limits {

namespace asio = boost::asio;

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
  Channel wake;
  bool granted = false;
  bool closed = false;
};

}  // namespace

struct Permits::State {
  explicit State(std::size_t n) : available(n) {}

  // Serves waiters from the front while permits last. Mutex held.
  void grant() {
    while (available > 0 && !waiters.empty()) {
      auto w = waiters.front();
      waiters.pop_front();
      --available;
      w->granted = true;
      rt::try_send(w->wake, boost::system::error_code{});
    }
  }

  mutable std::mutex mutex;
  std::size_t available;
  bool closed = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

Permits::Permits(std::size_t permits) : state_(std::make_shared<State>(permits)) {}
Permits::~Permits() { close(); }

bool Permits::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->waiters.empty() || state_->available == 0) return false;
  --state_->available;
  return true;
}

asio::awaitable<bool> Permits::acquire() {
  auto state = state_;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return false;
    if (state->waiters.empty() && state->available > 0) {
      --state->available;
      co_return true;
    }
    waiter = std::make_shared<Waiter>(ex);
    state->waiters.push_back(waiter);
  }
  auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(state->mutex);
  if (!ec && waiter->granted) co_return true;
  if (waiter->granted) {
    // Cancelled just as the permit came: pass it on.
    ++state->available;
    state->grant();
  } else {
    std::erase(state->waiters, waiter);
  }
  if (ec) throw boost::system::system_error(ec);
  co_return false;
}

void Permits::release() {
  std::lock_guard lock(state_->mutex);
  ++state_->available;
  state_->grant();
}

void Permits::close() {
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) rt::try_send(w->wake, boost::system::error_code{});
}

std::size_t Permits::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Permits::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace tarvo_ingest::limits
