// model/events/key_hashes.hpp: event keys' hashes held in memory, sorted,
// and whether lists of them share one.
//
//   std::vector<std::uint64_t> jan = {…}, feb = {…};
//   key_hashes::sort(jan);                 // in order; repeats stay side by side
//   bool none_shared = key_hashes::apart({std::move(jan), std::move(feb)});
#pragma once
#include <cstdint>
#include <vector>

namespace tarvo_model::events::key_hashes {

// Sorts the values in place, by their bits eleven at a time from the lowest:
// six passes over them, where a comparison sort of millions costs several
// times as much.
void sort(std::vector<std::uint64_t>& values);

// Whether no value is in two of the lists, each in order without repeats.
// The lists are merged two by two and used up.
bool apart(std::vector<std::vector<std::uint64_t>> lists);

}  // namespace tarvo_model::events::key_hashes
