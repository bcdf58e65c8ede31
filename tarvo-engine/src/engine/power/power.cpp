#include "engine/power/power.hpp"

#include "engine/platform/iokit_power.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::power {

namespace {
constexpr const char* kTarget = "tarvo_engine::power";
constexpr std::string_view kAssertionType = "PreventUserIdleSystemSleep";
constexpr std::string_view kAssertionName = "qel is keeping this Mac awake to run imports and exports";
}  // namespace

std::string_view setting_text(KeepAwakeMode mode) {
  switch (mode) {
    case KeepAwakeMode::Off:
      return "off";
    case KeepAwakeMode::Always:
      return "always";
    case KeepAwakeMode::WhileRunning:
      break;
  }
  return "while_running";
}

KeepAwakeMode parse_keep_awake_mode(std::string_view text) {
  if (text == "off") return KeepAwakeMode::Off;
  if (text == "always") return KeepAwakeMode::Always;
  return KeepAwakeMode::WhileRunning;
}

SleepAssertion::~SleepAssertion() = default;

// IoKitAssertion

IoKitAssertion::IoKitAssertion() = default;

IoKitAssertion::~IoKitAssertion() { release(); }

bool IoKitAssertion::hold() {
  std::lock_guard guard(lock_);
  // One assertion per holder: holding again keeps the one already taken.
  if (id_) return true;
  platform::AssertionId id = 0;
  if (platform::iopm_assertion_create_with_name(kAssertionType, platform::kAssertionLevelOn, kAssertionName, &id) !=
      platform::kIoReturnSuccess) {
    return false;
  }
  id_ = id;
  return true;
}

void IoKitAssertion::release() {
  std::optional<std::uint32_t> id;
  {
    std::lock_guard guard(lock_);
    id.swap(id_);
  }
  if (id) platform::iopm_assertion_release(*id);
}

// Power

Power::Power(std::unique_ptr<SleepAssertion> assertion, KeepAwakeMode mode)
    : assertion_(std::move(assertion)), mode_(mode) {
  std::lock_guard guard(lock_);
  apply();
}

Power::~Power() {
  bool held = false;
  {
    std::lock_guard guard(lock_);
    held = held_;
    held_ = false;
    show();
  }
  if (held) assertion_->release();
}

void Power::set_running(std::size_t running) {
  std::lock_guard guard(lock_);
  running_ = running;
  apply();
}

void Power::set_posts_scheduled(bool scheduled) {
  std::lock_guard guard(lock_);
  posts_scheduled_ = scheduled;
  apply();
}

void Power::set_mode(KeepAwakeMode mode) {
  std::lock_guard guard(lock_);
  mode_ = mode;
  apply();
}

KeepAwakeMode Power::mode() const { return static_cast<KeepAwakeMode>(shown_.load(std::memory_order_acquire) >> 1); }

bool Power::holding() const { return (shown_.load(std::memory_order_acquire) & 1) != 0; }

void Power::show() {
  shown_.store(static_cast<std::uint8_t>((static_cast<std::uint8_t>(mode_) << 1) | (held_ ? 1 : 0)),
               std::memory_order_release);
}

void Power::apply() {
  bool busy = running_ != 0 || posts_scheduled_;
  bool wanted = mode_ == KeepAwakeMode::Always || (mode_ == KeepAwakeMode::WhileRunning && busy);
  if (wanted && !held_) {
    if (assertion_->hold()) {
      held_ = true;
      slog::info(kTarget, "keeping the Mac awake", {slog::str("mode", setting_text(mode_))});
    } else {
      slog::warn(kTarget, "macOS refused the keep-awake assertion");
    }
  } else if (!wanted && held_) {
    assertion_->release();
    held_ = false;
    slog::info(kTarget, "no longer keeping the Mac awake");
  }
  show();
}

}  // namespace tarvo_engine::power
