#include "test_clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

namespace test_support {

std::int64_t TestClock::now_ms() const {
  std::lock_guard l(mutex_);
  return now_;
}

boost::asio::awaitable<void> TestClock::sleep(std::chrono::milliseconds duration) {
  {
    std::lock_guard l(mutex_);
    if (!frozen_) now_ += duration.count();
    slept_.push_back(duration);
  }
  // Yield once, so a sleeping loop still lets other tasks run.
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

void TestClock::advance(std::chrono::milliseconds by) {
  std::lock_guard l(mutex_);
  now_ += by.count();
}

void TestClock::set(std::int64_t ms) {
  std::lock_guard l(mutex_);
  now_ = ms;
}

void TestClock::freeze(bool frozen) {
  std::lock_guard l(mutex_);
  frozen_ = frozen;
}

std::vector<std::chrono::milliseconds> TestClock::slept() const {
  std::lock_guard l(mutex_);
  return slept_;
}

rt::Runtime& runtime() {
  // OpenSSL is set up before the runtime, so that its clean-up at exit comes
  // after the runtime's threads are joined and frees what each of them kept.
  static const bool ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  static auto rt = rt::Runtime::create({.workers = 4, .blocking_threads = 8}).value();
  (void)ssl_ready;
  return *rt;
}

}  // namespace test_support
