// model/events/key_hashes.cpp: sorting and comparing lists of key hashes.
#include "model/events/key_hashes.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace tarvo_model::events::key_hashes {

// Radix sort from the lowest 11 bits up, ascending and unsigned, using a second buffer as large as
// the input. The last pass, at shift 55, sees only the 9 bits left.
void sort(std::vector<std::uint64_t>& values) {
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<std::uint64_t> other(values.size());
  // Six passes: an even number, so the values end where they began.
  for (unsigned shift = 0; shift < 64; shift += kBits) {
    std::array<std::size_t, kBuckets> at{};
    for (auto v : values) ++at[(v >> shift) & (kBuckets - 1)];
    std::size_t sum = 0;
    // Turns counts into each bucket's first index: 3, 0, 2 become 0, 3, 3.
    for (auto& n : at) sum += std::exchange(n, sum);
    // Must walk forwards: equal digits then keep the order the earlier passes gave them.
    for (auto v : values) other[at[(v >> shift) & (kBuckets - 1)]++] = v;
    values.swap(other);
  }
}

// True when no value occurs in two lists. Each list must be sorted ascending; a repeat inside one
// list goes unnoticed. Merges pairs round by round, so 5 lists become 3, then 2.
bool apart(std::vector<std::vector<std::uint64_t>> lists) {
  while (lists.size() > 1) {
    std::vector<std::vector<std::uint64_t>> merged;
    const bool last = lists.size() == 2;  // the last merge is not kept
    for (std::size_t k = 0; k + 1 < lists.size(); k += 2) {
      const auto& a = lists[k];
      const auto& b = lists[k + 1];
      std::vector<std::uint64_t> out;
      if (!last) out.reserve(a.size() + b.size());
      std::size_t i = 0;
      std::size_t j = 0;
      while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) return false;
        const auto v = a[i] < b[j] ? a[i++] : b[j++];
        if (!last) out.push_back(v);
      }
      if (last) return true;
      out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
      merged.push_back(std::move(out));
      // Frees the merged inputs now, which empties `a` and `b`.
      std::vector<std::uint64_t>().swap(lists[k]);
      std::vector<std::uint64_t>().swap(lists[k + 1]);
    }
    if (lists.size() % 2 == 1) merged.push_back(std::move(lists.back()));
    lists = std::move(merged);
  }
  return true;
}

}  // namespace tarvo_model::events::key_hashes
