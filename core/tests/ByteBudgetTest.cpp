#include "ostrel/core/ByteBudget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using OstrelIot::ByteBudget;

// Tickets hold their bytes until they are gone, also when the counter is
// gone before them (a stopped loop drops its jobs after its owner).
TEST(ByteBudget, TicketsHoldTheirBytesUntilTheyAreGone) {
    auto queue = std::make_unique<ByteBudget>(100);
    auto first = queue->take(60);
    ASSERT_TRUE(first);
    EXPECT_FALSE(queue->take(41)) << "60 + 41 is past 100";
    EXPECT_EQ(queue->held(), 60u) << "a refused take holds nothing";
    auto second = queue->take(40);
    ASSERT_TRUE(second);
    EXPECT_EQ(queue->held(), 100u);
    first.reset();
    EXPECT_EQ(queue->held(), 40u);
    EXPECT_TRUE(queue->take(60));
    queue.reset();
    second.reset();
}
