// ingest/memory/heap_policy.hpp: how a process of the engine sets up the C
// allocator, once, first thing in main.
//
//   int main(int argc, char** argv) {
//     tarvo_ingest::memory::set_heap_policy();
//     ...
//   }
//
// Threads: call it before any other thread starts.
#pragma once

namespace tarvo_ingest::memory {

// Turns off glibc's fast bins, so that a freed small block joins its free
// neighbours at once. A stream's slice frees ten thousand rows of small
// blocks together; kept in fast bins, they are swept into the other bins by
// the next large request and sorted again by the small requests after it,
// which made making, staging and freeing rows about a third slower. Returns
// whether the C allocator took the setting (a sanitizer's allocator may not).
bool set_heap_policy();

}  // namespace tarvo_ingest::memory
