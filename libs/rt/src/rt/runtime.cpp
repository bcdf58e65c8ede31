#include "rt/runtime.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "rt/asio.hpp"
#include "rt/blocking_pool.hpp"
#include "slog/slog.hpp"

namespace rt {

namespace asio = boost::asio;

namespace {

constexpr unsigned kDefaultBlockingThreads = 64;

// An io_context whose pending handlers can be destroyed while the context
// object itself lives on, so that sockets and timers still held elsewhere can
// be destroyed safely after shutdown.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void destroy_pending() { asio::execution_context::shutdown(); }
};

// Runs an io_context until it is stopped, logging what escapes a handler.
void run_logged(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      slog::error("rt", "an async task failed with an exception", {slog::disp("error", e.what())});
    } catch (...) {
      slog::error("rt", "an async task failed with an exception");
    }
  }
}

}  // namespace

// A one-thread context: the concurrency hint spares it the hand-offs between
// threads that the shared context makes for every completion.
struct LaneContext {
  Context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::size_t held = 0;  // Lane values alive; under the lanes mutex
};

struct Runtime::Impl {
  explicit Impl(unsigned blocking_threads, unsigned max_lanes) : pool(blocking_threads), lane_limit(max_lanes) {}

  Context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> workers;
  std::vector<std::thread::id> worker_ids;  // fixed once create() returns
  BlockingPool pool;
  std::shared_ptr<detail::Gate> gate = std::make_shared<detail::Gate>();
  std::atomic<bool> down{false};
  std::mutex shutdown_mutex;
  bool shut = false;
  // Started on first use, at most lane_limit; never removed before shutdown.
  const unsigned lane_limit;
  mutable std::mutex lanes_mutex;
  std::vector<std::unique_ptr<LaneContext>> lanes;
  // Read apart from the threads, which stop_lanes joins outside the lock.
  std::vector<std::thread::id> lane_ids;
  bool lanes_closed = false;

  bool is_own_thread() const {
    for (const auto& id : worker_ids) {
      if (id == std::this_thread::get_id()) return true;
    }
    {
      std::lock_guard lock(lanes_mutex);
      for (const auto& id : lane_ids) {
        if (id == std::this_thread::get_id()) return true;
      }
    }
    return pool.owns_current_thread();
  }

  // The least held lane, a new one while fewer than the limit run and all
  // are held; none once shut down or when no thread can be started.
  LaneContext* take_lane() {
    std::lock_guard lock(lanes_mutex);
    if (lanes_closed) return nullptr;
    LaneContext* least = nullptr;
    for (auto& lane : lanes) {
      if (!least || lane->held < least->held) least = lane.get();
    }
    if ((!least || least->held > 0) && lanes.size() < lane_limit) {
      try {
        auto lane = std::make_unique<LaneContext>();
        // Room first: once its thread runs, keeping the lane must not throw.
        lanes.reserve(lanes.size() + 1);
        lane_ids.reserve(lane_ids.size() + 1);
        lane->thread = std::thread([io = &lane->io] { run_logged(*io); });
        lane_ids.push_back(lane->thread.get_id());
        least = lanes.emplace_back(std::move(lane)).get();
      } catch (const std::exception& e) {
        // The lanes already running do.
        slog::warn("rt", "could not start a lane thread", {slog::disp("error", e.what())});
      }
    }
    if (least) ++least->held;
    return least;
  }

  void give_back(LaneContext* lane) {
    std::lock_guard lock(lanes_mutex);
    --lane->held;
  }

  // Stops the lanes and joins their threads; no lane starts afterwards.
  void stop_lanes() {
    std::vector<LaneContext*> stopping;
    {
      std::lock_guard lock(lanes_mutex);
      lanes_closed = true;
      for (auto& lane : lanes) stopping.push_back(lane.get());
    }
    for (auto* lane : stopping) {
      lane->work.reset();
      lane->io.stop();
      lane->thread.join();
    }
  }
};

const char* Cancelled::what() const noexcept { return "the runtime shut down before the work could run"; }

std::expected<std::unique_ptr<Runtime>, errs::Error> Runtime::create(Options options) {
  unsigned workers = options.workers;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  unsigned blocking = options.blocking_threads == 0 ? kDefaultBlockingThreads : options.blocking_threads;
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(std::make_unique<Impl>(blocking, workers)));
  } catch (const std::exception& e) {
    return std::unexpected(errs::Error(e.what()).context("creating the I/O driver"));
  }
  Impl& impl = *runtime->impl_;
  for (unsigned i = 0; i < workers; ++i) {
    try {
      impl.workers.emplace_back([&impl] { run_logged(impl.io); });
      impl.worker_ids.push_back(impl.workers.back().get_id());
    } catch (const std::system_error& e) {
      // The destructor stops and joins the workers already started.
      return std::unexpected(errs::Error(e.what()).context("starting an async worker thread"));
    }
  }
  return runtime;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { shutdown(); }

Runtime::Impl& Runtime::impl() { return *impl_; }

void Runtime::spawn(std::function<void()> fn) {
  if (impl_->down.load()) return;
  asio::post(impl_->io, std::move(fn));
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  impl_->pool.submit({[fn = std::move(fn)] { fn(); }, {}});
}

bool Runtime::stopping() const { return impl_->down.load(); }

void Runtime::shutdown() {
  Impl& impl = *impl_;
  if (impl.is_own_thread()) {
    throw std::logic_error("rt::Runtime::shutdown must not run on one of the runtime's own threads");
  }
  std::lock_guard lock(impl.shutdown_mutex);
  if (impl.shut) return;
  impl.down.store(true);
  // Nothing queued starts from here on; what is running goes on.
  auto dropped = impl.pool.close();
  impl.work.reset();
  impl.io.stop();
  for (auto& t : impl.workers) t.join();
  impl.workers.clear();
  impl.stop_lanes();
  // Told only now, with the workers gone, so that a dropped wait cannot
  // resume a coroutine halfway through shutdown.
  for (auto& job : dropped) drop(job);
  dropped.clear();
  impl.pool.join();
  impl.gate->close();
  // Destroys every pending handler, and with it the suspended coroutines.
  impl.io.destroy_pending();
  for (auto& lane : impl.lanes) lane->io.destroy_pending();
  impl.shut = true;
}

asio::io_context& context(Runtime& runtime) { return runtime.impl().io; }

asio::any_io_executor executor(Runtime& runtime) { return runtime.impl().io.get_executor(); }

bool stopped(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr && io->context().stopped();
}

Lane::Lane(Runtime& runtime) : runtime_(&runtime), lane_(runtime.impl().take_lane()) {}

Lane::~Lane() {
  if (lane_) runtime_->impl().give_back(lane_);
}

Lane::Lane(Lane&& other) noexcept
    : runtime_(std::exchange(other.runtime_, nullptr)), lane_(std::exchange(other.lane_, nullptr)) {}

asio::any_io_executor Lane::executor() const {
  if (lane_) return lane_->io.get_executor();
  return rt::executor(*runtime_);
}

bool Lane::is_lane(Runtime& runtime, const asio::execution_context& context) {
  Runtime::Impl& impl = runtime.impl();
  std::lock_guard lock(impl.lanes_mutex);
  for (const auto& lane : impl.lanes) {
    if (&lane->io == &context) return true;
  }
  return false;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void co_spawn_detached(Runtime& runtime, asio::awaitable<void> task) {
  asio::co_spawn(executor(runtime), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      slog::error("rt", "an async task failed with an exception", {slog::disp("error", e.what())});
    } catch (...) {
      slog::error("rt", "an async task failed with an exception");
    }
  });
}

namespace detail {

void submit_blocking(Runtime& runtime, Action run, Action drop) {
  runtime.impl().pool.submit({std::move(run), std::move(drop)});
}

bool Gate::enter(const std::function<void()>& fn) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  fn();
  return true;
}

void Gate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

std::shared_ptr<Gate> gate(Runtime& runtime) { return runtime.impl().gate; }

}  // namespace detail

}  // namespace rt
