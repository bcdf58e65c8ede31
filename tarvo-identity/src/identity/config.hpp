// identity/config.hpp: the configuration of one identity run and the ID-system
// sets the resolution reads from it.
//
//   config::IdentityConfig c{.account_id = "a1", .registry = {...}, .max_identifier_degree = 100};
//   auto sets = c.systems();      // devices, emails, phones, pointers
//   auto text = config::text(c);  // "IdentityConfig { account_id: \"a1\", ... }"
//
// A plain value built by the caller before every run; nothing here reads or
// stores it. Safe from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo_identity::config {

struct IdSystem {
  std::string type_key;
  std::string kind;                          // "device" is the only kind the run gives a meaning to
  std::optional<std::string> normalisation;  // "email" and "e164_phone" mean something

  bool operator==(const IdSystem&) const = default;
};

// Four sets of system keys, each ascending by bytes, without repeats.
struct IdSystems {
  std::vector<std::string> devices;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::vector<std::string> pointers;
};

// The fields in the order of the configuration text.
struct IdentityConfig {
  std::string account_id;
  std::vector<IdSystem> registry;
  std::map<std::string, std::int64_t, std::less<>> source_trust;  // higher wins
  bool trust_by_source = true;                                    // keys are source ids (true) or source types
  std::uint64_t max_identifier_degree = 0;
  std::vector<std::string> pointer_systems;
  std::vector<std::string> inputs;
  std::optional<std::string> previous_identifiers;
  bool scoped = true;

  IdSystems systems() const;
};

// The one-line rendering of every field, from which the fingerprints are
// made: two configurations have the same text exactly when they are equal.
std::string text(const IdentityConfig& config);

}  // namespace tarvo_identity::config
