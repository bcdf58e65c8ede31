#include "engine/secrets/bounded_secrets.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/platform/keychain_items.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::secrets {

namespace {

constexpr const char* kTarget = "tarvo_engine::secrets";
constexpr std::chrono::milliseconds kPoll{50};

using Rep = std::chrono::nanoseconds::rep;

Rep saturating_mul(Rep a, Rep b) {
  Rep out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<Rep>::max();
  return out;
}

// Macos answers these when it could not show its prompt at all; the user
// was never asked, so the item is asked again later rather than failed.
bool no_prompt(const errs::Error& error) {
  auto status = keychain_status(error);
  return status == platform::kSecInteractionNotAllowed || status == platform::kSecInDarkWake;
}

using Write = std::function<std::expected<void, errs::Error>(SecretStore&)>;

// The writes of one item that took effect. No lock is held while the inner
// store works, so that a re-asked write is not queued behind a stuck one;
// instead a write that lands while another one was out, when the order of
// the two in the Keychain cannot be known, writes the newest one again.
struct WriteOrder {
  std::mutex mutex;
  bool any = false;
  std::uint64_t last = 0;      // the attempt of the newest write that took effect
  Write last_write;            // and that write, to be written again
  std::uint64_t landings = 0;  // how many writes took effect so far
};

// Runs write `attempt` of an item so that, once every write of the item has
// finished, the newest one that took effect is what the store holds.
std::expected<void, errs::Error> ordered_write(SecretStore& inner, WriteOrder& order, std::uint64_t attempt,
                                               const Write& op, std::string_view item) {
  std::uint64_t seen = 0;
  {
    std::lock_guard guard(order.mutex);
    // A newer write already took effect: this one, which its caller has
    // long given up on, has nothing to add.
    if (order.any && order.last > attempt) return {};
    seen = order.landings;
  }
  auto r = op(inner);
  if (!r) return r;
  Write again;
  {
    std::lock_guard guard(order.mutex);
    bool raced = order.landings != seen;
    if (!order.any || attempt > order.last) {
      order.any = true;
      order.last = attempt;
      order.last_write = op;
    }
    ++order.landings;
    if (!raced) return r;
    again = order.last_write;
  }
  // Another write landed while this one was out. Write the newest again
  // until one of those rewrites lands with no other write beside it.
  for (int round = 0; round < 8; ++round) {
    slog::warn(kTarget, "a Keychain write finished beside another one: writing the newest again",
               {slog::disp("item", item)});
    {
      std::lock_guard guard(order.mutex);
      seen = order.landings;
    }
    if (auto w = again(inner); !w && !is_missing(w.error())) {
      slog::warn(kTarget, "writing the newest again failed: " + w.error().chain(), {slog::disp("item", item)});
      return r;
    }
    std::lock_guard guard(order.mutex);
    bool raced = order.landings != seen;
    ++order.landings;
    if (!raced) return r;
    again = order.last_write;
  }
  return r;
}

template <typename T>
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<T, errs::Error>> answer;
};

}  // namespace

struct BoundedSecrets::Shared {
  std::shared_ptr<SecretStore> inner;
  MonotonicClock clock;
  std::atomic<std::uint64_t> sequence{0};
  std::mutex mutex;
  std::map<std::string, Pending, std::less<>> pending;
  std::mutex writes_mutex;
  std::map<std::string, std::shared_ptr<WriteOrder>, std::less<>> writes;

  std::shared_ptr<WriteOrder> write_order(std::string_view name) {
    std::lock_guard guard(writes_mutex);
    auto it = writes.find(name);
    if (it == writes.end()) it = writes.emplace(std::string(name), std::make_shared<WriteOrder>()).first;
    return it->second;
  }
};

bool due_again(const Pending& entry, std::chrono::steady_clock::time_point now, std::chrono::nanoseconds timeout,
               std::chrono::nanoseconds limit) {
  auto elapsed = std::max(now - entry.started, std::chrono::steady_clock::duration::zero());
  auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  if (entry.calls == 0) return elapsed_ns >= timeout;
  Rep five = saturating_mul(timeout.count(), 5);
  Rep backoff = saturating_mul(five, Rep{1} << std::min<std::uint32_t>(entry.calls - 1, 8));
  Rep ceiling = std::max(limit.count(), five);
  return elapsed_ns.count() >= std::min(backoff, ceiling);
}

BoundedSecrets::BoundedSecrets(std::shared_ptr<SecretStore> inner, std::chrono::nanoseconds timeout,
                               MonotonicClock clock, std::chrono::nanoseconds limit, MonotonicClock caller_clock)
    : shared_(std::make_shared<Shared>()), timeout_(timeout), limit_(limit), caller_clock_(std::move(caller_clock)) {
  shared_->inner = std::move(inner);
  shared_->clock = clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); });
}

BoundedSecrets::~BoundedSecrets() = default;

template <typename T>
std::expected<T, errs::Error> BoundedSecrets::bounded(std::string_view name, bool writes,
                                                      std::function<std::expected<T, errs::Error>(SecretStore&)> op) {
  auto caller_now = [this] { return caller_clock_ ? caller_clock_() : std::chrono::steady_clock::now(); };
  const auto deadline = caller_now() + timeout_;
  std::uint64_t attempt = 0;
  for (;;) {
    std::unique_lock lock(shared_->mutex);
    auto now = shared_->clock();
    auto it = shared_->pending.find(name);
    if (it == shared_->pending.end()) {
      attempt = shared_->sequence.fetch_add(1);
      shared_->pending.emplace(std::string(name), Pending{now, attempt, 1});
      break;
    }
    Pending& entry = it->second;
    if (due_again(entry, now, timeout_, limit_)) {
      attempt = shared_->sequence.fetch_add(1);
      entry.calls += 1;
      entry.attempt = attempt;
      entry.started = now;
      std::uint32_t calls = entry.calls;
      lock.unlock();
      if (calls == 1) {
        slog::info(kTarget, "asking the Keychain again after it could show no prompt", {slog::disp("item", name)});
      } else {
        slog::warn(kTarget, "the Keychain has not answered for a long time: asking again",
                   {slog::disp("item", name), slog::num("calls", calls)});
      }
      break;
    }
    if (entry.calls == 0) return std::unexpected(keychain_waiting());
    lock.unlock();
    if (caller_now() < deadline) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    slog::warn(kTarget, "the Keychain has not answered an earlier read of this item", {slog::disp("item", name)});
    return std::unexpected(keychain_waiting());
  }

  auto channel = std::make_shared<Channel<T>>();
  auto worker = [shared = shared_, item = std::string(name), attempt, writes, channel, op = std::move(op)]() {
    auto run = [&]() -> std::expected<T, errs::Error> {
      try {
        if constexpr (std::is_void_v<T>) {
          if (writes) return ordered_write(*shared->inner, *shared->write_order(item), attempt, op, item);
        }
        return op(*shared->inner);
      } catch (const std::exception& e) {
        return std::unexpected(errs::Error(e.what()).context("calling the Keychain"));
      }
    };
    std::expected<T, errs::Error> r = run();
    bool prompt_failed = !r && no_prompt(r.error());
    {
      std::lock_guard lock(shared->mutex);
      auto it = shared->pending.find(item);
      if (prompt_failed) {
        if (it == shared->pending.end()) {
          shared->pending.emplace(item, Pending{shared->clock(), attempt, 0});
        } else if (it->second.attempt == attempt) {
          it->second = Pending{shared->clock(), attempt, 0};
        }
      } else if (it != shared->pending.end()) {
        shared->pending.erase(it);
      }
    }
    if (prompt_failed) {
      slog::warn(kTarget, "macOS could show no Keychain prompt now: asking again later", {slog::disp("item", item)});
      r = std::unexpected(keychain_waiting());
    }
    std::lock_guard guard(channel->mutex);
    channel->answer.emplace(std::move(r));
    channel->cv.notify_all();
  };

  try {
    std::thread(std::move(worker)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(shared_->mutex);
    if (auto it = shared_->pending.find(name); it != shared_->pending.end() && it->second.attempt == attempt) {
      shared_->pending.erase(it);
    }
    return std::unexpected(errs::Error(e.what()).context("starting a thread for the Keychain call"));
  }

  std::unique_lock wait(channel->mutex);
  auto answered = [&] { return channel->answer.has_value(); };
  bool got = false;
  if (!caller_clock_) {
    got = channel->cv.wait_until(wait, deadline, answered);
  } else {
    got = answered();
    while (!got && caller_now() < deadline) got = channel->cv.wait_for(wait, kPoll, answered);
  }
  if (got) return std::move(*channel->answer);
  wait.unlock();
  slog::warn(kTarget, "the Keychain did not answer; macOS is probably asking for access", {slog::disp("item", name)});
  return std::unexpected(keychain_waiting());
}

std::expected<void, errs::Error> BoundedSecrets::save(std::string_view name, const CredentialSet& set) {
  return bounded<void>(name, true, [set = CredentialSet(set), item = std::string(name)](SecretStore& inner) {
    return inner.save(item, set);
  });
}

std::expected<CredentialSet, errs::Error> BoundedSecrets::load(std::string_view name) {
  return bounded<CredentialSet>(name, false,
                                [item = std::string(name)](SecretStore& inner) { return inner.load(item); });
}

std::expected<void, errs::Error> BoundedSecrets::remove(std::string_view name) {
  return bounded<void>(name, true, [item = std::string(name)](SecretStore& inner) { return inner.remove(item); });
}

bool BoundedSecrets::waiting(std::string_view name) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->pending.find(name);
  return it != shared_->pending.end() && !due_again(it->second, shared_->clock(), timeout_, limit_);
}

void BoundedSecrets::forget(std::string_view name) {
  bool removed = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (auto it = shared_->pending.find(name); it != shared_->pending.end()) {
      shared_->pending.erase(it);
      removed = true;
    }
  }
  if (removed) slog::info(kTarget, "asked to ask the Keychain again now", {slog::disp("item", name)});
}

}  // namespace tarvo_engine::secrets
