#include "ostrel/core/LowDescriptors.hpp"
#include "ostrel/testing/DescriptorFlood.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OstrelIot {

namespace {

using Testing::DescriptorFlood;

ino_t inodeOf(int descriptor) {
    struct stat status {};
    EXPECT_EQ(::fstat(descriptor, &status), 0);
    return status.st_ino;
}

int openHigh(char const* path) {
    int const descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    EXPECT_GE(descriptor, LowDescriptors::SELECT_LIMIT) << "the flood left a low number free";
    return descriptor;
}

}  // namespace

// One test: the reserve is the process's own, and the cases build on what
// the earlier ones left in it.
TEST(LowDescriptors, ReservedSlotsTakeHighDescriptorsAndStayReservedAfterwards) {
    auto const reserved = LowDescriptors::reserve(2);
    ASSERT_GE(reserved, 2u);
    DescriptorFlood flood;
    ASSERT_TRUE(flood.ok()) << flood.reason();

    // A high descriptor moves into a slot and is the same open file there.
    int const high = openHigh("/proc/self/exe");
    auto const file = inodeOf(high);
    int const low = LowDescriptors::moveBelowSelectLimit(high);
    ASSERT_GE(low, 0);
    EXPECT_LT(low, LowDescriptors::SELECT_LIMIT);
    EXPECT_EQ(inodeOf(low), file);
    EXPECT_EQ(::fcntl(high, F_GETFD), -1) << "the high number is closed";
    EXPECT_NE(::fcntl(low, F_GETFD) & FD_CLOEXEC, 0) << "kept out of programs the process starts";

    // Closing gives the slot back to the reserve, not to the next open().
    LowDescriptors::close(low);
    EXPECT_NE(inodeOf(low), file);
    int const next = openHigh("/dev/null");
    ::close(next);

    // Every slot in use: the next one has nowhere to go and stays as it was.
    std::vector<int> taken;
    for (std::size_t i = 0; i < reserved; ++i) {
        int const moved = LowDescriptors::moveBelowSelectLimit(openHigh("/dev/null"));
        ASSERT_GE(moved, 0);
        ASSERT_LT(moved, LowDescriptors::SELECT_LIMIT);
        taken.push_back(moved);
    }
    int const extra = openHigh("/dev/null");
    errno = 0;
    EXPECT_EQ(LowDescriptors::moveBelowSelectLimit(extra), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_NE(::fcntl(extra, F_GETFD), -1) << "left open for the caller";
    ::close(extra);
    for (int const slot : taken) LowDescriptors::close(slot);

    // A descriptor below the limit needs no slot.
    EXPECT_EQ(LowDescriptors::moveBelowSelectLimit(0), 0);
}

TEST(LowDescriptors, TheOpenFileLimitIsRaisedUpToTheHardLimitOnly) {
    auto const raised = raiseOpenFileLimit(2048);
    EXPECT_GE(raised, 1024u);
    EXPECT_EQ(raiseOpenFileLimit(1), raised) << "never lowered";
}

}  // namespace OstrelIot
