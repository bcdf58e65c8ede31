// manual_clock.hpp: a run's clock that moves only when the test moves it; a
// sleep ends once the clock has passed its deadline.
//
//   auto clock = std::make_shared<test::ManualClock>();   // 2026-01-01T12:00:00Z
//   clock->advance(std::chrono::minutes(5));              // wakes the sleeps that were due by then
//   eventually([&] { return clock->sleepers() > 0; });    // something waits on it
//
// Threads: read, slept on and moved from any thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "ingest/http/clock.hpp"
#include "rt/asio.hpp"

namespace test {

class ManualClock final : public tarvo_ingest::limits::Clock {
 public:
  std::int64_t now_ms() const override { return now_.load(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    // Counted until the sleep ends, also when its coroutine is abandoned.
    struct Asleep {
      explicit Asleep(std::atomic<int>& n) : n_(n) { ++n_; }
      ~Asleep() { --n_; }
      Asleep(const Asleep&) = delete;
      Asleep& operator=(const Asleep&) = delete;
      std::atomic<int>& n_;
    } asleep(sleepers_);
    std::int64_t deadline = now_.load() + duration.count();
    while (now_.load() < deadline) co_await rt::sleep_for(std::chrono::milliseconds(1));
  }
  void advance(std::chrono::milliseconds by) { now_ += by.count(); }
  // How many sleeps are waiting for the clock now.
  int sleepers() const { return sleepers_.load(); }

 private:
  std::atomic<std::int64_t> now_{1'767'268'800'000};
  std::atomic<int> sleepers_{0};
};

}  // namespace test
