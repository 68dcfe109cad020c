/*
 * Checks how AlertLogDepth reads a day count from a JSON value, warning once about a refused one,
 * and how it turns a count into a cutoff time.
 */
#include "AlertLogDepth.hpp"

#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;
using namespace std::chrono_literals;

TEST(AlertLogDepth, DayCountsAndRefusedValues) {
    OstrelIot::Testing::LogCapture log;
    AlertLogDepth depth;
    EXPECT_EQ(depth.days(30), 30u);
    EXPECT_EQ(depth.days(0), 0u);
    // A fraction is cut off, not rounded.
    EXPECT_EQ(depth.days(2.9), 2u);
    EXPECT_EQ(depth.days(4294967295u), 4294967295u);
    EXPECT_TRUE(log.texts().empty()) << log.dump();

    // -0.5 must be refused although cutting its fraction would give 0, and 4294967296 is one past
    // the largest count accepted above.
    for (auto const& refused :
         {nlohmann::json(-1), nlohmann::json(-0.5), nlohmann::json(4294967296LL), nlohmann::json(1e300),
          nlohmann::json("30"), nlohmann::json(nullptr), nlohmann::json::array({30}), nlohmann::json(true)}) {
        SCOPED_TRACE(refused.dump());
        EXPECT_EQ(depth.days(refused), std::nullopt);
        EXPECT_EQ(depth.days(refused), std::nullopt);  // asked again: no second warning
    }
    EXPECT_EQ(log.count("alert-notifier: Alert.LogDepth"), 8u) << log.dump();
    EXPECT_TRUE(log.containsExactly("alert-notifier: Alert.LogDepth -1 is no day count: no old alerts are deleted"));
    EXPECT_TRUE(
        log.containsExactly("alert-notifier: Alert.LogDepth \"30\" is no day count: no old alerts are deleted"));
}

TEST(AlertLogDepth, CutoffNeverLiesInTheFuture) {
    TimePoint const now{1'700'000'000'000ms};
    // Zero days give no cutoff at all, rather than now.
    EXPECT_EQ(AlertLogDepth::cutoff(now, 0), std::nullopt);
    EXPECT_EQ(AlertLogDepth::cutoff(now, 1), now - 24h);
    EXPECT_EQ(AlertLogDepth::cutoff(now, 30), now - 30 * 24h);
    // This many days are about 3.7e17 ms, far more than the 1.7e12 ms of now. The exact result is
    // left open; it must exist and lie before now, which a wrapped multiplication could break.
    auto const longest = AlertLogDepth::cutoff(now, 4294967295u);
    ASSERT_TRUE(longest);
    EXPECT_LT(*longest, now);
}
