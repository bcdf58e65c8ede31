// ingest/memory/counting_allocator.hpp: the allocator under every heap allocation.
//
// Linking the object library `tarvo_ingest_allocator` replaces the global
// operator new and delete (every form) with these entry points, which
// delegate to the C allocator and keep memory::counters up to date with one
// relaxed atomic add per call and no lock.
//
// The count is of the blocks' usable sizes (what malloc_usable_size reports
// for the block), not of the sizes asked for: a plain `delete` is not told
// the size, and counting what the block itself reports is what keeps every
// allocation and its free exactly balanced.
//
// Alignment: the plain C calls serve alignments of at most 16 that are not
// larger than the size; anything else goes through posix_memalign with an
// alignment of at least 8. An alignment that is not a power of two or is
// above 2^31 fails.
#pragma once
#include <cstddef>

namespace tarvo_ingest::memory {

class CountingAllocator {
 public:
  // A block of `size` bytes, or null when the system has none; a failure
  // changes no counter.
  static void* allocate(std::size_t size, std::size_t align) noexcept;
  // The same, zero-filled.
  static void* allocate_zeroed(std::size_t size, std::size_t align) noexcept;
  // Moves `block` (allocated here with `align`) to a block of `new_size`
  // bytes keeping its contents; null on failure, when `block` stays valid
  // and counted.
  static void* reallocate(void* block, std::size_t align, std::size_t new_size) noexcept;
  // Frees a block allocated here; null is ignored.
  static void deallocate(void* block) noexcept;
};

}  // namespace tarvo_ingest::memory
