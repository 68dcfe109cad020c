#include "ostrel/core/ProcessMemory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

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

std::size_t residentBesidesHeapInUse() {
    static auto const pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto const heap = ::mallinfo2();
    // "size resident shared ...", in pages; the shared ones are the pages of
    // files (the program, its libraries) and of shared memory.
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    std::size_t shared = 0;
    if (!(statm >> size >> resident >> shared) || shared > resident) return 0;
    auto const anonymous = (resident - shared) * pageSize;
    // Blocks with pages of their own count in use whole, written or not.
    auto const inUse = heap.uordblks + heap.hblkhd;
    return anonymous > inUse ? anonymous - inUse : 0;
}

std::chrono::nanoseconds pageReleaseTime() {
    // A page of its own, outside the heap: taking it away holds no arena.
    static auto const pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    static void* const page = ::mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return std::chrono::nanoseconds::max();
    auto best = std::chrono::nanoseconds::max();
    // The best of a few: one try may lose the processor midway.
    for (int i = 0; i < 3; ++i) {
        *static_cast<char volatile*>(page) = 1;
        auto const start = std::chrono::steady_clock::now();
        ::madvise(page, pageSize, MADV_DONTNEED);
        best = std::min(best, std::chrono::nanoseconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

double processorPressure() {
    // "some avg10=1.23 avg60=... total=..." on its first line.
    std::ifstream file("/proc/pressure/cpu");
    std::string word;
    while (file >> word) {
        if (word.starts_with("avg10=")) {
            try {
                return std::stod(word.substr(6)) / 100;
            } catch (std::exception const&) {
                return 0;
            }
        }
    }
    return 0;
}

bool FreeHeapRelease::Spacing::waits() {
    if (left == 0) return false;
    --left;
    return true;
}

void FreeHeapRelease::Spacing::after(std::chrono::nanoseconds took) {
    step = took > PASS_BOUND ? std::min(2 * step + 1, MOST_LOOKS_WAITED) : 0;
    left = step;
}

bool FreeHeapRelease::due(std::size_t residentBytes) {
    leastResident = std::min(leastResident, residentBytes);
    bool const spaced = releases.waits();
    return !spaced && residentBytes - leastResident >= worthBytes;
}

void FreeHeapRelease::released(std::size_t residentBytes, std::chrono::nanoseconds took) {
    leastResident = residentBytes;
    releases.after(took);
}

bool FreeHeapRelease::releaseIfDue() {
    using Clock = std::chrono::steady_clock;
    if (skipsLook()) return false;
    // When a release would cost too much now, so may the look: it walks
    // the same free blocks, every arena's under its lock (tens of thousands
    // of them in a heap that scripts keep busy, 20 ms and more on a loaded
    // machine). A dip of the free bytes meanwhile goes unseen, which leaves
    // more resident, never less.
    if (!affordable(pageReleaseTime(), processorPressure())) return false;
    auto const lookStart = Clock::now();
    auto const resident = residentBesidesHeapInUse();
    looked(Clock::now() - lookStart);
    if (!due(resident)) return false;
    auto const releaseStart = Clock::now();
    releaseFreeHeap();
    auto const left = residentBesidesHeapInUse();
    released(left, Clock::now() - releaseStart);
    return true;
}

}  // namespace OstrelIot
