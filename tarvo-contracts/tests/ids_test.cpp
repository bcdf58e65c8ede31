/*
 * Checks that both UUID writers give lower-case version 4 texts, with the variant digit in 8 to b,
 * and that no value repeats.
 */
#include "contracts/ids.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace {

TEST(Ids, RandomUuidsInBothForms) {
  const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex hex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto a = tarvo_contracts::ids::new_uuid();
    auto b = tarvo_contracts::ids::new_uuid_hex();
    EXPECT_TRUE(std::regex_match(a, hyphenated)) << a;
    EXPECT_TRUE(std::regex_match(b, hex)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  // Two texts for each of 50 passes; a repeat would shrink the set.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
