// Small stand-ins for the secret-store tests: Keychain items in memory, and
// an inner store that can be held back or made to answer a status.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/platform/keychain_items.hpp"
#include "engine/secrets/secret_store.hpp"

namespace tarvo_engine::secrets::test {

class MemoryItems final : public platform::KeychainItems {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;

  std::expected<std::string, platform::OsStatus> copy(std::string_view s, std::string_view a) override {
    auto it = items.find({std::string(s), std::string(a)});
    if (it == items.end()) return std::unexpected(platform::kSecItemNotFound);
    return it->second;
  }
  platform::OsStatus add(std::string_view s, std::string_view a, std::string_view d) override {
    if (fail_writes) return *fail_writes;
    auto [it, added] = items.emplace(std::pair{std::string(s), std::string(a)}, std::string(d));
    return added ? platform::kSecSuccess : platform::kSecDuplicateItem;
  }
  platform::OsStatus update(std::string_view s, std::string_view a, std::string_view d) override {
    auto it = items.find({std::string(s), std::string(a)});
    if (it == items.end()) return platform::kSecItemNotFound;
    it->second = d;
    return platform::kSecSuccess;
  }
  platform::OsStatus remove(std::string_view s, std::string_view a) override {
    return items.erase({std::string(s), std::string(a)}) ? platform::kSecSuccess : platform::kSecItemNotFound;
  }
  std::string describe() const override { return "memory"; }

  bool has(std::string_view s, std::string_view a) const { return items.contains({std::string(s), std::string(a)}); }
  std::optional<platform::OsStatus> fail_writes;
};

// A store of credential sets in memory that counts its calls and can hold
// every call back until released, or answer a Keychain status instead.
class ControlledStore final : public SecretStore {
 public:
  std::expected<void, errs::Error> save(std::string_view name, const CredentialSet& set) override {
    Call call(*this);
    if (call.status) return std::unexpected(status_error(*call.status));
    std::lock_guard g(mutex_);
    sets_[std::string(name)] = set;
    return {};
  }
  std::expected<CredentialSet, errs::Error> load(std::string_view name) override {
    Call call(*this);
    if (call.status) return std::unexpected(status_error(*call.status));
    std::lock_guard g(mutex_);
    auto it = sets_.find(std::string(name));
    if (it == sets_.end()) return std::unexpected(status_error(platform::kSecItemNotFound));
    return it->second;
  }
  std::expected<void, errs::Error> remove(std::string_view name) override {
    Call call(*this);
    if (call.status) return std::unexpected(status_error(*call.status));
    std::lock_guard g(mutex_);
    if (!sets_.erase(std::string(name))) return std::unexpected(status_error(platform::kSecItemNotFound));
    return {};
  }

  // Every call from now on waits in the store until release().
  void hold() {
    std::lock_guard g(mutex_);
    hold_all_ = true;
  }
  // Only the next call waits until release(); later ones go through.
  void hold_next() {
    std::lock_guard g(mutex_);
    hold_next_ = true;
  }
  void release() {
    std::lock_guard g(mutex_);
    hold_all_ = false;
    released_ = true;
    cv_.notify_all();
  }
  // Every call answers this status until cleared.
  void answer_status(std::optional<int> status) {
    std::lock_guard g(mutex_);
    status_ = status;
  }
  int calls() {
    std::lock_guard g(mutex_);
    return calls_;
  }
  // Waits (bounded) until n calls have come into the store.
  bool wait_calls(int n) {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  // Waits (bounded) until n calls have finished.
  bool wait_finished(int n) {
    std::unique_lock g(mutex_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return finished_ >= n; });
  }
  std::optional<CredentialSet> stored(const std::string& name) {
    std::lock_guard g(mutex_);
    auto it = sets_.find(name);
    if (it == sets_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& name, CredentialSet set) {
    std::lock_guard g(mutex_);
    sets_[name] = std::move(set);
  }

 private:
  struct Call {
    ControlledStore& s;
    std::optional<int> status;
    explicit Call(ControlledStore& store) : s(store) {
      std::unique_lock g(s.mutex_);
      ++s.calls_;
      s.cv_.notify_all();
      bool wait = s.hold_all_;
      if (s.hold_next_) {
        s.hold_next_ = false;
        s.released_ = false;
        wait = true;
      }
      if (wait) s.cv_.wait(g, [&] { return s.released_ && !s.hold_all_; });
      status = s.status_;
    }
    ~Call() {
      std::lock_guard g(s.mutex_);
      ++s.finished_;
      s.cv_.notify_all();
    }
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, CredentialSet> sets_;
  bool hold_all_ = false;
  bool hold_next_ = false;
  bool released_ = true;
  std::optional<int> status_;
  int calls_ = 0;
  int finished_ = 0;
};

}  // namespace tarvo_engine::secrets::test
