// Runs with the counting allocator in place of the global operator new and
// delete (this binary links it); a sanitizer build links the class without
// the replacement, and the cases that need it are skipped there.
#include "ingest/memory/counting_allocator.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <malloc.h>

#include "ingest/memory/counters.hpp"
#include "ingest/memory/memory.hpp"

namespace tarvo_ingest::memory {
namespace {

std::uint64_t counted_bytes() { return counters::allocated.load(std::memory_order_relaxed); }

// Keeps the compiler from pairing away an allocation with its free.
void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

bool aligned(const void* p, std::size_t align) { return reinterpret_cast<std::uintptr_t>(p) % align == 0; }

constexpr bool kReplacesNew = TARVO_COUNTING_NEW;
constexpr const char* kNoReplacement = "this build keeps the global operator new and delete (sanitizer build)";

TEST(CountingAllocator, IsInPlaceAndCounted) {
  if (!kReplacesNew) GTEST_SKIP() << kNoReplacement;
  auto* p = new int(7);
  keep(p);
  delete p;
  EXPECT_TRUE(counters::counted.load());
  EXPECT_TRUE(heap_bytes());
}

TEST(CountingAllocator, NewAddsTheBlockAndDeleteTakesItAway) {
  if (!kReplacesNew) GTEST_SKIP() << kNoReplacement;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{100}, std::size_t{4096}, std::size_t{1} << 20}) {
    auto before = counted_bytes();
    void* p = ::operator new(size);
    auto after = counted_bytes();
    keep(p);
    EXPECT_EQ(after - before, malloc_usable_size(p)) << size;
    EXPECT_GE(after - before, size);
    ::operator delete(p);
    EXPECT_EQ(counted_bytes(), before) << size;
  }
  auto before = counted_bytes();
  auto* array = new char[300];
  keep(array);
  EXPECT_GE(counted_bytes() - before, 300u);
  delete[] array;
  EXPECT_EQ(counted_bytes(), before);
}

TEST(CountingAllocator, AlignedNewIsAlignedAndBalanced) {
  if (!kReplacesNew) GTEST_SKIP() << kNoReplacement;
  struct Case {
    std::size_t size;
    std::size_t align;
  } cases[] = {{8, 16}, {8, 64}, {100, 32}, {4096, 4096}, {64, 1 << 16}};
  for (const auto& c : cases) {
    auto before = counted_bytes();
    void* p = ::operator new(c.size, std::align_val_t(c.align));
    keep(p);
    EXPECT_TRUE(aligned(p, c.align)) << c.align;
    EXPECT_EQ(counted_bytes() - before, malloc_usable_size(p));
    ::operator delete(p, c.size, std::align_val_t(c.align));
    EXPECT_EQ(counted_bytes(), before);
  }
}

TEST(CountingAllocator, FailedAllocationsChangeNothing) {
  auto before = counted_bytes();
  std::size_t huge = SIZE_MAX / 2;
  if (kReplacesNew) {
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    EXPECT_THROW(keep(::operator new(huge)), std::bad_alloc);
  }
  EXPECT_EQ(CountingAllocator::allocate(64, std::size_t{1} << 32), nullptr);  // above 2^31
  EXPECT_EQ(CountingAllocator::allocate(64, 24), nullptr);                    // not a power of two
  EXPECT_EQ(CountingAllocator::allocate_zeroed(huge, 8), nullptr);
  EXPECT_EQ(counted_bytes(), before);
}

TEST(CountingAllocator, ZeroedAllocationIsZeroOnBothPaths) {
  struct Case {
    std::size_t size;
    std::size_t align;
  } cases[] = {{256, 8}, {256, 16}, {256, 128}, {4, 8}};
  for (const auto& c : cases) {
    auto before = counted_bytes();
    auto* p = static_cast<unsigned char*>(CountingAllocator::allocate_zeroed(c.size, c.align));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, c.align));
    for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(counted_bytes() - before, malloc_usable_size(p));
    CountingAllocator::deallocate(p);
    EXPECT_EQ(counted_bytes(), before);
  }
}

TEST(CountingAllocator, ReallocationKeepsTheContentsAndCountsTheDifference) {
  struct Case {
    std::size_t align;
    std::size_t from;
    std::size_t to;
  } cases[] = {{8, 32, 4096}, {8, 4096, 32}, {64, 100, 10'000}, {64, 10'000, 100}, {16, 8, 64}};
  for (const auto& c : cases) {
    auto before = counted_bytes();
    auto* p = static_cast<unsigned char*>(CountingAllocator::allocate(c.from, c.align));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < c.from; ++i) p[i] = static_cast<unsigned char>(i * 7);
    auto* q = static_cast<unsigned char*>(CountingAllocator::reallocate(p, c.align, c.to));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(aligned(q, c.align));
    for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7)) << i;
    EXPECT_EQ(counted_bytes() - before, malloc_usable_size(q));
    CountingAllocator::deallocate(q);
    EXPECT_EQ(counted_bytes(), before);
  }
}

// Threads count apart: blocks made on some threads and freed on others, all
// at once, leave the count where it was, and blocks still held show in it.
TEST(CountingAllocator, BlocksFreedOnOtherThreadsLeaveTheCountRight) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 2'000;
  // The lists and the thread objects are made before the count is taken.
  std::vector<std::vector<void*>> made(kThreads);
  for (auto& blocks : made) blocks.reserve(kBlocks);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  auto run_all = [&threads](auto work) {
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& thread : threads) thread.join();
    threads.clear();
  };
  const auto before = counted_bytes();
  run_all([&made](int t) {
    for (int i = 0; i < kBlocks; ++i) made[std::size_t(t)].push_back(CountingAllocator::allocate(16 + i % 300, 8));
  });
  std::size_t made_bytes = 0;
  for (const auto& blocks : made) {
    for (void* p : blocks) made_bytes += malloc_usable_size(p);
  }
  EXPECT_EQ(counted_bytes() - before, made_bytes);
  // Each thread frees what another made.
  run_all([&made](int t) {
    for (void* p : made[std::size_t((t + 1) % kThreads)]) CountingAllocator::deallocate(p);
  });
  EXPECT_EQ(counted_bytes(), before);
}

TEST(CountingAllocator, AFailedReallocationLeavesTheBlockValidAndCounted) {
  auto before = counted_bytes();
  auto* p = static_cast<char*>(CountingAllocator::allocate(64, 8));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "still here", 11);
  auto held = counted_bytes();
  EXPECT_EQ(CountingAllocator::reallocate(p, 8, SIZE_MAX / 2), nullptr);
  EXPECT_EQ(CountingAllocator::reallocate(p, 64, SIZE_MAX / 2), nullptr);
  EXPECT_EQ(counted_bytes(), held);
  EXPECT_STREQ(p, "still here");
  CountingAllocator::deallocate(p);
  EXPECT_EQ(counted_bytes(), before);
}

// The reason a sanitizer build keeps the global operator new and delete: the
// sanitizer must see the pairs that do not match.
TEST(CountingAllocator, ASanitizerBuildReportsMismatchedNewAndDelete) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "not a sanitizer build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* p = ::operator new[](16);
        keep(p);
        ::operator delete(p);
      },
      "alloc-dealloc-mismatch");
#endif
}

TEST(CountingAllocator, SnapshotsReportTheHeap) {
  if (!kReplacesNew) GTEST_SKIP() << kNoReplacement;
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), 1 << 20);
  auto s = Snapshot::now(*job);
  ASSERT_TRUE(s.heap_bytes);
  EXPECT_GT(*s.heap_bytes, 0u);
}

}  // namespace
}  // namespace tarvo_ingest::memory
