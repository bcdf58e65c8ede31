#include "rt/signals.hpp"

#include <csignal>
#include <cstring>
#include <mutex>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "rt/asio.hpp"

namespace rt {

namespace asio = boost::asio;

struct SignalWait::State {
  explicit State(asio::io_context& io) : set(io) {}
  asio::signal_set set;
  std::mutex mutex;
  std::function<void(int)> callback;
  bool waiting = false;
};

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  if (abbrev == nullptr) return fmt::format("signal {}", signal);
  return fmt::format("SIG{}", abbrev);
}

std::expected<SignalWait, errs::Error> SignalWait::install(Runtime& runtime, std::vector<int> signals) {
  auto state = std::make_shared<State>(context(runtime));
  for (int signal : signals) {
    boost::system::error_code ec;
    state->set.add(signal, ec);
    if (ec) {
      return std::unexpected(
          errs::Error(ec.message()).context(fmt::format("installing the {} handler", signal_name(signal))));
    }
  }
  return SignalWait(std::move(state));
}

SignalWait::SignalWait(std::shared_ptr<State> state) : state_(std::move(state)) {}
SignalWait::SignalWait(SignalWait&&) noexcept = default;
SignalWait& SignalWait::operator=(SignalWait&&) noexcept = default;

SignalWait::~SignalWait() {
  // The wait's handler holds the state only weakly, so the set goes with this
  // object and its destructor cancels the wait.
}

void SignalWait::on_first(std::function<void(int)> callback) {
  std::lock_guard lock(state_->mutex);
  state_->callback = std::move(callback);
  if (state_->waiting) return;
  state_->waiting = true;
  std::weak_ptr<State> weak = state_;
  state_->set.async_wait([weak](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    auto state = weak.lock();
    if (!state) return;
    std::function<void(int)> callback;
    {
      std::lock_guard lock(state->mutex);
      callback = std::move(state->callback);
    }
    // No new wait: later signals stay queued in the set, which keeps them
    // from ending the process.
    if (callback) callback(signal);
  });
}

}  // namespace rt
