// rt/signals.hpp: waiting for a process signal on the runtime.
//
//   auto wait = rt::SignalWait::install(runtime, {SIGTERM, SIGINT});
//   if (!wait) return std::unexpected(wait.error());  // "installing the SIGTERM handler: …"
//   wait->on_first([&](int signal) { stop.request_stop(); });
//
// Installing replaces the signals' default action (ending the process) for as
// long as the SignalWait lives: the first signal goes to the callback, later
// ones are absorbed. A signal that arrives after install but before on_first
// is kept and delivered when on_first is called. Destroy it before the
// runtime.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace rt {

class Runtime;

class SignalWait {
 public:
  // Installs handlers for the signals, in order. The first that cannot be
  // installed fails the whole call with "installing the SIGTERM handler" (the
  // signal's name) over the system's reason.
  static std::expected<SignalWait, errs::Error> install(Runtime& runtime, std::vector<int> signals);

  SignalWait(SignalWait&&) noexcept;
  SignalWait& operator=(SignalWait&&) noexcept;
  ~SignalWait();

  // Calls callback once, on an async worker, with the first signal; a later
  // call before that signal replaces the callback.
  void on_first(std::function<void(int)> callback);

  struct State;

 private:
  explicit SignalWait(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// "SIGTERM" for SIGTERM; "signal 64" for a number without a name.
std::string signal_name(int signal);

}  // namespace rt
