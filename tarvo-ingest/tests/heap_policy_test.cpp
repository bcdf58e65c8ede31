// In a process of its own: the policy changes the C allocator for the whole
// process.
#include "ingest/memory/heap_policy.hpp"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

namespace {

TEST(HeapPolicy, FreedSmallBlocksJoinTheirNeighboursAtOnce) {
  tarvo_ingest::memory::set_heap_policy();
  std::vector<void*> blocks;
  blocks.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    void* p = std::malloc(24);
    ASSERT_NE(p, nullptr);
    // Kept visible to the compiler, which may otherwise drop the pair.
    asm volatile("" : : "g"(p) : "memory");
    blocks.push_back(p);
  }
  for (void* p : blocks) std::free(p);
  // Fast bins would hold the freed blocks past the few the thread's cache keeps.
  EXPECT_EQ(mallinfo2().fsmblks, 0u);
}

}  // namespace
