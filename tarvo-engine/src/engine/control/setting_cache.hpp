// engine/control/setting_cache.hpp: an on/off setting read often and changed rarely.
//
//   CachedSwitch ads("ads_manager_enabled");
//   bool on = ads.read(db);   // true only for the stored text "on"
//
// The value is read from the control database once and kept together with
// the database's change counter as it stood before that read; it is read
// again as soon as the counter has moved, so a change written through the
// engine shows at the next read. A failed read gives false and is not kept.
//
// Threads: read may be called from any thread at the same time; the kept
// value is one atomic word.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::control {

class CachedSwitch {
 public:
  explicit CachedSwitch(std::string key);
  bool read(control::ControlDb& db);

 private:
  std::string key_;
  // The change counter shifted left by two, then bit 1: a value is kept,
  // bit 0: it is on. Zero: nothing kept yet.
  std::atomic<std::uint64_t> kept_{0};
};

}  // namespace tarvo_engine::control
