// ingest/memory/counters.hpp: the process-wide heap count.
//
// The counting allocator (linked only into the executable and the tests that
// want it) updates these; the memory reports read them whether or not it is
// linked. Without it `counted` stays false and `allocated` means nothing.
// Lock-free; readers may see values a moment old.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvo_ingest::memory::counters {

// A byte count that threads change at once without sharing a cache line:
// each thread adds to a shard of its own, and a read sums the shards. A
// block freed on another thread than the one that made it leaves one shard
// wrapped below zero and another above; the sum stays right.
class ByteCount {
 public:
  constexpr ByteCount() = default;
  void fetch_add(std::uint64_t bytes, std::memory_order order) noexcept;
  void fetch_sub(std::uint64_t bytes, std::memory_order order) noexcept;
  std::uint64_t load(std::memory_order order) const noexcept;

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> bytes{0};
  };
  std::array<Shard, kShards> shards_{};
};

// Bytes currently allocated through the counting allocator.
extern ByteCount allocated;
// Set by every allocation the counting allocator serves.
extern std::atomic<bool> counted;

}  // namespace tarvo_ingest::memory::counters
