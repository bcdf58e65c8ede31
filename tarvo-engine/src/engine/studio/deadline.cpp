#include "engine/studio/deadline.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "duck/duck.hpp"

namespace tarvo_engine::studio {

namespace {

// DuckDB drops an interrupt that arrives while no statement runs, so once the
// limit has passed the watchdog repeats it: a statement that starts after the
// limit is stopped within this interval instead of running unbounded.
constexpr std::chrono::milliseconds kRepeat{10};

}  // namespace

struct Deadline::State {
  duck::Interrupter interrupter;
  std::mutex mutex;
  // Of any kind, so that the caller's stop wakes the first wait as well.
  std::condition_variable_any wake;
  bool stop = false;
  bool expired = false;
  std::thread watchdog;

  void run(std::chrono::milliseconds limit, std::stop_token caller) {
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, caller, limit, [&] { return stop; })) return;
    expired = !caller.stop_requested();
    do {
      interrupter.interrupt();
    } while (!wake.wait_for(lock, kRepeat, [&] { return stop; }));
  }
};

Deadline::Deadline(std::unique_ptr<State> state) : state_(std::move(state)) {}
Deadline::Deadline(Deadline&&) noexcept = default;
Deadline& Deadline::operator=(Deadline&& other) noexcept {
  if (this != &other) {
    Deadline old(std::move(*this));  // stops this deadline's watchdog first
    state_ = std::move(other.state_);
  }
  return *this;
}

Deadline::~Deadline() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (state_->watchdog.joinable()) state_->watchdog.join();
}

bool Deadline::expired() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->expired;
}

Deadline Deadline::start(duck::Connection& connection, std::chrono::milliseconds limit, std::stop_token stop) {
  auto state = std::make_unique<State>();
  state->interrupter = connection.interrupter();
  State* s = state.get();
  state->watchdog = std::thread([s, limit, stop = std::move(stop)] { s->run(limit, stop); });
  return Deadline(std::move(state));
}

}  // namespace tarvo_engine::studio
