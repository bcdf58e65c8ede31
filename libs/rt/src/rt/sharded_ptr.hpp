// rt/sharded_ptr.hpp: one shared pointer, copied on many threads without all
// of them counting on one cache line.
//
//   rt::ShardedPtr<State> states(state);
//   auto mine = states.mine();  // a copy counted where this thread counts
//
// Each shard is a copy of the pointer with a control block of its own that
// holds the original, so what the pointer owns lives as long as the original
// or any copy handed out by any shard. A thread is given a shard the first
// time it asks for one, in turn; threads that share a shard count on it
// together. Copying the pointer itself is what it costs for a shared_ptr:
// the count of that shard, touched from another thread only when a copy is
// dropped there.
//
// Threads: mine() may be called from any thread at the same time.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

namespace rt {

template <typename T>
class ShardedPtr {
 public:
  explicit ShardedPtr(const std::shared_ptr<T>& original) {
    for (auto& shard : shards_) shard.ptr = std::shared_ptr<T>(original.get(), Keep{original});
  }

  const std::shared_ptr<T>& mine() const { return shards_[slot()].ptr; }

 private:
  static constexpr std::size_t kShards = 16;
  // The deleter that holds the original. Its alignment makes each shard's
  // control block start a cache line of its own, so that the counts of two
  // shards never share one.
  struct alignas(64) Keep {
    std::shared_ptr<T> original;
    void operator()(T*) const noexcept {}
  };
  struct alignas(64) Shard {
    std::shared_ptr<T> ptr;
  };

  static std::size_t slot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t given = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return given;
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace rt
