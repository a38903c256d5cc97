#include "sys/memory.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tinkerholt::sys {

void keep_freed_memory() {
#if defined(__GLIBC__)
    // Blocks below this come from the heap, not from a mapping of their own
    // (32 MiB is the most glibc takes); the heap is trimmed only past twice
    // that.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace tinkerholt::sys
