// ingest/http/limiter.hpp: the engine's provider rate limiter.
//
//   auto limiter = std::make_shared<limits::Limiter>();          // 32 requests in flight
//   auto state = limiter->state(key, rules, store);
//   { std::lock_guard l(state->mutex); state->prune(t); if (!state->next_free(t)) state->record(t); }
//   auto wait = limiter->next_throttle_wait(key, rules, store, retry_after, named_wait);
//   limiter->throttled(key, rules, store, wait);
//
// One state per budget key, shared by every job whose budget renders to the
// same key: its request windows (buckets of a sixtieth of the window), the
// provider's cooldown, its count of throttles in a row and its concurrency
// permits. Windows of a minute or more, the cooldown and the throttle count
// are saved through a UsageStore so that a restarted engine keeps to them.
//
// Saving: the state's saved form is taken under its lock; the store is
// written afterwards, outside every lock, through the limiter's `Blocking`
// runner (the engine's blocking pool), newest form last for each key.
// Threads: every operation may come from any task; no lock is held across a
// wait. Lock order: the map, then one state; the store is never called back.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/http/clock.hpp"
#include "ingest/http/permits.hpp"
#include "ingest/limits/usage_records.hpp"

namespace tarvo_ingest::limits {

// Where the lasting part of each budget state is kept between runs. The
// engine implements it over the control database's `provider_usage`.
class UsageStore {
 public:
  virtual ~UsageStore();
  virtual std::optional<nlohmann::ordered_json> load(const std::string& key) = 0;
  virtual void save(const std::string& key, const nlohmann::ordered_json& value) = 0;
};

struct Rate {
  std::uint32_t requests = 0;
  std::int64_t window_ms = 0;
  friend bool operator==(const Rate&, const Rate&) = default;
};

struct Rules {
  std::vector<Rate> rates;
  std::optional<std::uint32_t> concurrent;
  // Whether a rate's window is a minute or longer: only those are saved.
  bool lasting() const;
  friend bool operator==(const Rules&, const Rules&) = default;
};

struct Bucket {
  std::int64_t start = 0;
  std::uint32_t count = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

// The width of a rate's buckets: a sixtieth of the window, at least 1 ms.
std::int64_t bucket_width(const Rate& rate);

struct State {
  Rules rules;
  std::vector<std::deque<Bucket>> windows;
  std::int64_t cooldown_until = 0;
  std::shared_ptr<Permits> concurrency;  // present when rules.concurrent is
  std::uint32_t consecutive_throttles = 0;

  void prune(std::int64_t now);
  // The earliest time a request fits every rate and the cooldown is over;
  // none when one may start now.
  std::optional<std::int64_t> next_free(std::int64_t now) const;
  // Counts one request now; the fewest requests left over all rates.
  std::optional<std::uint32_t> record(std::int64_t now);
  nlohmann::ordered_json to_json() const;
};

// A budget state with its lock.
struct SharedState {
  std::mutex mutex;
  State state;
  // The newest saved form not yet written, and whether a writer runs.
  std::optional<std::string> unsaved;
  bool writing = false;
};

// Seconds a Retry-After text asks for: a number (at most 3,600) or an HTTP
// date (from now, 0 to 3,600); anything else gives the back-off base for
// `consecutive` throttles in a row (5 s doubling, at most 300 s).
std::uint64_t throttle_wait(const std::optional<std::string>& retry_after, std::uint32_t consecutive,
                            std::int64_t now_ms);
// Seconds a Retry-After text asks for as the provider wrote it (at most a
// day); none for a text that is neither a number nor an HTTP date.
std::optional<std::uint64_t> retry_after_seconds(const std::optional<std::string>& retry_after, std::int64_t now_ms);

class Limiter {
 public:
  using Blocking = std::function<void(std::function<void()>)>;
  using Duration = std::chrono::nanoseconds;

  // 32 requests in flight engine-wide; saves run inline.
  Limiter();
  // At least one request in flight; `blocking` runs the store's writes (the
  // engine passes its blocking pool); `clock` gives the time.
  explicit Limiter(std::size_t in_flight, Blocking blocking = {}, std::shared_ptr<Clock> clock = system_clock());
  static std::shared_ptr<Limiter> with_in_flight(std::size_t n);

  std::shared_ptr<SharedState> state(const std::string& key, const Rules& rules,
                                     const std::shared_ptr<UsageStore>& store);
  std::shared_ptr<Permits> in_flight() const { return in_flight_; }
  std::size_t in_flight_limit() const { return in_flight_limit_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // Writes the state's saved form through the store, outside its lock.
  // Call with the state locked by `lock`; the lock is released.
  void save(const std::string& key, const std::shared_ptr<SharedState>& state, std::unique_lock<std::mutex>& lock,
            const std::shared_ptr<UsageStore>& store);

  Duration next_throttle_wait(const std::string& key, const Rules& rules, const std::shared_ptr<UsageStore>& store,
                              const std::optional<std::string>& retry_after, std::optional<Duration> named_wait);
  void throttled(const std::string& key, const Rules& rules, const std::shared_ptr<UsageStore>& store, Duration wait);
  void succeeded(const std::string& key, const Rules& rules, const std::shared_ptr<UsageStore>& store);
  // The same for the state a request was counted in (from `state`), without
  // looking it up again.
  void succeeded(const std::string& key, const std::shared_ptr<SharedState>& state,
                 const std::shared_ptr<UsageStore>& store);
  LimiterUsage usage(const std::string& key, const Rules& rules, const std::shared_ptr<UsageStore>& store);

 private:
  std::shared_ptr<Permits> in_flight_;
  std::size_t in_flight_limit_;
  Blocking blocking_;
  std::shared_ptr<Clock> clock_;
  std::mutex map_mutex_;
  std::unordered_map<std::string, std::shared_ptr<SharedState>> states_;
};

}  // namespace tarvo_ingest::limits
