#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <gtest/gtest.h>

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

TEST(FreeHeapRelease, GivesBackWhatWasFreedOnceAndOnlyOnce) {
    if (Testing::UNDER_ADDRESS_SANITIZER) {
        GTEST_SKIP() << "the sanitizer's allocator, not glibc's heap, holds the freed blocks";
    }
    FreeHeapRelease release(16 * MiB);
    // Whatever the test program had freed before.
    release.releaseIfDue();
    EXPECT_FALSE(release.releaseIfDue()) << "nothing was freed since the last look";

    auto const stillInUse = freeBlocksBelowOneInUse(16'384);  // 64 MB
    double const before = residentAnonymousMegabytes();
    EXPECT_TRUE(release.releaseIfDue()) << freeHeapBytes() / MiB << " MiB free";
    double const after = residentAnonymousMegabytes();
    EXPECT_GT(before - after, 32.0) << "resident before " << before << " MB, after " << after << " MB";
    EXPECT_FALSE(release.releaseIfDue()) << "all of it was given back";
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
