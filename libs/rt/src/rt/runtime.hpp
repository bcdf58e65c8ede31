// rt/runtime.hpp: the process's async runtime: worker threads that run
// coroutines, I/O and timers, and a pool of threads for blocking work.
//
//   auto runtime = rt::Runtime::create({}).value();
//   runtime->spawn([] { /* on an async worker */ });
//   runtime->spawn_blocking([] { /* SQLite, files, the secret store */ });
//   runtime->shutdown();  // the destructor does it too
//
// Coroutines reach the runtime through rt/asio.hpp (context, executor, Lane,
// blocking, sleep_for, Semaphore); this header stays free of Asio. Besides the
// shared workers, the runtime starts on demand up to one lane per worker: a
// context with one thread of its own (rt::Lane).
//
// Threads: spawn and spawn_blocking may be called from any thread, also after
// shutdown (the work is then dropped without running). shutdown() and the
// destructor join the runtime's threads, so they must not run on one of them;
// doing so is a programming error and throws std::logic_error.
//
// Shutdown: async tasks are cancelled at their next suspension point (a task
// that is running finishes its current step, then its coroutine frame is
// destroyed); blocking work that is running is allowed to finish; blocking
// work still queued is dropped without running. Asio objects made on the
// runtime (sockets, timers, signal sets, listeners) must be destroyed before
// the Runtime object itself.
#pragma once
#include <expected>
#include <functional>
#include <memory>

#include "errs/error.hpp"

namespace rt {

struct Options {
  unsigned workers = 0;           // async worker threads (and most lanes); 0: one per processor core
  unsigned blocking_threads = 0;  // most threads of the blocking pool, started on demand; 0: 64
};

class Runtime {
 public:
  using Options = ::rt::Options;

  // Starts the worker threads. Fails when a thread cannot be started.
  static std::expected<std::unique_ptr<Runtime>, errs::Error> create(Options options = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn on an async worker. It must not block; an exception escaping it is
  // logged and the worker goes on.
  void spawn(std::function<void()> fn);
  // Runs fn on the blocking pool, in submission order as threads come free.
  void spawn_blocking(std::function<void()> fn);
  // See the header comment. Idempotent; concurrent callers all return once
  // the runtime is down.
  void shutdown();
  // Whether shutdown has begun: work on the blocking pool that loops over
  // many steps ends at the next one, since shutdown waits for it.
  bool stopping() const;

  // The implementation, for the Asio-facing functions of rt/asio.hpp.
  struct Impl;
  Impl& impl();

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rt
