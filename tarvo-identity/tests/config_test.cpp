// The identity configuration's ID-system sets and its one-line text.
#include "identity/config.hpp"

#include <gtest/gtest.h>

namespace {

using tarvo_identity::config::IdentityConfig;
using tarvo_identity::config::IdSystem;

// Kind and normalisation are matched separately and by exact case, so one registry entry can land
// in two sets or in none.
TEST(IdentityConfig, SystemSetsAreSortedExactAndFreeOfRepeats) {
  // The repeated z_device must come out once. Dev and mail differ from matching entries only by a
  // capital in "Device" and "Email", so neither may appear in a set.
  IdentityConfig c{.registry = {{"z_device", "device", std::nullopt},
                                {"a_device", "device", "email"},
                                {"z_device", "device", std::nullopt},
                                {"Dev", "Device", std::nullopt},
                                {"mail", "shared", "Email"},
                                {"phone", "shared", "e164_phone"},
                                {"email", "shared", "email"}},
                   .pointer_systems = {"tarvo_id", "b_id", "tarvo_id"}};
  const auto sets = c.systems();
  EXPECT_EQ(sets.devices, (std::vector<std::string>{"a_device", "z_device"}));
  // a_device is listed here for its "email" normalisation although its kind is device, so it also
  // stands in the devices set.
  EXPECT_EQ(sets.emails, (std::vector<std::string>{"a_device", "email"}));
  EXPECT_EQ(sets.phones, (std::vector<std::string>{"phone"}));
  EXPECT_EQ(sets.pointers, (std::vector<std::string>{"b_id", "tarvo_id"}));
  // Pointers come from pointer_systems alone: with no registry given, the other three sets are
  // empty.
  const auto none = IdentityConfig{.pointer_systems = {"tarvo_id"}}.systems();
  EXPECT_TRUE(none.devices.empty() && none.emails.empty() && none.phones.empty());
  EXPECT_EQ(none.pointers, (std::vector<std::string>{"tarvo_id"}));
}

// The fingerprint in publish_test.cpp begins with this text, so a change to its wording, field
// order or escaping changes the fingerprint of unchanged records too.
TEST(IdentityConfig, TextRendersEveryFieldInOrder) {
  // Fields left out here show their defaults in the text: empty source_trust, trust_by_source
  // true, no previous_identifiers, scoped true.
  IdentityConfig c{.account_id = "a1",
                   .registry = {{"device_id", "device", std::nullopt}},
                   .max_identifier_degree = 100,
                   .pointer_systems = {"tarvo_id"},
                   .inputs = {"customer_source_records"}};
  EXPECT_EQ(tarvo_identity::config::text(c),
            "IdentityConfig { account_id: \"a1\", registry: [IdSystem { type_key: \"device_id\", kind: \"device\", "
            "normalisation: None }], source_trust: {}, trust_by_source: true, max_identifier_degree: 100, "
            "pointer_systems: [\"tarvo_id\"], inputs: [\"customer_source_records\"], previous_identifiers: None, "
            "scoped: true }");
  IdentityConfig d = c;
  d.account_id = "say \"hi\"";
  d.registry.push_back({"email", "shared", "email"});
  // Given as s2 then s1, but rendered by key: s1 first.
  d.source_trust = {{"s2", -1}, {"s1", 5}};
  d.previous_identifiers = "prev";
  d.scoped = false;
  EXPECT_EQ(tarvo_identity::config::text(d),
            "IdentityConfig { account_id: \"say \\\"hi\\\"\", registry: [IdSystem { type_key: \"device_id\", kind: "
            "\"device\", normalisation: None }, IdSystem { type_key: \"email\", kind: \"shared\", normalisation: "
            "Some(\"email\") }], source_trust: {\"s1\": 5, \"s2\": -1}, trust_by_source: true, "
            "max_identifier_degree: 100, pointer_systems: [\"tarvo_id\"], inputs: [\"customer_source_records\"], "
            "previous_identifiers: Some(\"prev\"), scoped: false }");
  // Registry order is kept in the text, unlike that of source_trust, so swapping two entries
  // yields a different text.
  IdentityConfig swapped = d;
  std::swap(swapped.registry[0], swapped.registry[1]);
  EXPECT_NE(tarvo_identity::config::text(swapped), tarvo_identity::config::text(d));
}

}  // namespace
