// engine/update/hold.hpp: the update hold of the desktop app.
//
// While the app prepares an update it asks the engine to start no new
// scheduled work. The hold lapses by itself 600 seconds after the app last
// asked. It lives in memory only: a restarted engine does not hold.
//
// Threads: every operation takes the hold's own lock for its few steps.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>

namespace tarvo_engine::update {

class Hold {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kLapse{600};

  // Starts the hold, or refreshes an active one (its start stays).
  void start(Time now);
  // Refreshes an active hold; does not start one.
  void touch(Time now);
  void end();
  // When the hold began, or nothing; a hold untouched for 600 s or more
  // lapses here.
  std::optional<Time> since_at(Time now);
  bool holding();

 private:
  std::mutex mutex_;
  struct Active {
    Time since;
    Time touched;
  };
  std::optional<Active> active_;
};

}  // namespace tarvo_engine::update
