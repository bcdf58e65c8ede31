#include "ingest/memory/counters.hpp"

namespace tarvo_ingest::memory::counters {

namespace {

constexpr unsigned kNoShard = ~0u;

// Threads take the shards in turn as they first count.
constinit std::atomic<unsigned> next_shard{0};
constinit thread_local unsigned thread_shard = kNoShard;

unsigned shard_of_this_thread(std::size_t shards) {
  if (thread_shard == kNoShard) {
    thread_shard = next_shard.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(shards);
  }
  return thread_shard;
}

}  // namespace

void ByteCount::fetch_add(std::uint64_t bytes, std::memory_order order) noexcept {
  shards_[shard_of_this_thread(kShards)].bytes.fetch_add(bytes, order);
}

void ByteCount::fetch_sub(std::uint64_t bytes, std::memory_order order) noexcept {
  shards_[shard_of_this_thread(kShards)].bytes.fetch_sub(bytes, order);
}

std::uint64_t ByteCount::load(std::memory_order order) const noexcept {
  std::uint64_t sum = 0;
  for (const auto& shard : shards_) sum += shard.bytes.load(order);
  return sum;
}

// Constant-initialised, so the allocator may use them before any dynamic
// initialisation has run.
constinit ByteCount allocated;
constinit std::atomic<bool> counted{false};

}  // namespace tarvo_ingest::memory::counters
