#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace OstrelIot;
using namespace std::chrono_literals;

namespace {

TimePoint const T0{std::chrono::hours(24 * 365 * 50)};

TagUpdate update(std::string id, std::uint32_t index, TimePoint time, std::optional<std::uint32_t> session = {}) {
    return TagUpdate{std::move(id), "", session, {TagFieldValue{index, 1.0, time}}};
}

bool stale(TagSnapshotGuard const& guard, TagUpdate const& update) {
    return guard.stale(update, update.values.front());
}

class TagSnapshotGuardTest : public ::testing::Test {
protected:
    void TearDown() override { loop->stop(); }

    // Runs on the loop, after every marker posted so far.
    template <class Fn>
    void onLoop(Fn fn) {
        loop->callInContextReturn<bool>([&] {
            fn();
            return true;
        });
    }

    std::shared_ptr<ServiceAsioHandler> loop = std::make_shared<ServiceAsioHandler>(ServiceName{"guard"});
    TagSnapshotGuard guard{loop};
};

// Until its marker runs, a snapshot's element is stale only when older than
// the snapshot's value, on the global scope, for that very element.
TEST_F(TagSnapshotGuardTest, OnlyOlderGlobalValuesOfNotedElementsAreStaleUntilTheMarker) {
    struct Case {
        char const* what;
        TagUpdate update;
        bool stale;
    };
    Case const cases[] = {
        {"older", update("t1", 2, T0 - 1ms), true},
        {"as old", update("t1", 2, T0), false},
        {"newer", update("t1", 2, T0 + 1ms), false},
        {"a session's own", update("t1", 2, T0 - 1s, 7u), false},
        {"another element", update("t1", 1, T0 - 1s), false},
        {"an element past the noted ones", update("t1", 3, T0 - 1s), false},
        {"another tag", update("t2", 2, T0 - 1s), false},
    };
    onLoop([&] {
        guard.note(Tag{"t1", "", {TagFieldValue{2, 5.0, T0}}});
        guard.seal();
        for (auto const& c : cases) EXPECT_EQ(stale(guard, c.update), c.stale) << c.what;
    });
    onLoop([&] {
        EXPECT_FALSE(guard.active());
        for (auto const& c : cases) EXPECT_FALSE(stale(guard, c.update)) << c.what;
    });
}

// A second snapshot before the first one's marker ran: the first marker
// releases what only the first noted, the second keeps its own until its own
// marker.
TEST_F(TagSnapshotGuardTest, EachElementIsGuardedUntilTheMarkerOfTheSnapshotThatNotedIt) {
    auto const first = update("first", 0, T0 - 1ms);
    auto const second = update("second", 0, T0 - 1ms);
    std::promise<void> checked;
    // Each marker is posted after the next step, so the steps run: first
    // noted, second noted, first marker, check, second marker.
    onLoop([&] {
        guard.note("first", 0, T0);
        loop->callInContext([&] {
            guard.note("second", 0, T0);
            EXPECT_TRUE(stale(guard, first));
            loop->callInContext([&] {
                EXPECT_FALSE(stale(guard, first));
                EXPECT_TRUE(stale(guard, second));
                EXPECT_TRUE(guard.active());
                checked.set_value();
            });
            guard.seal();
        });
        guard.seal();
    });
    checked.get_future().wait();
    onLoop([] {});
    onLoop([&] {
        EXPECT_FALSE(guard.active());
        EXPECT_FALSE(stale(guard, second));
    });
}

// A service whose batches wait in a queue of its own after the loop's runs
// the marker itself, once the batches queued before it were looked at:
// until then an older element stays stale, however often the loop ran.
TEST_F(TagSnapshotGuardTest, AMarkerPostedThroughTheServicesOwnQueueGuardsUntilThatQueueRunsIt) {
    std::deque<std::function<void()>> queued;
    TagSnapshotGuard own([&queued](std::function<void()> marker) { queued.push_back(std::move(marker)); });
    auto const older = update("t1", 0, T0 - 1ms);
    onLoop([&] {
        own.note("t1", 0, T0);
        own.seal();
    });
    onLoop([&] {
        EXPECT_TRUE(stale(own, older)) << "the loop ran, the service's queue did not";
        ASSERT_EQ(queued.size(), 1u);
        queued.front()();
        EXPECT_FALSE(own.active());
        EXPECT_FALSE(stale(own, older));
    });
}

// No marker can run without a loop: nothing is held.
TEST(TagSnapshotGuardWithoutLoop, HoldsNothing) {
    auto stopped = std::make_shared<ServiceAsioHandler>(ServiceName{"stopped"});
    stopped->stop();
    for (auto const& loop : {std::shared_ptr<ServiceAsioHandler>{}, stopped}) {
        TagSnapshotGuard guard(loop);
        guard.note("t1", 0, T0);
        guard.seal();
        EXPECT_FALSE(guard.active());
        EXPECT_FALSE(stale(guard, update("t1", 0, T0 - 1ms)));
    }
    TagSnapshotGuard withoutPost(TagSnapshotGuard::PostMarker{});
    withoutPost.note("t1", 0, T0);
    withoutPost.seal();
    EXPECT_FALSE(withoutPost.active());
}

using Testing::HEAP_FIGURES;
using Testing::heapInUse;

// What a client can make a guard note: the last elements of long arrays,
// one by one or as a reading gives them, and readings of other elements
// again and again while the marker of the one before waits. What the guard
// holds follows the elements it guards, not their indexes nor all it ever
// noted, and each is still guarded.
TEST_F(TagSnapshotGuardTest, WhatItHoldsFollowsTheElementsStillGuarded) {
    constexpr std::uint32_t FAR = 1'000'000;
    constexpr std::size_t READINGS = 400;
    constexpr std::uint32_t PER_READING = 1000;
    struct Case {
        char const* what;
        std::function<void(TagSnapshotGuard&)> note;
        // A guarded element, and what the guard may hold at most.
        TagUpdate older;
        std::size_t bound;
    };
    std::deque<std::function<void()>> markers;
    Case const cases[] = {
        {"the last element of long arrays, by reading",
         [](TagSnapshotGuard& own) {
             for (int t = 0; t < 4; ++t) own.note(Tag{"far" + std::to_string(t), "", {TagFieldValue{FAR, 1.0, T0}}});
         },
         update("far3", FAR, T0 - 1ms), 64 * 1024},
        {"the last element of long arrays, one by one",
         [](TagSnapshotGuard& own) {
             for (int t = 0; t < 4; ++t) own.note("far" + std::to_string(t), FAR, T0);
         },
         update("far3", FAR, T0 - 1ms), 64 * 1024},
        {"other elements again and again, one marker waiting",
         [&markers](TagSnapshotGuard& own) {
             for (std::size_t r = 0; r < READINGS; ++r) {
                 Tag tag{"t" + std::to_string(r), "", {}};
                 for (std::uint32_t e = 0; e < PER_READING; ++e) tag.values.emplace_back(e, 1.0, T0);
                 own.note(tag);
                 own.seal();
                 // The one before runs: this one's stays waiting.
                 if (markers.size() > 1) {
                     markers.front()();
                     markers.pop_front();
                 }
             }
         },
         update("t" + std::to_string(READINGS - 1), PER_READING - 1, T0 - 1ms), 1024 * 1024},
    };
    for (auto const& c : cases) {
        markers.clear();
        TagSnapshotGuard own([&markers](std::function<void()> marker) { markers.push_back(std::move(marker)); });
        auto const before = heapInUse();
        c.note(own);
        auto const held = heapInUse() - std::min(heapInUse(), before);
        if (HEAP_FIGURES) {
            EXPECT_LT(held, c.bound) << c.what;
        }
        EXPECT_TRUE(stale(own, c.older)) << c.what;
        EXPECT_TRUE(own.active()) << c.what;
    }
}

}  // namespace
