// Tests of the key hashes' sort and of the check that lists share none.
#include "model/events/key_hashes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo_model::events::key_hashes {
namespace {

using List = std::vector<std::uint64_t>;

// The largest 64-bit value sets every bit, so it takes part in each pass of the sort, the highest
// included.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Values that differ in one stretch of bits alone, so that each of the six
// passes is the one that orders them.
List one_pass_apart() {
  // Each shift adds 5, 1 and 3 out of order, so a pass that fails to sort its stretch leaves them
  // visibly wrong.
  List out;
  // The shifts are 0, 11, 22, 33, 44 and 55. The widest value, 5, needs three bits, so even at 55
  // it stays within the 64 bits.
  for (unsigned shift = 0; shift < 64; shift += 11)
    for (std::uint64_t v : {std::uint64_t{5}, std::uint64_t{1}, std::uint64_t{3}}) out.push_back(v << shift);
  return out;
}

List random_values(std::size_t n, std::uint64_t modulo) {
  // The fixed seed gives the same list on every run, so a failure can be repeated.
  std::mt19937_64 random(20261229);
  List out(n);
  // A modulo of 0 means the full 64-bit range and must not reach the division. With 5,000, the
  // 200,000 values fall on about 40 repeats each.
  for (auto& v : out) v = modulo ? random() % modulo : random();
  return out;
}

TEST(KeyHashes, SortOrdersLikeAComparisonSort) {
  const std::vector<std::pair<std::string, List>> cases = {
      {"none", {}},
      {"one", {42}},
      {"in order", {1, 2, 3, 4}},
      {"reversed", {kMax, kMax - 1, 1u << 20, 7, 0}},
      {"repeats", {9, 3, 9, 0, 3, 9, kMax, 0}},
      {"one stretch of bits each", one_pass_apart()},
      {"high bits alone", {std::uint64_t{1} << 63, std::uint64_t{1} << 62, std::uint64_t{3} << 62, 1}},
      {"200,000 random", random_values(200'000, 0)},
      {"200,000 random with repeats", random_values(200'000, 5'000)},
  };
  for (const auto& [name, values] : cases) {
    SCOPED_TRACE(name);
    // The sort works in place and the cases are const, so it gets a copy, and the untouched values
    // feed std::sort.
    auto sorted = values;
    sort(sorted);
    auto expected = values;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
  }
}

TEST(KeyHashes, ListsAreApartUnlessTheyShareAValue) {
  struct Case {
    std::string name;
    std::vector<List> lists;
    bool apart;
  };
  const std::vector<Case> cases = {
      {"no list", {}, true},
      {"one list", {{1, 2, 3}}, true},
      {"two apart", {{1, 3, 5}, {0, 2, 4, kMax}}, true},
      {"empty lists", {{}, {1, 2}, {}}, true},
      {"shared first", {{1, 3, 5}, {1, 4}}, false},
      {"shared last", {{1, 3, kMax}, {2, kMax}}, false},
      {"shared in the middle", {{1, 3, 5, 7}, {2, 5, 8}}, false},
      {"five apart", {{0, 10}, {1, 11}, {2, 12}, {3, 13}, {4, 14}}, true},
      // The odd one out is merged only in the next round.
      {"first and last of three", {{1, 20}, {2, 30}, {3, 20}}, false},
      {"fourth and fifth of five", {{0, 10}, {1, 11}, {2, 12}, {3, 13}, {4, 13}}, false},
      {"first and third of four", {{5}, {6}, {7, 5}, {8}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lists = c.lists;
    // The lists are put in ascending order before the check, so a case may be written in any
    // order: {7, 5} goes in as {5, 7}.
    for (auto& l : lists) std::sort(l.begin(), l.end());
    EXPECT_EQ(apart(lists), c.apart);
  }
}

}  // namespace
}  // namespace tarvo_model::events::key_hashes
