// rt/blocking_pool.hpp: the threads that run blocking work for the runtime.
//
// Threads are started on demand, up to a maximum, and then kept until the
// pool is closed. Jobs run in submission order as threads come free. Every
// job carries two actions: `run`, and `drop`, which is called instead when the
// job will never run (the pool was closed before a thread took it), so that
// whoever waits for the job learns it was dropped. Exactly one of the two is
// called.
//
// Threads: submit may be called from any thread, including the pool's own.
// close and join are called once, by the runtime's shutdown.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rt {

class BlockingPool {
 public:
  using Action = std::move_only_function<void()>;
  struct Job {
    Action run;
    Action drop;  // may be empty
  };

  explicit BlockingPool(unsigned max_threads);
  ~BlockingPool();  // closes, drops what is queued and joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; once the pool is closed, drops it at once.
  void submit(Job job);
  // Stops taking jobs and hands back those that were still queued; running
  // jobs go on. The caller drops the returned jobs.
  std::deque<Job> close();
  // Waits for every thread to end (after close).
  void join();
  // Whether the calling thread is one of the pool's.
  bool owns_current_thread() const;
  std::size_t thread_count() const;

 private:
  void work();

  const unsigned max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

// Calls the job's drop action, if any.
void drop(BlockingPool::Job& job);

}  // namespace rt
