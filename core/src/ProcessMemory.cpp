#include "ostrel/core/ProcessMemory.hpp"

#include <malloc.h>

#include <algorithm>

namespace OstrelIot {

void limitHeapArenas() {
    ::mallopt(M_ARENA_MAX, 2);
    // Large blocks (a long text value, a whole export) get pages of their own
    // that go back to the system when freed. glibc would otherwise raise this
    // threshold after the first such block is freed, and later ones would
    // stay in the arenas, spread among the services' threads.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

void releaseFreeHeap() { ::malloc_trim(0); }

std::size_t freeHeapBytes() { return ::mallinfo2().fordblks; }

bool FreeHeapRelease::due(std::size_t freeBytes) {
    leastFree = std::min(leastFree, freeBytes);
    return freeBytes - leastFree >= worthBytes;
}

bool FreeHeapRelease::releaseIfDue() {
    if (!due(freeHeapBytes())) return false;
    releaseFreeHeap();
    released(freeHeapBytes());
    return true;
}

}  // namespace OstrelIot
