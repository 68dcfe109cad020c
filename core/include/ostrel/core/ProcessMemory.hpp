#pragma once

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
// resident below the first block still in use. Costs a walk over the free
// blocks, a few milliseconds at most; the host calls it every few seconds.
void releaseFreeHeap();

}  // namespace OstrelIot
