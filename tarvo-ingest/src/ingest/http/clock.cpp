#include "ingest/http/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvo_ingest::limits {

Clock::~Clock() = default;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return limits::now_ms(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tarvo_ingest::limits
