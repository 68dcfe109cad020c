#pragma once

#include <chrono>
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
// while it walks the free blocks and hands their pages back, one system call
// per block, and every thread that allocates meanwhile waits for it: tens to
// hundreds of milliseconds on a loaded machine, however little there is to
// give back. Called now and then, it goes through FreeHeapRelease.
void releaseFreeHeap();

// The bytes free inside the heap arenas, given back or not (a walk of the
// arenas' lists under their locks, no system call).
std::size_t freeHeapBytes();

// Of the process's resident anonymous memory, what the heap does not hold in
// use: the free heap pages that are resident, and what is not the heap's
// (thread stacks, the script engine's own chunks). The same walk of the
// arenas as freeHeapBytes, and the kernel's count of resident pages.
std::size_t residentBesidesHeapInUse();

// How long the system takes, now, to take one resident page of this process
// away (the best of a few tries): what each free block given back costs, as
// the release does it. Taking a page means flushing it from the address
// caches of every processor that runs one of the program's threads, so it is
// a few microseconds on a quiet board and milliseconds when the machine is
// loaded or the threads are busy on every core.
std::chrono::nanoseconds pageReleaseTime();

// The share of the last 10 s in which some thread of the machine waited for
// a processor (the kernel's pressure figure), 0 to 1; 0 when the kernel
// does not say.
double processorPressure();

// Releases the free heap only when enough of it has become resident since
// the last release, and only when the release can be done within a few
// milliseconds: the pause of every loop that allocates during one (a
// screen's pushed value, an answer) is paid for megabytes, not for the few
// the running services free and take again all the time, and never for
// seconds. What comes back resident is judged by the kernel's count
// (residentBesidesHeapInUse), not by the free bytes: the running services
// take free blocks and give them back many times between two looks (a
// batch of tag updates, a screen's message), and each time the pages they
// touched stay resident while the free bytes a look sees are the same. What
// was resident beside the heap in use right after a release could not be
// given back; the least of it since the release is the floor, and what a
// look sees above it may be given back.
//
// glibc's release cannot be stopped or split (every arena, every free block
// at once), so its cost is judged before it starts: it makes a system call
// per free block it gives back, tens to hundreds of them (measured: 7 to 632
// per arena, 1.1 s for 632 on a loaded machine), and it waits while taking
// one page away costs more than PAGE_RELEASE_BOUND, or while threads wait
// for a processor more than PRESSURE_BOUND of the time: a release that
// loses its processor midway holds every arena's waiters until it gets it
// back (1.2 s with one page taken in 46 us, threads waiting 95 % of the
// time). So does the look, which walks the same free blocks under the same
// locks. A look or a release that
// held the heap longer than PASS_BOUND all the same spaces the next of its
// kind: it waits one look, after a second such pass three, then seven, and
// so on up to MOST_LOOKS_WAITED, until one stays within the bound. Used
// from one thread.
class FreeHeapRelease {
public:
    // What a write or a pushed value may wait for the heap.
    static constexpr std::chrono::milliseconds PASS_BOUND{5};
    // A hundredth of it: a release of a hundred blocks within the bound.
    static constexpr std::chrono::microseconds PAGE_RELEASE_BOUND{50};
    // Above it the release's few milliseconds of work are likely cut by
    // waits for a processor; a quiet board is far below.
    static constexpr double PRESSURE_BOUND = 0.5;
    // About two minutes at the host's look every 2 s.
    static constexpr unsigned MOST_LOOKS_WAITED = 63;

    explicit FreeHeapRelease(std::size_t worthBytes) : worthBytes(worthBytes) {}

    // Whether this look is left out, after looks that held the heap too
    // long (each call is a look).
    bool skipsLook() { return looks.waits(); }
    // After a look that held the heap that long.
    void looked(std::chrono::nanoseconds took) { looks.after(took); }
    // Whether, with residentBytes resident beside the heap in use now
    // (residentBesidesHeapInUse), a release is due (each call is a look,
    // which a release spaced after a long one waits).
    bool due(std::size_t residentBytes);
    // Whether a look or a due release may start, taking one page away
    // costing that long under that processor pressure.
    static bool affordable(std::chrono::nanoseconds pageRelease, double pressure) {
        return pageRelease <= PAGE_RELEASE_BOUND && pressure <= PRESSURE_BOUND;
    }
    // After a release that held the heap that long, with residentBytes
    // resident beside the heap in use after it.
    void released(std::size_t residentBytes, std::chrono::nanoseconds took = {});
    // Looks at the heap and releases it when due, each when affordable;
    // whether it released.
    bool releaseIfDue();

private:
    // The looks a kind of pass waits after passes past the bound: after
    // one 1, then 3, 7, ...; after one within it none.
    struct Spacing {
        unsigned step = 0;
        unsigned left = 0;
        bool waits();
        void after(std::chrono::nanoseconds took);
    };

    std::size_t const worthBytes;
    // Before the first release nothing free has been given back.
    std::size_t leastResident = 0;
    Spacing looks;
    Spacing releases;
};

}  // namespace OstrelIot
