#include "RecentAlertCreations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

using namespace OstrelIot::AlertNotifier;

namespace {

constexpr std::int64_t MIN_TIME = std::numeric_limits<std::int64_t>::min();

// What a creation learns at each step: whether the time is this
// connection's alone, and which alert of definition 7 it already has.
struct Step {
    char const* what;
    std::function<void(RecentAlertCreations&)> change;
    std::int64_t time;
    bool covered;
    std::optional<std::uint64_t> found;
};

TEST(RecentAlertCreations, RemembersOnlyWhatTheFileCannotHoldFromOthers) {
    RecentAlertCreations recent;
    Step const steps[] = {
        {"a new file covers every time", [](auto&) {}, MIN_TIME + 1, true, std::nullopt},
        {"the file's newest alert bounds it", [](auto& r) { r.storedUntil(100); }, 100, false, std::nullopt},
        {"an older bound does not lower it", [](auto& r) { r.storedUntil(50); }, 100, false, std::nullopt},
        {"a remembered alert is found", [](auto& r) { r.remember(200, 7, 1); }, 200, true, 1},
        {"another definition's alert at that time is apart", [](auto& r) { r.remember(200, 8, 2); }, 200, true, 1},
        {"a gone alert is no longer found", [](auto& r) { r.forgetGone(1); }, 200, true, std::nullopt},
        {"nor is one before a retention cut-off",
         [](auto& r) {
             r.remember(300, 7, 3);
             r.forgetBefore(301);
         },
         300, false, std::nullopt},
        {"after it, creations are remembered again", [](auto& r) { r.remember(400, 7, 4); }, 400, true, 4},
        {"a rolled back batch hands all back to the file", [](auto& r) { r.forgetAll(); }, 400, false, std::nullopt},
        {"the earliest cut-off there is changes nothing", [](auto& r) { r.forgetBefore(MIN_TIME); }, 401, true,
         std::nullopt},
    };
    for (auto const& step : steps) {
        step.change(recent);
        EXPECT_EQ(recent.covers(step.time), step.covered) << step.what;
        EXPECT_EQ(recent.find(step.time, 7), step.found) << step.what;
    }
}

TEST(RecentAlertCreations, TheOldestTimesGoBackToTheFileBeyondTheBound) {
    RecentAlertCreations recent;
    std::int64_t const times = 5000;
    for (std::int64_t time = 1; time <= times; ++time) recent.remember(time, 7, static_cast<std::uint64_t>(time));
    EXPECT_FALSE(recent.covers(1));
    EXPECT_EQ(recent.find(1, 7), std::nullopt);
    EXPECT_TRUE(recent.covers(times));
    EXPECT_EQ(recent.find(times, 7), static_cast<std::uint64_t>(times));
    // A forgotten alert's end finds nothing to forget.
    recent.forgetGone(1);
    EXPECT_EQ(recent.find(times, 7), static_cast<std::uint64_t>(times));
}

// The end of an alert costs the same whether its time holds few alerts or
// the thousands one tag batch raises: compared within the run, the cost per
// end at a time of 20,000 alerts against that at times of one alert each.
TEST(RecentAlertCreations, AnEndCostsNoMoreAmongTheAlertsOfItsTime) {
    using Clock = std::chrono::steady_clock;
    // The best of a few rounds: a round the machine interrupted says nothing.
    auto const perEnd = [](std::uint64_t alerts, bool oneTime) {
        auto best = Clock::duration::max();
        for (int round = 0; round < 3; ++round) {
            RecentAlertCreations recent;
            for (std::uint64_t id = 1; id <= alerts; ++id) {
                recent.remember(oneTime ? 1 : static_cast<std::int64_t>(id), id, id);
            }
            auto const start = Clock::now();
            for (std::uint64_t id = 1; id <= alerts; ++id) recent.forgetGone(id);
            best = std::min(best, Clock::now() - start);
            EXPECT_EQ(recent.find(1, 1), std::nullopt);
        }
        return std::chrono::duration<double, std::nano>(best).count() / static_cast<double>(alerts);
    };
    // Fewer than the times remembered, so that none leaves on its own.
    auto const spread = perEnd(4000, false);
    auto const together = perEnd(20000, true);
    EXPECT_LT(together, 10 * spread) << "ns per end: " << together << " at one time, " << spread << " apart";
}

}  // namespace
