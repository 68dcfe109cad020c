// The alert and record changes that wait for the operator server's loop:
// published on the notifier's and data management's threads (here several
// at once) while the loop takes them, or takes nothing for a while.
#include "GridChangesWaiting.hpp"

#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver;

namespace {

// The loop of the round the puts name (ServiceRuntime counts from 1).
constexpr std::uint64_t ROUND = 1;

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

// The grids as the loop leaves them with what it takes: each alert's state.
struct Grids {
    std::map<std::uint64_t, AlertState> states;

    void apply(AlertChangesWaiting::Taken const& taken) {
        if (taken.everyItemLeaves) {
            std::erase_if(states, [](auto const& item) { return item.second == AlertState::Ended; });
        }
        for (auto const& change : taken.changes) {
            if (change.leaves) {
                states.erase(change.item.id);
            } else {
                states[change.item.id] = change.item.state;
            }
        }
    }
    std::set<std::uint64_t> open() const {
        std::set<std::uint64_t> ids;
        for (auto const& [id, state] : states) {
            if (state != AlertState::Ended) ids.insert(id);
        }
        return ids;
    }
};

// Publishers raise alerts, let them go and end every second one, while the
// loop takes what waits; a bound of a few alerts makes them cut ended alerts
// all the time, and let them go for the mark now and then. Every open alert
// reaches the loop in its last state, and so does the end of every alert
// the loop saw open; none comes in an older state after a newer one, an
// open alert is never cut, and the grids list as open exactly the alerts
// still open.
TEST(GridChangesWaiting, WhatThePublishersPutReachesTheLoopInItsNewestState) {
    constexpr std::uint64_t PUBLISHERS = 4;
    constexpr std::uint64_t ALERTS = 2000;
    AlertChangesWaiting waiting(64 * 1024);
    std::atomic<std::uint64_t> done{0};
    std::map<std::uint64_t, std::vector<std::pair<int, bool>>> seen;
    Grids grids;
    std::thread loop([&] {
        while (true) {
            bool const last = done == PUBLISHERS;
            auto const taken = waiting.take();
            for (auto const& change : taken.changes) {
                seen[change.item.id].emplace_back(stepOf(change.item.state), change.leaves);
            }
            grids.apply(taken);
            if (last) break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> publishers;
    for (std::uint64_t p = 0; p < PUBLISHERS; ++p) {
        publishers.emplace_back([&, p] {
            for (std::uint64_t i = 0; i < ALERTS; ++i) {
                auto const id = p * ALERTS + i;
                waiting.put(alertOf(id, AlertState::Active, 4000), ROUND);
                waiting.put(alertOf(id, AlertState::GoneUnacknowledged, 4000), ROUND);
                if (id % 2 == 0) waiting.put(alertOf(id, AlertState::Ended, 4000), ROUND);
            }
            ++done;
        });
    }
    for (auto& publisher : publishers) publisher.join();
    loop.join();

    std::set<std::uint64_t> open;
    for (std::uint64_t id = 1; id < PUBLISHERS * ALERTS; id += 2) {
        open.insert(id);
        EXPECT_TRUE(seen.contains(id)) << "alert " << id;
    }
    EXPECT_EQ(grids.open(), open);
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

using OstrelIot::Testing::HEAP_FIGURES;
using OstrelIot::Testing::MemoryPeak;

DmItem recordOf(std::int32_t id) { return DmItem{"orders", id, 1, {{"Text", TagValue(std::string(64, 'r'))}}}; }

// While the loop takes nothing, floods of the kinds a session can raise:
// one record saved over and over, and distinct records by the ten
// thousand, each cut to its key. What waits stays within its bound and so
// does the heap it takes: the keys go for one mark that lets every record
// leave the grids.
TEST(GridChangesWaiting, FloodsOfRecordsWhileTheLoopTakesNothingStayWithinTheBound) {
    constexpr std::size_t BOUND = 256 * 1024;
    RecordChangesWaiting waiting(BOUND);
    MemoryPeak heap;
    std::size_t heldPeak = 0;
    auto const look = [&] {
        heap.sample();
        heldPeak = std::max(heldPeak, waiting.heldBytes());
    };
    for (int i = 0; i < 300'000; ++i) {
        waiting.put(recordOf(1), ROUND);
        if (i % 1000 == 0) look();
    }
    for (std::int32_t id = 2; id < 60'000; ++id) {
        waiting.put(recordOf(id), ROUND);
        if (id % 1000 == 0) look();
    }
    EXPECT_LE(heldPeak, BOUND + 1024);
    if (HEAP_FIGURES) {
        EXPECT_LT(heap.growth(), 3 * BOUND);
    }
    auto const taken = waiting.take();
    EXPECT_TRUE(taken.everyItemLeaves);
    ASSERT_FALSE(taken.changes.empty());
    EXPECT_EQ(taken.changes.back().item.id, 59'999);
    EXPECT_FALSE(waiting.take().everyItemLeaves) << "the mark is taken once";
}

// The same with alerts: the grids list some alerts as open, and while the
// loop takes nothing alerts are raised and ended by the ten thousand, half
// of the listed ones end and new ones open. What waits stays within its
// bound (the open alerts' own entries besides), and what the loop then
// takes, applied to the grids as the loop applies it, leaves them listing
// exactly the alerts still open: none lost, none ended listed as open.
TEST(GridChangesWaiting, FloodsOfEndedAlertsWhileTheLoopTakesNothingStayWithinTheBoundAndLoseNoOpenAlert) {
    constexpr std::size_t BOUND = 256 * 1024;
    constexpr std::uint64_t LISTED = 100;
    constexpr std::uint64_t RAISED = 60'000;
    AlertChangesWaiting waiting(BOUND);
    Grids grids;
    for (std::uint64_t id = 1; id <= LISTED; ++id) waiting.put(alertOf(id, AlertState::Active, 64), ROUND);
    grids.apply(waiting.take());

    MemoryPeak heap;
    std::size_t heldPeak = 0;
    std::set<std::uint64_t> open;
    for (std::uint64_t id = LISTED / 2 + 1; id <= LISTED; ++id) open.insert(id);
    for (std::uint64_t i = 0; i < RAISED; ++i) {
        auto const id = 1000 + i;
        waiting.put(alertOf(id, AlertState::Active, 64), ROUND);
        // Every thousandth stays open; the others end at once.
        if (i % 1000 == 0) {
            open.insert(id);
        } else {
            waiting.put(alertOf(id, AlertState::Ended, 64), ROUND);
        }
        // Half of the listed ones end, in the midst of the flood.
        if (i % 600 == 0 && i / 600 < LISTED / 2) {
            waiting.put(alertOf(i / 600 + 1, AlertState::Ended, 64), ROUND);
        }
        if (i % 100 == 0) {
            heldPeak = std::max(heldPeak, waiting.heldBytes());
            heap.sample();
        }
    }
    // The open alerts' entries and the keys of the listed ones that ended
    // are a few KiB besides the bound.
    EXPECT_LE(heldPeak, BOUND + 64 * 1024);
    if (HEAP_FIGURES) {
        EXPECT_LT(heap.growth(), 3 * BOUND);
    }

    grids.apply(waiting.take());
    EXPECT_EQ(grids.open(), open);
}

}  // namespace
