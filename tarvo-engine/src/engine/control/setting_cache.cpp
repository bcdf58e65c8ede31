#include "engine/control/setting_cache.hpp"

#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"

namespace tarvo_engine::control {

namespace {
constexpr std::uint64_t kKept = 2;
constexpr std::uint64_t kOn = 1;
}  // namespace

CachedSwitch::CachedSwitch(std::string key) : key_(std::move(key)) {}

bool CachedSwitch::read(control::ControlDb& db) {
  // The counter is taken before the read: a change that lands in between
  // leaves a newer value under an older counter, which is read again next
  // time, never the other way round.
  auto changes = static_cast<std::uint64_t>(db.changes()) << 2;
  auto kept = kept_.load(std::memory_order_acquire);
  if ((kept & kKept) && (kept & ~std::uint64_t{3}) == changes) return kept & kOn;
  auto stored = control::setting(db, key_);
  if (!stored) return false;
  bool on = *stored && **stored == "on";
  kept_.store(changes | kKept | (on ? kOn : 0), std::memory_order_release);
  return on;
}

}  // namespace tarvo_engine::control
