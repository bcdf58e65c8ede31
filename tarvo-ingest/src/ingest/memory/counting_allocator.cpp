// The counting allocator and the replacement of the global operator new and
// delete. This file is compiled into its own object library so that only the
// executable and the tests that ask for it replace the process's allocator;
// a sanitizer build (TARVO_COUNTING_NEW=0) keeps the class but not the
// replacement, so that the sanitizer's own new and delete see every mismatch.
#include "ingest/memory/counting_allocator.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <malloc.h>

#include "ingest/memory/counters.hpp"

namespace tarvo_ingest::memory {

namespace {

// What malloc, calloc and realloc guarantee for any block on the platforms
// the engine is built for.
constexpr std::size_t kMallocAlign = 16;
static_assert(alignof(std::max_align_t) <= kMallocAlign);
constexpr std::size_t kMaxAlign = std::size_t{1} << 31;

bool valid_align(std::size_t align) { return align != 0 && (align & (align - 1)) == 0 && align <= kMaxAlign; }

bool plain(std::size_t size, std::size_t align) { return align <= kMallocAlign && align <= size; }

void note_counted() {
  // A load first: once set, the flag's cache line stays shared between cores
  // instead of being written by every allocation.
  if (!counters::counted.load(std::memory_order_relaxed)) counters::counted.store(true, std::memory_order_relaxed);
}

void* aligned_block(std::size_t size, std::size_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, std::max<std::size_t>(align, 8), size) != 0) return nullptr;
  return p;
}

}  // namespace

void* CountingAllocator::allocate(std::size_t size, std::size_t align) noexcept {
  if (!valid_align(align)) return nullptr;
  void* p = plain(size, align) ? std::malloc(size) : aligned_block(size, align);
  if (p == nullptr) return nullptr;
  counters::allocated.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  note_counted();
  return p;
}

void* CountingAllocator::allocate_zeroed(std::size_t size, std::size_t align) noexcept {
  if (!valid_align(align)) return nullptr;
  void* p = nullptr;
  if (plain(size, align)) {
    p = std::calloc(1, size);
  } else if ((p = aligned_block(size, align)) != nullptr) {
    std::memset(p, 0, size);
  }
  if (p == nullptr) return nullptr;
  counters::allocated.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  note_counted();
  return p;
}

void* CountingAllocator::reallocate(void* block, std::size_t align, std::size_t new_size) noexcept {
  if (block == nullptr) return allocate(new_size, align);
  if (!valid_align(align)) return nullptr;
  std::size_t old_size = malloc_usable_size(block);
  void* moved = nullptr;
  // A plain block never has size 0 here, so realloc never frees the block
  // while answering null.
  if (plain(new_size, align)) {
    moved = std::realloc(block, new_size);
    if (moved == nullptr) return nullptr;
  } else {
    moved = aligned_block(new_size, align);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(old_size, new_size));
    std::free(block);
  }
  // One add of the difference, wrapping when the block shrank.
  counters::allocated.fetch_add(malloc_usable_size(moved) - old_size, std::memory_order_relaxed);
  note_counted();
  return moved;
}

void CountingAllocator::deallocate(void* block) noexcept {
  if (block == nullptr) return;
  std::size_t size = malloc_usable_size(block);
  std::free(block);
  counters::allocated.fetch_sub(size, std::memory_order_relaxed);
}

}  // namespace tarvo_ingest::memory

#if TARVO_COUNTING_NEW

namespace {

using tarvo_ingest::memory::CountingAllocator;

// An ordinary new needs no more than the fundamental alignment, which every
// C allocation has, so it asks for none.
constexpr std::size_t kNoAlign = 1;

void* new_block(std::size_t size, std::size_t align) {
  if (size == 0) size = 1;  // every new gives a distinct pointer
  for (;;) {
    if (void* p = CountingAllocator::allocate(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* new_block_nothrow(std::size_t size, std::size_t align) noexcept {
  try {
    return new_block(size, align);
  } catch (...) {
    return nullptr;
  }
}

std::size_t to_size(std::align_val_t align) { return static_cast<std::size_t>(align); }

}  // namespace

void* operator new(std::size_t size) { return new_block(size, kNoAlign); }
void* operator new[](std::size_t size) { return new_block(size, kNoAlign); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return new_block_nothrow(size, kNoAlign); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return new_block_nothrow(size, kNoAlign); }
void* operator new(std::size_t size, std::align_val_t align) { return new_block(size, to_size(align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return new_block(size, to_size(align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return new_block_nothrow(size, to_size(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return new_block_nothrow(size, to_size(align));
}

void operator delete(void* p) noexcept { CountingAllocator::deallocate(p); }
void operator delete[](void* p) noexcept { CountingAllocator::deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { CountingAllocator::deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { CountingAllocator::deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountingAllocator::deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountingAllocator::deallocate(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountingAllocator::deallocate(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountingAllocator::deallocate(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { CountingAllocator::deallocate(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { CountingAllocator::deallocate(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { CountingAllocator::deallocate(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { CountingAllocator::deallocate(p); }

#endif  // TARVO_COUNTING_NEW
