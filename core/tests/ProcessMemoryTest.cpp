#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot {

namespace {

// Resident anonymous memory of this process, in MB.
double residentAnonymousMegabytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) return std::stod(line.substr(8)) / 1024.0;
    }
    return 0;
}

// The shape the start leaves: many small blocks freed below one still in
// use, which glibc alone never gives back. Returns the one in use.
std::unique_ptr<char[]> freeBlocksBelowOneInUse(std::size_t blocks) {
    constexpr std::size_t blockSize = 4096;
    std::vector<std::unique_ptr<char[]>> freed;
    freed.reserve(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
        freed.emplace_back(new char[blockSize]);
        // Touched, so that the pages are resident.
        for (std::size_t at = 0; at < blockSize; at += 512) freed.back()[at] = 1;
    }
    auto stillInUse = std::make_unique<char[]>(blockSize);
    freed.clear();
    freed.shrink_to_fit();
    return stillInUse;
}

constexpr std::size_t MiB = 1024 * 1024;

}  // namespace

// What may be resident is the free memory above the least that was free
// since the last release: the rest was given back and not taken again.
TEST(FreeHeapRelease, ReleasesOnlyWhenEnoughMayHaveComeBackResident) {
    struct Look {
        std::size_t freeBytes;
        bool due;
        char const* what;
    };
    Look const looks[] = {
        {2 * MiB, false, "the few megabytes the services churn"},
        {3 * MiB, false, "still below what is worth a pause"},
        {6 * MiB, true, "nothing given back yet, and enough free"},
        {7 * MiB, false, "one more than was given back"},
        {2 * MiB, false, "taken again: the least free since the release falls"},
        {6 * MiB, true, "what was taken and freed again is resident"},
        {6 * MiB, false, "just given back"},
    };
    FreeHeapRelease release(4 * MiB);
    for (auto const& look : looks) {
        bool const due = release.due(look.freeBytes);
        EXPECT_EQ(due, look.due) << look.what << " (" << look.freeBytes / MiB << " MiB free)";
        if (due) release.released(look.freeBytes);
    }
}

// A pass that held the heap past its bound spaces the next of its kind: it
// waits one look, after a second such pass three, then seven, up to a
// bound; one within the bound ends the waiting. The looks between releases
// are short, and end only the looks' own waiting.
TEST(FreeHeapRelease, APassPastItsBoundSpacesTheNextOfItsKind) {
    using std::chrono::nanoseconds;
    nanoseconds const past = FreeHeapRelease::PASS_BOUND + std::chrono::microseconds(1);
    nanoseconds const within = FreeHeapRelease::PASS_BOUND;
    struct Pass {
        nanoseconds took;
        unsigned waited;
        char const* what;
    };
    Pass const passes[] = {
        {past, 1, "after one past the bound, one look"},
        {past, 3, "after a second, three"},
        {past, 7, "after a third, seven"},
        {within, 0, "one within the bound ends it"},
        {past, 1, "and the next past it begins again at one"},
    };

    FreeHeapRelease release(4 * MiB);
    std::size_t freeBytes = 8 * MiB;
    // The looks until a release is due, none of them long.
    auto looksWaited = [&] {
        unsigned waited = 0;
        for (;; ++waited) {
            if (release.skipsLook()) ADD_FAILURE() << "a short look left out";
            release.looked(nanoseconds(0));
            if (release.due(freeBytes) || waited > FreeHeapRelease::MOST_LOOKS_WAITED) return waited;
        }
    };
    EXPECT_EQ(looksWaited(), 0u) << "nothing given back yet";
    for (auto const& pass : passes) {
        release.released(freeBytes, pass.took);
        freeBytes += 8 * MiB;
        EXPECT_EQ(looksWaited(), pass.waited) << pass.what;
    }
    unsigned waited = 0;
    for (int i = 0; i < 8; ++i) {
        release.released(freeBytes, past);
        freeBytes += 8 * MiB;
        waited = looksWaited();
    }
    EXPECT_EQ(waited, FreeHeapRelease::MOST_LOOKS_WAITED) << "the waiting has a bound";

    // The looks at the heap the same way: each walks every free block.
    for (auto const& pass : passes) {
        release.looked(pass.took);
        unsigned skipped = 0;
        while (release.skipsLook() && skipped <= FreeHeapRelease::MOST_LOOKS_WAITED) ++skipped;
        EXPECT_EQ(skipped, pass.waited) << pass.what << " (looks)";
    }
}

// The steps of releaseIfDue on the test program's own heap, without the
// judgement of what a release costs now, which depends on the machine.
TEST(FreeHeapRelease, GivesBackWhatWasFreedOnceAndOnlyOnce) {
    if (Testing::UNDER_ADDRESS_SANITIZER) {
        GTEST_SKIP() << "the sanitizer's allocator, not glibc's heap, holds the freed blocks";
    }
    FreeHeapRelease release(16 * MiB);
    auto releaseIfDue = [&] {
        if (!release.due(freeHeapBytes())) return false;
        releaseFreeHeap();
        release.released(freeHeapBytes());
        return true;
    };
    // Whatever the test program had freed before.
    releaseIfDue();
    EXPECT_FALSE(releaseIfDue()) << "nothing was freed since the last look";

    auto const stillInUse = freeBlocksBelowOneInUse(16'384);  // 64 MB
    double const before = residentAnonymousMegabytes();
    EXPECT_TRUE(releaseIfDue()) << freeHeapBytes() / MiB << " MiB free";
    double const after = residentAnonymousMegabytes();
    EXPECT_GT(before - after, 32.0) << "resident before " << before << " MB, after " << after << " MB";
    EXPECT_FALSE(releaseIfDue()) << "all of it was given back";
    EXPECT_NE(stillInUse.get(), nullptr);
}

TEST(ProcessMemory, FreeBlocksBelowOneInUseGoBackToTheSystem) {
    if (Testing::UNDER_ADDRESS_SANITIZER) {
        GTEST_SKIP() << "the sanitizer's allocator, not glibc's heap, holds the freed blocks";
    }
    auto const stillInUse = freeBlocksBelowOneInUse(16'384);  // 64 MB

    double const before = residentAnonymousMegabytes();
    releaseFreeHeap();
    double const after = residentAnonymousMegabytes();
    EXPECT_GT(before - after, 32.0) << "resident before " << before << " MB, after " << after << " MB";
    EXPECT_NE(stillInUse.get(), nullptr);
}

}  // namespace OstrelIot
