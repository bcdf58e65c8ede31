// ingest/memory/counters.hpp: the process-wide heap count.
//
// The counting allocator (linked only into the executable and the tests that
// want it) updates these; the memory reports read them whether or not it is
// linked. Without it `counted` stays false and `allocated` means nothing.
// Lock-free; readers may see values a moment old.
#pragma once
#include <atomic>
#include <cstdint>

namespace tarvo_ingest::memory::counters {

// Bytes currently allocated through the counting allocator.
extern std::atomic<std::uint64_t> allocated;
// Set by every allocation the counting allocator serves.
extern std::atomic<bool> counted;

}  // namespace tarvo_ingest::memory::counters
