// The order the push follows through the batches: how many look-ups by id
// a poll costs, however its buffer cut it into batches.
#include "PublishOrder.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

using OstrelIot::TessalWebserver::PublishOrder;

namespace {

struct Entry {
    std::string id;
    std::uint32_t number = 0;
};

// A subscriber's table of `size` entries ("t0", "t1", ...) and the push's
// use of the order: the guess, checked by id, else a look-up.
class Follower {
public:
    explicit Follower(std::size_t size) : entries(size) {
        for (std::size_t i = 0; i < size; ++i) {
            entries[i] = {"t" + std::to_string(i), static_cast<std::uint32_t>(i)};
            byId.emplace(entries[i].id, &entries[i]);
        }
        order.reset(size);
    }
    // The entry of the id, or null; counts the look-ups.
    Entry const* take(std::string const& id) {
        if (auto const* guess = order.guess(); guess != nullptr && guess->id == id) {
            order.confirmed();
            return guess;
        }
        ++lookUps;
        auto const found = byId.find(id);
        if (found == byId.end()) return nullptr;
        order.found(found->second, found->second->number);
        return found->second;
    }

    std::vector<Entry> entries;
    std::unordered_map<std::string, Entry const*> byId;
    PublishOrder<Entry const> order;
    std::size_t lookUps = 0;
};

}  // namespace

// Once a poll has been seen, the next polls cost one look-up each (where the
// order wraps round), wherever the batches were cut, and one for each tag
// outside the table: the guess stays on the tag after it.
TEST(PublishOrderTest, APollCostsOneLookUpWhereverItsBatchesBegin) {
    struct Case {
        char const* what;
        std::size_t tableSize;
        std::size_t pollSize;         // the driver's tags; those past the table are on no screen
        std::size_t skipEvery;        // a tag on no screen every so many (0: none)
        std::size_t expectedPerPoll;  // look-ups of each poll after the first
    };
    for (auto const c :
         {Case{"every tag on the screen", 1000, 1000, 0, 1}, Case{"a few tags on no screen", 1000, 1000, 100, 1 + 10},
          Case{"the screen shows the first half", 500, 1000, 0, 501}}) {
        Follower follower(c.tableSize);
        auto idOf = [&](std::size_t tag) {
            bool const off = tag >= c.tableSize || (c.skipEvery != 0 && tag % c.skipEvery == c.skipEvery - 1);
            return off ? "x" + std::to_string(tag) : "t" + std::to_string(tag);
        };
        // The first poll teaches the order.
        for (std::size_t tag = 0; tag < c.pollSize; ++tag) {
            auto const* entry = follower.take(idOf(tag));
            if (entry != nullptr) {
                EXPECT_EQ(entry->id, idOf(tag));
            }
        }
        // Batch boundaries play no part: the polls run on without a break.
        for (int poll = 0; poll < 3; ++poll) {
            follower.lookUps = 0;
            for (std::size_t tag = 0; tag < c.pollSize; ++tag) {
                auto const* entry = follower.take(idOf(tag));
                ASSERT_EQ(entry == nullptr, idOf(tag)[0] == 'x') << c.what << ", tag " << tag;
                if (entry != nullptr) {
                    EXPECT_EQ(entry->id, idOf(tag)) << c.what;
                }
            }
            EXPECT_EQ(follower.lookUps, c.expectedPerPoll) << c.what << ", poll " << poll;
        }
    }
}

// A changed order of the driver (or the tags of a second driver between)
// costs look-ups, never a wrong entry; the order holds each entry once.
TEST(PublishOrderTest, AnotherOrderFindsTheRightEntriesAndTheOrderStaysWithinTheTable) {
    Follower follower(100);
    for (std::size_t tag = 0; tag < 100; ++tag) follower.take("t" + std::to_string(tag));
    // Backwards, then every third, then the first order again.
    for (std::size_t tag = 100; tag-- > 0;) EXPECT_EQ(follower.take("t" + std::to_string(tag))->number, tag);
    for (std::size_t tag = 0; tag < 100; tag += 3) EXPECT_EQ(follower.take("t" + std::to_string(tag))->number, tag);
    follower.lookUps = 0;
    for (std::size_t tag = 0; tag < 100; ++tag) EXPECT_EQ(follower.take("t" + std::to_string(tag))->number, tag);
    EXPECT_LE(follower.lookUps, 1u) << "the order learnt first is kept";
    // A number outside the table is not kept.
    Entry stray{"stray", 100};
    follower.order.found(&stray, stray.number);
    EXPECT_NE(follower.order.guess(), &stray);
}
