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

// The steps of releaseIfDue, without the judgement of what a release costs
// now, which depends on the machine.
bool releaseIfDue(FreeHeapRelease& release) {
    if (!release.due(residentBesidesHeapInUse())) return false;
    releaseFreeHeap();
    release.released(residentBesidesHeapInUse());
    return true;
}

}  // namespace

// What may be given back is what is resident beside the heap in use above
// the least there was since the last release: that much could not be.
TEST(FreeHeapRelease, ReleasesOnlyWhenEnoughHasComeBackResident) {
    struct Look {
        std::size_t residentBytes;
        bool due;
        char const* what;
    };
    Look const looks[] = {
        {2 * MiB, false, "the few megabytes the services churn"},
        {3 * MiB, false, "still below what is worth a pause"},
        {6 * MiB, true, "nothing given back yet, and enough resident"},
        {7 * MiB, false, "one more than could not be given back"},
        {2 * MiB, false, "taken into use again: the floor falls"},
        {6 * MiB, true, "what was taken and freed again is resident"},
        {6 * MiB, false, "just given back"},
    };
    FreeHeapRelease release(4 * MiB);
    for (auto const& look : looks) {
        bool const due = release.due(look.residentBytes);
        EXPECT_EQ(due, look.due) << look.what << " (" << look.residentBytes / MiB << " MiB resident)";
        if (due) release.released(look.residentBytes);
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
    std::size_t residentBytes = 8 * MiB;
    // The looks until a release is due, none of them long.
    auto looksWaited = [&] {
        unsigned waited = 0;
        for (;; ++waited) {
            if (release.skipsLook()) ADD_FAILURE() << "a short look left out";
            release.looked(nanoseconds(0));
            if (release.due(residentBytes) || waited > FreeHeapRelease::MOST_LOOKS_WAITED) return waited;
        }
    };
    EXPECT_EQ(looksWaited(), 0u) << "nothing given back yet";
    for (auto const& pass : passes) {
        release.released(residentBytes, pass.took);
        residentBytes += 8 * MiB;
        EXPECT_EQ(looksWaited(), pass.waited) << pass.what;
    }
    unsigned waited = 0;
    for (int i = 0; i < 8; ++i) {
        release.released(residentBytes, past);
        residentBytes += 8 * MiB;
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

// The steps of releaseIfDue on the test program's own heap. Between two
// looks the running services take free blocks and give them back again and
// again: the free bytes a look sees stay the same, while the pages touched
// meanwhile are resident once more, and are given back all the same.
TEST(FreeHeapRelease, GivesBackWhatWasFreedOnceAndWhatCameBackResident) {
    if (Testing::UNDER_ADDRESS_SANITIZER) {
        GTEST_SKIP() << "the sanitizer's allocator, not glibc's heap, holds the freed blocks";
    }
    FreeHeapRelease release(16 * MiB);
    // Whatever the test program had freed before.
    releaseIfDue(release);
    EXPECT_FALSE(releaseIfDue(release)) << "nothing was freed since the last look";

    auto const stillInUse = freeBlocksBelowOneInUse(16'384);  // 64 MB
    double before = residentAnonymousMegabytes();
    EXPECT_TRUE(releaseIfDue(release)) << freeHeapBytes() / MiB << " MiB free";
    double after = residentAnonymousMegabytes();
    EXPECT_GT(before - after, 32.0) << "resident before " << before << " MB, after " << after << " MB";
    EXPECT_FALSE(releaseIfDue(release)) << "all of it was given back";

    // The same blocks taken, written and freed again between two looks.
    auto const freeBefore = freeHeapBytes();
    auto const alsoInUse = freeBlocksBelowOneInUse(16'384);
    auto const freeAfter = freeHeapBytes();
    EXPECT_LT(freeBefore > freeAfter ? freeBefore - freeAfter : freeAfter - freeBefore, 4 * MiB)
        << "the free bytes a look sees: " << freeBefore / MiB << " and " << freeAfter / MiB << " MiB";
    before = residentAnonymousMegabytes();
    EXPECT_TRUE(releaseIfDue(release)) << "the churned pages are resident again";
    after = residentAnonymousMegabytes();
    EXPECT_GT(before - after, 32.0) << "resident before " << before << " MB, after " << after << " MB";
    EXPECT_FALSE(releaseIfDue(release)) << "all of it was given back";
    EXPECT_NE(stillInUse.get(), nullptr);
    EXPECT_NE(alsoInUse.get(), nullptr);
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
