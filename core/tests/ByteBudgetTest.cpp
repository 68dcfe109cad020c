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

// A client (by its address) holds at most its share, by tickets and by
// counted holds alike, and what it gives back is its own again; the other
// clients fill the rest of the budget, and nobody passes the whole.
TEST(ByteBudget, AClientHoldsAtMostItsShareAndTheOthersTheRest) {
    auto budget = std::make_unique<ByteBudget>(100, 40);
    auto first = budget->take("10.0.0.1", 30);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget->take("10.0.0.1", 11)) << "30 + 11 is past the share of 40";
    EXPECT_FALSE(budget->hold("10.0.0.1", 11));
    EXPECT_EQ(budget->heldBy("10.0.0.1"), 30u) << "a refused take holds nothing";
    EXPECT_TRUE(budget->hold("10.0.0.1", 10));

    auto second = budget->take("10.0.0.2", 40);
    ASSERT_TRUE(second);
    EXPECT_FALSE(budget->hold("10.0.0.3", 21)) << "within its share, past the budget";
    EXPECT_TRUE(budget->hold("10.0.0.3", 20));
    EXPECT_EQ(budget->held(), 100u);

    budget->release("10.0.0.1", 10);
    first.reset();
    EXPECT_EQ(budget->heldBy("10.0.0.1"), 0u);
    EXPECT_EQ(budget->held(), 60u);
    EXPECT_TRUE(budget->hold("10.0.0.1", 40));
    budget->release("10.0.0.1", 1000);
    EXPECT_EQ(budget->held(), 60u) << "never more than the client holds";
    budget.reset();
    second.reset();
}
