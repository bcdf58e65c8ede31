#include "ingest/memory/counters.hpp"

namespace tarvo_ingest::memory::counters {

// Constant-initialised, so the allocator may use them before any dynamic
// initialisation has run.
constinit std::atomic<std::uint64_t> allocated{0};
constinit std::atomic<bool> counted{false};

}  // namespace tarvo_ingest::memory::counters
