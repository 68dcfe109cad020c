// The alert changes that wait for the operator server's loop: published on
// the notifier's thread (here several at once) while the loop takes them.
#include "GridChangesWaiting.hpp"

#include "ostrel/testing/Sanitizers.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver;

namespace {

Alert alertOf(std::uint64_t id, AlertState state, std::size_t textBytes) {
    Alert alert;
    alert.id = id;
    alert.definitionNumber = id % 7;
    alert.state = state;
    alert.texts[0] = std::string(textBytes, 't');
    return alert;
}

// The order of the states one alert passes through in these tests.
int stepOf(AlertState state) {
    switch (state) {
        case AlertState::Active: return 0;
        case AlertState::GoneUnacknowledged: return 1;
        default: return 2;
    }
}

// Publishers raise alerts, let them go and end every second one, while the
// loop takes what waits; a bound of a few alerts makes them cut ended alerts
// all the time. Every alert reaches the loop in its last state, none in an
// older state after a newer one, and an open alert is never cut.
TEST(GridChangesWaiting, WhatThePublishersPutReachesTheLoopInItsNewestState) {
    constexpr std::uint64_t PUBLISHERS = 4;
    constexpr std::uint64_t ALERTS = 2000;
    AlertChangesWaiting waiting(64 * 1024);
    std::atomic<std::uint64_t> done{0};
    std::map<std::uint64_t, std::vector<std::pair<int, bool>>> seen;
    std::thread loop([&] {
        while (true) {
            bool const last = done == PUBLISHERS;
            for (auto& change : waiting.take().changes) {
                seen[change.item.id].emplace_back(stepOf(change.item.state), change.leaves);
            }
            if (last) break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> publishers;
    for (std::uint64_t p = 0; p < PUBLISHERS; ++p) {
        publishers.emplace_back([&, p] {
            for (std::uint64_t i = 0; i < ALERTS; ++i) {
                auto const id = p * ALERTS + i;
                waiting.put(alertOf(id, AlertState::Active, 4000));
                waiting.put(alertOf(id, AlertState::GoneUnacknowledged, 4000));
                if (id % 2 == 0) waiting.put(alertOf(id, AlertState::Ended, 4000));
            }
            ++done;
        });
    }
    for (auto& publisher : publishers) publisher.join();
    loop.join();

    ASSERT_EQ(seen.size(), PUBLISHERS * ALERTS);
    for (auto const& [id, changes] : seen) {
        for (std::size_t i = 1; i < changes.size(); ++i) {
            EXPECT_LT(changes[i - 1].first, changes[i].first) << "alert " << id;
        }
        EXPECT_EQ(changes.back().first, id % 2 == 0 ? 2 : 1) << "alert " << id;
        for (auto const& [step, leaves] : changes) {
            if (leaves) {
                EXPECT_EQ(step, 2) << "alert " << id << ": only ended alerts are cut";
            }
        }
    }
}

// The heap the main arena has in use: figures of a sanitizer's allocator say
// nothing.
#if defined(__SANITIZE_THREAD__)
constexpr bool HEAP_FIGURES = false;
#else
constexpr bool HEAP_FIGURES = !OstrelIot::Testing::UNDER_ADDRESS_SANITIZER;
#endif

std::size_t heapInUse() { return ::mallinfo2().uordblks; }

DmItem recordOf(std::int32_t id) { return DmItem{"orders", id, 1, {{"Text", TagValue(std::string(64, 'r'))}}}; }

// While the loop takes nothing, floods of the kinds a session can raise:
// one record saved over and over, and distinct records by the ten
// thousand, each cut to its key. What waits stays within its bound and so
// does the heap it takes: the keys go for one mark that lets every record
// leave the grids.
TEST(GridChangesWaiting, FloodsOfRecordsWhileTheLoopTakesNothingStayWithinTheBound) {
    constexpr std::size_t BOUND = 256 * 1024;
    RecordChangesWaiting waiting(BOUND);
    auto const heapBefore = heapInUse();
    std::size_t heapPeak = 0;
    std::size_t heldPeak = 0;
    auto const look = [&] {
        heapPeak = std::max(heapPeak, heapInUse() - std::min(heapInUse(), heapBefore));
        heldPeak = std::max(heldPeak, waiting.heldBytes());
    };
    for (int i = 0; i < 300'000; ++i) {
        waiting.put(recordOf(1));
        if (i % 1000 == 0) look();
    }
    for (std::int32_t id = 2; id < 60'000; ++id) {
        waiting.put(recordOf(id));
        if (id % 1000 == 0) look();
    }
    EXPECT_LE(heldPeak, BOUND + 1024);
    if (HEAP_FIGURES) {
        EXPECT_LT(heapPeak, 3 * BOUND);
    }
    auto const taken = waiting.take();
    EXPECT_TRUE(taken.everyItemLeaves);
    ASSERT_FALSE(taken.changes.empty());
    EXPECT_EQ(taken.changes.back().item.id, 59'999);
    EXPECT_FALSE(waiting.take().everyItemLeaves) << "the mark is taken once";
}

}  // namespace
