/*
 * Sets glibc's fast-bin size limit to 0; mallopt answers 1 on success.
 */
#include "ingest/memory/heap_policy.hpp"

#include <malloc.h>

namespace tarvo_ingest::memory {

bool set_heap_policy() { return mallopt(M_MXFAST, 0) == 1; }

}  // namespace tarvo_ingest::memory
