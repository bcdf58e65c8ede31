#include "ingest/http/cancellable.hpp"

namespace tarvo_ingest::limits {

error::IngestError canceled() { return error::IngestError{error::ErrorKind::Canceled, "Canceled."}; }

namespace detail {

boost::asio::awaitable<void> watch(const std::atomic<bool>& flag) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!flag.load(std::memory_order_relaxed)) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace detail

}  // namespace tarvo_ingest::limits
