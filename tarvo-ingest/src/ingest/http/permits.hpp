// ingest/http/permits.hpp: an async counting semaphore whose waits can be
// abandoned safely.
//
//   limits::Permits gate(4);
//   if (!gate.try_acquire() && !co_await gate.acquire()) co_return closed_error;
//   limits::Permit held(gate);   // given back when `held` goes
//
// Waiters are served first come, first served. A waiter whose coroutine is
// cancelled leaves the queue without taking a permit; one that was granted a
// permit just as it was cancelled hands the permit on, so none is ever lost.
// Threads: every operation may come from any thread.
#pragma once
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarvo_ingest::limits {

class Permits {
 public:
  explicit Permits(std::size_t permits);
  ~Permits();
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  bool try_acquire();
  // True once a permit is taken; false when the semaphore is (or becomes)
  // closed.
  boost::asio::awaitable<bool> acquire();
  void release();
  void close();
  std::size_t available() const;
  // Waiters in the queue now.
  std::size_t waiters() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One permit held; released when it goes out of scope.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Permits> from) : from_(std::move(from)) {}
  Permit(Permit&& o) noexcept : from_(std::move(o.from_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      reset();
      from_ = std::move(o.from_);
    }
    return *this;
  }
  ~Permit() { reset(); }
  void reset() {
    if (from_) from_->release();
    from_.reset();
  }

 private:
  std::shared_ptr<Permits> from_;
};

}  // namespace tarvo_ingest::limits
