#include "ingest/http/cancellable.hpp"

#include <list>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvo_ingest::limits {

error::IngestError canceled() { return error::IngestError{error::ErrorKind::Canceled, "Canceled."}; }

namespace detail {

namespace {

namespace asio = boost::asio;

struct WatchList {
  std::mutex mutex;
  std::list<std::shared_ptr<Watched>> waits;
  bool ticking = false;
};

// Never destroyed: the watcher may still tick while the process exits.
WatchList& list() {
  static auto* l = new WatchList;
  return *l;
}

void cancel(const std::shared_ptr<Watched>& w) {
  // On the strand, and only while the work runs: a finished work's signal
  // leads nowhere.
  asio::post(w->strand, [w] {
    if (!w->finished) w->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> tick() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
    auto& l = list();
    std::lock_guard lock(l.mutex);
    for (auto& w : l.waits) {
      if (!w->cancelled && w->flag->load(std::memory_order_relaxed)) {
        w->cancelled = true;
        cancel(w);
      }
    }
  }
}

}  // namespace

void watch(const std::shared_ptr<Watched>& w) {
  auto& l = list();
  std::lock_guard lock(l.mutex);
  if (!l.ticking) {
    l.ticking = true;
    asio::co_spawn(w->done.get_executor(), tick(), asio::detached);
  }
  l.waits.push_back(w);
  if (w->flag->load(std::memory_order_relaxed)) {
    // Queued behind the work's first step on its strand.
    w->cancelled = true;
    cancel(w);
  }
}

void stop(const std::shared_ptr<Watched>& w) { cancel(w); }

void unwatch(const std::shared_ptr<Watched>& w) {
  auto& l = list();
  std::lock_guard lock(l.mutex);
  l.waits.remove(w);
}

}  // namespace detail

}  // namespace tarvo_ingest::limits
