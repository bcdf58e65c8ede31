// engine/identity/runner.hpp: the identity-resolution runner's running state.
#pragma once
#include <atomic>

namespace tarvo_engine::identity {

class Runner {
 public:
  // Whether an identity run is under way.
  bool is_running() const { return running_.load(std::memory_order_acquire); }
  void set_running(bool on) { running_.store(on, std::memory_order_release); }

 private:
  std::atomic<bool> running_{false};
};

}  // namespace tarvo_engine::identity
