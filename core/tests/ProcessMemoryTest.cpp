#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <gtest/gtest.h>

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

}  // namespace

// The shape the start leaves: many small blocks freed below one still in use,
// which glibc alone never gives back.
TEST(ProcessMemory, FreeBlocksBelowOneInUseGoBackToTheSystem) {
    if (Testing::UNDER_ADDRESS_SANITIZER) {
        GTEST_SKIP() << "the sanitizer's allocator, not glibc's heap, holds the freed blocks";
    }
    constexpr std::size_t blockSize = 4096;
    constexpr std::size_t blocks = 16'384;  // 64 MB
    std::vector<std::unique_ptr<char[]>> freed;
    freed.reserve(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
        freed.emplace_back(new char[blockSize]);
        // Touched, so that the pages are resident.
        for (std::size_t at = 0; at < blockSize; at += 512) freed.back()[at] = 1;
    }
    auto const stillInUse = std::make_unique<char[]>(blockSize);
    freed.clear();
    freed.shrink_to_fit();

    double const before = residentAnonymousMegabytes();
    releaseFreeHeap();
    double const after = residentAnonymousMegabytes();
    EXPECT_GT(before - after, 32.0) << "resident before " << before << " MB, after " << after << " MB";
    EXPECT_NE(stillInUse.get(), nullptr);
}

}  // namespace OstrelIot
