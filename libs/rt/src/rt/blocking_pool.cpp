#include "rt/blocking_pool.hpp"

#include <exception>
#include <system_error>

#include "slog/slog.hpp"

namespace rt {

void drop(BlockingPool::Job& job) {
  if (!job.drop) return;
  try {
    job.drop();
  } catch (const std::exception& e) {
    slog::error("rt", "dropping blocking work failed", {slog::disp("error", e.what())});
  }
}

BlockingPool::BlockingPool(unsigned max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  auto left = close();
  for (auto& job : left) drop(job);
  join();
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    drop(job);
    return;
  }
  queue_.push_back(std::move(job));
  // A new thread only when the idle ones cannot take everything queued: a
  // woken thread is still counted idle until it runs.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      slog::error("rt", "could not start a blocking thread", {slog::disp("error", e.what())});
      if (threads_.empty()) {
        // Nobody could ever run it: tell the waiter now instead of hanging.
        Job lost = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        drop(lost);
        return;
      }
    }
  }
  lock.unlock();
  ready_.notify_one();
}

std::deque<BlockingPool::Job> BlockingPool::close() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(queue_);
  }
  ready_.notify_all();
  return left;
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool BlockingPool::owns_current_thread() const {
  std::lock_guard lock(mutex_);
  for (const auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) return true;
  }
  return false;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    --idle_;
    if (closed_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job.run();
    } catch (const std::exception& e) {
      slog::error("rt", "blocking work failed with an exception", {slog::disp("error", e.what())});
    } catch (...) {
      slog::error("rt", "blocking work failed with an exception");
    }
    // The job's captures go here, on the pool thread, not under the lock.
    job = {};
    lock.lock();
  }
}

}  // namespace rt
