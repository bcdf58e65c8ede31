// engine/power/power.hpp: keeping the Mac awake while the engine works.
//
//   Power power(std::make_unique<IoKitAssertion>(), parse_keep_awake_mode(setting));
//   power.set_running(2);  // takes the assertion in mode while_running
//   power.set_running(0);  // gives it back
//
// `Power` decides from the user's setting and from what the engine does
// (running jobs, scheduled social posts) whether the engine holds a power
// assertion that prevents idle system sleep, and takes or drops it through a
// `SleepAssertion`. It logs each change under the target
// "tarvo_engine::power".
//
// Threads: `Power` may be called from any thread. One lock guards its state
// and every call of the assertion happens under it, so holds and releases
// never interleave. An assertion's own lock is always taken after the
// controller's. The mode and whether the assertion is held are also kept in
// one atomic word, written under the lock after each change, so that they
// are read without it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace tarvo_engine::power {

// The `keep_awake` setting.
enum class KeepAwakeMode : std::uint8_t { Off, WhileRunning, Always };

// "off", "while_running", "always": the stored setting's text.
std::string_view setting_text(KeepAwakeMode mode);
// "off" and "always" give their modes; any other text gives while_running.
KeepAwakeMode parse_keep_awake_mode(std::string_view text);

// The operating system's assertion against idle sleep.
class SleepAssertion {
 public:
  virtual ~SleepAssertion();
  // Takes the assertion; false when the system refused it.
  virtual bool hold() = 0;
  // Gives it back; nothing happens when none is held.
  virtual void release() = 0;
};

// The platform's assertion: "PreventUserIdleSystemSleep" at level on, named
// for the user as "qel is keeping this Mac awake to run imports and exports".
class IoKitAssertion final : public SleepAssertion {
 public:
  IoKitAssertion();
  ~IoKitAssertion() override;
  bool hold() override;
  void release() override;

 private:
  std::mutex lock_;
  std::optional<std::uint32_t> id_;
};

class Power {
 public:
  // Applies the rule once: mode always takes the assertion at once.
  Power(std::unique_ptr<SleepAssertion> assertion, KeepAwakeMode mode);
  // Gives the assertion back when it is held; logs nothing.
  ~Power();
  Power(const Power&) = delete;
  Power& operator=(const Power&) = delete;

  // The number of running jobs (source syncs and destination pushes).
  void set_running(std::size_t running);
  // Whether social posts are scheduled.
  void set_posts_scheduled(bool scheduled);
  void set_mode(KeepAwakeMode mode);

  // The current mode and whether the assertion is held, as last changed;
  // neither takes the lock.
  KeepAwakeMode mode() const;
  bool holding() const;

 private:
  void apply();  // under lock_
  void show();   // under lock_: mode_ and held_ into shown_

  mutable std::mutex lock_;
  std::unique_ptr<SleepAssertion> assertion_;
  std::size_t running_ = 0;
  KeepAwakeMode mode_;
  bool posts_scheduled_ = false;
  bool held_ = false;
  // The mode shifted left by one, then whether the assertion is held.
  std::atomic<std::uint8_t> shown_{0};
};

}  // namespace tarvo_engine::power
