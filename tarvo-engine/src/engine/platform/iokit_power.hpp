// engine/platform/iokit_power.hpp: the power assertions of the operating system.
//
// The engine's own small layer with the semantics of IOKit's
// IOPMAssertionCreateWithName and IOPMAssertionRelease: an assertion is
// created with a type, a level and a name, answers an identifier, and stays
// until it is released by that identifier. On this platform the held
// assertions are kept in process state, where tests can read them and can
// make the system refuse new ones.
//
// Threads: every function may be called from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_engine::platform {

using AssertionId = std::uint32_t;
using IoReturn = int;

inline constexpr IoReturn kIoReturnSuccess = 0;
// The answer when the system refuses an assertion or does not know an id.
inline constexpr IoReturn kIoReturnNotPermitted = -1;
inline constexpr IoReturn kIoReturnBadArgument = -2;

inline constexpr std::uint32_t kAssertionLevelOn = 255;

// Creates an assertion; on success stores its identifier in *id and answers
// kIoReturnSuccess, otherwise leaves *id alone.
IoReturn iopm_assertion_create_with_name(std::string_view type, std::uint32_t level, std::string_view name,
                                         AssertionId* id);
// Releases the assertion with this identifier.
IoReturn iopm_assertion_release(AssertionId id);

struct HeldAssertion {
  AssertionId id = 0;
  std::string type;
  std::uint32_t level = 0;
  std::string name;
};

// The assertions held now, oldest first.
std::vector<HeldAssertion> held_assertions();
// While set, the system refuses every new assertion.
void refuse_assertions(bool refuse);

}  // namespace tarvo_engine::platform
