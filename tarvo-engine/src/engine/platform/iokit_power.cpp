#include "engine/platform/iokit_power.hpp"

#include <algorithm>
#include <mutex>

namespace tarvo_engine::platform {

namespace {

struct Assertions {
  std::mutex lock;
  std::vector<HeldAssertion> held;
  AssertionId next = 1;
  bool refuse = false;
};

Assertions& assertions() {
  static Assertions state;
  return state;
}

}  // namespace

IoReturn iopm_assertion_create_with_name(std::string_view type, std::uint32_t level, std::string_view name,
                                         AssertionId* id) {
  if (id == nullptr) return kIoReturnBadArgument;
  auto& s = assertions();
  std::lock_guard guard(s.lock);
  if (s.refuse) return kIoReturnNotPermitted;
  HeldAssertion a{s.next++, std::string(type), level, std::string(name)};
  s.held.push_back(a);
  *id = a.id;
  return kIoReturnSuccess;
}

IoReturn iopm_assertion_release(AssertionId id) {
  auto& s = assertions();
  std::lock_guard guard(s.lock);
  auto it = std::find_if(s.held.begin(), s.held.end(), [id](const HeldAssertion& a) { return a.id == id; });
  if (it == s.held.end()) return kIoReturnBadArgument;
  s.held.erase(it);
  return kIoReturnSuccess;
}

std::vector<HeldAssertion> held_assertions() {
  auto& s = assertions();
  std::lock_guard guard(s.lock);
  return s.held;
}

void refuse_assertions(bool refuse) {
  auto& s = assertions();
  std::lock_guard guard(s.lock);
  s.refuse = refuse;
}

}  // namespace tarvo_engine::platform
