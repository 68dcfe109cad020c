// What waits for the driver thread when it is held: each key's newest
// value, in arrival order, within the bound.
#include "ostrel/driver/ValueHandOver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using HandOver = ValueHandOver<int, std::string>;

std::vector<std::pair<int, std::string>> taken(HandOver& handOver) {
    std::vector<HandOver::Entry> entries;
    handOver.take(entries);
    std::vector<std::pair<int, std::string>> result;
    for (auto& entry : entries) result.emplace_back(entry.key, entry.value);
    return result;
}

TEST(ValueHandOver, WithinTheBoundEveryValueArrivesInOrder) {
    HandOver handOver(100);
    EXPECT_TRUE(handOver.add(1, "a", 10));
    EXPECT_FALSE(handOver.add(1, "b", 10));
    EXPECT_FALSE(handOver.add(2, "c", 10));
    EXPECT_EQ(taken(handOver), (std::vector<std::pair<int, std::string>>{{1, "a"}, {1, "b"}, {2, "c"}}));
    // Taken: the next value is the first of a new batch.
    EXPECT_TRUE(handOver.add(1, "d", 10));
}

TEST(ValueHandOver, PastTheBoundOnlyTheNewestOfEachKeyIsKeptInArrivalOrder) {
    HandOver handOver(50);
    handOver.add(1, "1a", 10);
    handOver.add(2, "2a", 10);
    handOver.add(1, "1b", 10);
    handOver.add(3, "3a", 10);
    handOver.add(2, "2b", 10);
    handOver.add(1, "1c", 10);
    EXPECT_EQ(handOver.takeDropped(), 3u);
    EXPECT_LE(handOver.heldBytes(), 50u);
    EXPECT_EQ(taken(handOver), (std::vector<std::pair<int, std::string>>{{3, "3a"}, {2, "2b"}, {1, "1c"}}));
}

TEST(ValueHandOver, ABatchAddedAtOnceCountsLikeSingleValues) {
    HandOver handOver(25);
    std::vector<HandOver::Entry> burst{{7, "x", 10}, {7, "y", 10}, {8, "z", 10}};
    EXPECT_TRUE(handOver.add(burst));
    EXPECT_TRUE(burst.empty());
    EXPECT_EQ(taken(handOver), (std::vector<std::pair<int, std::string>>{{7, "y"}, {8, "z"}}));
}

// More keys than the bound allows for: all their newest values stay, and
// the memory grows with the keys, not with the values sent.
TEST(ValueHandOver, ManyKeysKeepTheirNewestValueAndTheHeldBytesFollowTheKeys) {
    HandOver handOver(100);
    for (int round = 0; round < 1000; ++round) {
        for (int key = 0; key < 20; ++key) handOver.add(key, std::to_string(round), 10);
    }
    EXPECT_LE(handOver.heldBytes(), 2 * 20 * 10u);
    auto const values = taken(handOver);
    ASSERT_GE(values.size(), 20u);
    for (int key = 0; key < 20; ++key) {
        auto const last = values[values.size() - 20 + static_cast<std::size_t>(key)];
        EXPECT_EQ(last, std::make_pair(key, std::string("999")));
    }
}

TEST(ValueHandOver, AddedFromAnotherThreadWhileTakenNothingIsLost) {
    HandOver handOver(1 << 20);
    std::thread producer([&] {
        for (int i = 0; i < 10000; ++i) handOver.add(i, "v", 1);
    });
    std::vector<HandOver::Entry> entries;
    std::size_t count = 0;
    while (count < 10000) {
        handOver.take(entries);
        count += entries.size();
    }
    producer.join();
    EXPECT_EQ(count, 10000u);
}

}  // namespace
