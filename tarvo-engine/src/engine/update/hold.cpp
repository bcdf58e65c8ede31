#include "engine/update/hold.hpp"

#include "slog/slog.hpp"

namespace tarvo_engine::update {

namespace {
constexpr const char* kTarget = "tarvo_engine::update";
}

void Hold::start(Time now) {
  std::lock_guard lock(mutex_);
  if (active_) {
    active_->touched = now;
    return;
  }
  active_ = Active{now, now};
  slog::info(kTarget, "holding new scheduled work for an app update");
}

void Hold::touch(Time now) {
  std::lock_guard lock(mutex_);
  if (active_) active_->touched = now;
}

void Hold::end() {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  active_.reset();
  slog::info(kTarget, "no longer holding work for an app update");
}

std::optional<Hold::Time> Hold::since_at(Time now) {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  // A clock that went back keeps the hold: only 600 s or more lapses it.
  if (now - active_->touched < kLapse) return active_->since;
  active_.reset();
  slog::warn(kTarget, "the app stopped asking about the update; scheduled work starts again");
  return std::nullopt;
}

bool Hold::holding() { return since_at(std::chrono::system_clock::now()).has_value(); }

}  // namespace tarvo_engine::update
