// ingest/http/clock.hpp: the time the connector HTTP layer reads and sleeps on.
//
//   auto clock = limits::system_clock();
//   std::int64_t t = clock->now_ms();          // Unix milliseconds, UTC
//   co_await clock->sleep(std::chrono::milliseconds(500));
//
// Rate windows, cooldowns and Retry-After waits are all measured on one
// Clock, so tests hand in a clock whose sleeps move its time forward at once.
// Threads: a Clock is shared by every task; both calls may come from any.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarvo_ingest::limits {

class Clock {
 public:
  virtual ~Clock();
  virtual std::int64_t now_ms() const = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The system's UTC clock and the runtime's timers.
std::shared_ptr<Clock> system_clock();

// The current Unix time in milliseconds (the sub-millisecond part dropped).
std::int64_t now_ms();

}  // namespace tarvo_ingest::limits
