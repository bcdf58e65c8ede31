// engine/secrets/bounded_secrets.hpp: a secret store that bounds every call of
// another store in time.
//
//   auto store = std::make_shared<BoundedSecrets>(keychain, std::chrono::seconds(120));
//   auto set = store->load("source:1");   // the answer, or KeychainWaiting after at most 120 s
//
// Each save, load or delete runs on a short-lived thread of its own and the
// caller waits for it only until the deadline. A call that did not answer
// stays pending for its item: later callers for the item poll every 50 ms
// until their own deadline instead of opening a second prompt, and the item
// is asked again only after a back-off of 5, 10, 20 deadlines and then
// every hour. A call that failed because macOS could show no prompt is asked
// again one deadline later.
//
// Writes of one item end in the order they were made: a save that timed out
// and completes later never overwrites a newer save or delete of the same
// item for good (the newer one is written again after it). No write waits
// for another, so a write asked again while an earlier one is stuck makes
// its own call.
//
// Threads: every operation may be called from any thread. The table lock is
// held only for lookups and changes, never while the inner store works.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/secrets/secret_store.hpp"

namespace tarvo_engine::secrets {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The call that owns an item's place in the pending table.
struct Pending {
  std::chrono::steady_clock::time_point started;
  std::uint64_t attempt = 0;
  // Calls started while the item stayed pending; 0 marks an item whose last
  // call could show no prompt.
  std::uint32_t calls = 0;
};

// Whether a pending entry is old enough to be asked again.
bool due_again(const Pending& entry, std::chrono::steady_clock::time_point now, std::chrono::nanoseconds timeout,
               std::chrono::nanoseconds limit);

class BoundedSecrets final : public SecretStore {
 public:
  static constexpr std::chrono::seconds kLimit{3600};

  // `clock` drives the pending table and `caller_clock` the callers'
  // deadlines (each the system's monotonic clock when empty). A caller with a
  // clock of its own looks at it every 50 ms while it waits.
  BoundedSecrets(std::shared_ptr<SecretStore> inner, std::chrono::nanoseconds timeout, MonotonicClock clock = {},
                 std::chrono::nanoseconds limit = kLimit, MonotonicClock caller_clock = {});
  ~BoundedSecrets() override;

  std::expected<void, errs::Error> save(std::string_view name, const CredentialSet& set) override;
  std::expected<CredentialSet, errs::Error> load(std::string_view name) override;
  std::expected<void, errs::Error> remove(std::string_view name) override;
  bool waiting(std::string_view name) override;
  void forget(std::string_view name) override;

  struct Shared;

 private:
  template <typename T>
  std::expected<T, errs::Error> bounded(std::string_view name, bool writes,
                                        std::function<std::expected<T, errs::Error>(SecretStore&)> op);

  std::shared_ptr<Shared> shared_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds limit_;
  MonotonicClock caller_clock_;
};

}  // namespace tarvo_engine::secrets
