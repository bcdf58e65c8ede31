// The counting allocator's cost over the C allocator. This executable links
// the counting allocator, so operator new and delete here take the counting
// path; malloc and free are the C allocator alone.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "ingest/memory/counters.hpp"

namespace {

void counting_new_delete(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = ::operator new(size);
    benchmark::DoNotOptimize(p);
    ::operator delete(p, size);
  }
}
BENCHMARK(counting_new_delete)->Arg(16)->Arg(256)->Arg(4096)->Threads(1)->Threads(4);

void plain_malloc_free(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(plain_malloc_free)->Arg(16)->Arg(256)->Arg(4096)->Threads(1)->Threads(4);

// The counter updates alone, as the allocator makes them: one add and one
// subtract per allocation and free, all relaxed.
void relaxed_counter_update(benchmark::State& state) {
  using tarvo_ingest::memory::counters::allocated;
  for (auto _ : state) {
    allocated.fetch_add(256, std::memory_order_relaxed);
    allocated.fetch_sub(256, std::memory_order_relaxed);
  }
}
BENCHMARK(relaxed_counter_update)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
