// engine/identity/runner.hpp: the identity-resolution runner's state, and
// asking it for a run.
//
//   identity::request(state.identity());   // after a sync or a removal changed the customers' data
//
// Identity resolution itself is not part of this engine yet: a request is
// kept as the requested flag, which a later runner takes and answers.
// Threads: any; every member is atomic.
#pragma once
#include <atomic>

namespace tarvo_engine::identity {

class Runner {
 public:
  // Whether an identity run is under way.
  bool is_running() const { return running_.load(std::memory_order_acquire); }
  void set_running(bool on) { running_.store(on, std::memory_order_release); }

  // Whether a run was asked for and not yet taken.
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Clears the request and says whether there was one.
  bool take_request() { return requested_.exchange(false, std::memory_order_acq_rel); }

 private:
  friend void request(Runner& runner);
  std::atomic<bool> running_{false};
  std::atomic<bool> requested_{false};
};

// Sets the requested flag and returns at once; it never waits for a run.
inline void request(Runner& runner) { runner.requested_.store(true, std::memory_order_release); }

}  // namespace tarvo_engine::identity
