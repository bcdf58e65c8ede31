// engine/state/google_ads_pulls.hpp: the engine's registry of Google Ads
// pulls, one entry per source, kept in memory only: after a restart every
// source is idle again.
//
//   if (pulls.begin("g")) spawn_the_pull();   // false: one is running already
//   pulls.set("g", {.kind = GoogleAdsPull::Kind::Succeeded, .fetched = true});
//   auto now = pulls.get("g");                // Idle when never pulled
//
// The mutex is held only to read or replace one entry.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvo_engine::api {

struct GoogleAdsPull {
  enum class Kind : std::uint8_t { Idle, Running, Succeeded, Failed };
  Kind kind = Kind::Idle;
  bool fetched = false;  // Succeeded: the copy waits for the user's choice
  std::string message;   // Failed: the sentence for the user
};

class GoogleAdsPulls {
 public:
  GoogleAdsPull get(std::string_view source_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(source_id);
    return it == entries_.end() ? GoogleAdsPull{} : it->second;
  }
  // Marks the source running; false when it already was.
  bool begin(std::string_view source_id) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[std::string(source_id)];
    if (entry.kind == GoogleAdsPull::Kind::Running) return false;
    entry = GoogleAdsPull{GoogleAdsPull::Kind::Running, false, {}};
    return true;
  }
  void set(std::string_view source_id, GoogleAdsPull state) {
    std::lock_guard lock(mutex_);
    entries_[std::string(source_id)] = std::move(state);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, GoogleAdsPull, std::less<>> entries_;
};

}  // namespace tarvo_engine::api
