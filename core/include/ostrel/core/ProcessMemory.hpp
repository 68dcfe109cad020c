#pragma once

#include <cstddef>

namespace OstrelIot {

// Caps glibc's heap arenas for the whole process. Call it first in main,
// before any thread exists. By default glibc gives threads up to eight arenas
// per core, each keeping freed memory of its own; with one thread per service
// that costs several megabytes on a small board, while the services' threads
// rarely allocate at the same moment. Blocks of a megabyte or more get pages
// of their own, given back when freed.
void limitHeapArenas();

// Gives the free pages inside every heap arena back to the system. glibc
// returns only free memory at the top of a heap by itself, so the peak of the
// start (the project's files parsed, the definitions handed round) stays
// resident below the first block still in use. It holds each arena's lock
// while it walks the free blocks and hands their pages back, and every
// thread that allocates meanwhile waits for it: tens to hundreds of
// milliseconds on a loaded machine, however little there is to give back.
// Called now and then, it goes through FreeHeapRelease.
void releaseFreeHeap();

// The bytes free inside the heap arenas, given back or not (a look at the
// arenas' lists, no system call).
std::size_t freeHeapBytes();

// Releases the free heap only when enough of it may have become resident
// since the last release: the pause of every loop that allocates during one
// (a screen's pushed value, an answer) is paid for megabytes, not for the
// few the running services free and take again all the time. What was free
// right after a release has been given back; of that, what is taken again
// comes back resident, so the least free since the release is what may
// still be given back, and the free bytes above it are what may be resident.
// Used from one thread.
class FreeHeapRelease {
public:
    explicit FreeHeapRelease(std::size_t worthBytes) : worthBytes(worthBytes) {}

    // Whether, with freeBytes free now, a release is due.
    bool due(std::size_t freeBytes);
    // After a release, with freeBytes free.
    void released(std::size_t freeBytes) { leastFree = freeBytes; }
    // Looks at the heap and releases it when due; whether it did.
    bool releaseIfDue();

private:
    std::size_t const worthBytes;
    // Before the first release nothing free has been given back.
    std::size_t leastFree = 0;
};

}  // namespace OstrelIot
