#include "ostrel/core/LoginThrottle.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

class LoginThrottleTest : public ::testing::Test {
protected:
    LoginThrottle::Clock::time_point clock{std::chrono::hours(1)};
    LoginThrottle throttle{{}, [this] { return clock; }};

    void failTimes(std::string const& address, int times) {
        for (int i = 0; i < times; ++i) throttle.failed(address);
    }
};

}  // namespace

TEST_F(LoginThrottleTest, TheFifthFailureShutsTheAddressOutAndEachFurtherOneForADoublingTimeUpToAMinute) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(throttle.waitBefore("10.0.0.1"), 0ms);
        EXPECT_EQ(throttle.failed("10.0.0.1"), 0ms) << i;
    }
    std::vector<milliseconds> delays;
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(throttle.waitBefore("10.0.0.1"), 0ms) << "the last shut-out has ended";
        delays.push_back(throttle.failed("10.0.0.1"));
        EXPECT_EQ(throttle.waitBefore("10.0.0.1"), delays.back());
        EXPECT_EQ(throttle.waitBefore("10.0.0.2"), 0ms) << "another address is not touched";
        clock += delays.back() / 2;
        EXPECT_EQ(throttle.waitBefore("10.0.0.1"), delays.back() - delays.back() / 2);
        EXPECT_EQ(LoginThrottle::retryAfterSeconds(throttle.waitBefore("10.0.0.1")),
                  std::chrono::ceil<std::chrono::seconds>(delays.back() - delays.back() / 2).count());
        clock += delays.back() - delays.back() / 2;
    }
    EXPECT_EQ(delays, (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));

    // A success forgets every failure.
    throttle.succeeded("10.0.0.1");
    EXPECT_EQ(throttle.trackedAddresses(), 0u);
    failTimes("10.0.0.1", 4);
    EXPECT_EQ(throttle.waitBefore("10.0.0.1"), 0ms);
    EXPECT_EQ(throttle.failed("10.0.0.1"), 1s);
}

TEST_F(LoginThrottleTest, FailuresOlderThanTheWindowAfterTheLastShutOutAreForgotten) {
    failTimes("10.0.0.1", 4);
    clock += 59s;
    EXPECT_EQ(throttle.failed("10.0.0.1"), 1s) << "five failures within a minute";

    clock += 1s + 60s;  // a minute of quiet after the shut-out ended
    EXPECT_EQ(throttle.waitBefore("10.0.0.1"), 0ms);
    EXPECT_EQ(throttle.trackedAddresses(), 0u) << "forgotten when asked";
    failTimes("10.0.0.1", 4);
    EXPECT_EQ(throttle.failed("10.0.0.1"), 1s) << "counted afresh";

    // Without asking in between, a new failure after the quiet minute starts afresh too.
    clock += 61s;
    EXPECT_EQ(throttle.failed("10.0.0.1"), 0ms);
}

TEST_F(LoginThrottleTest, AtTheCapTheLongestQuietAddressLeavesFirstAndForgottenOnesAreSweptAway) {
    LoginThrottle small({.maxAddresses = 3}, [this] { return clock; });
    for (auto const* address : {"a", "b", "c"}) {
        for (int i = 0; i < 6; ++i) small.failed(address);
        clock += 1ms;
    }
    small.failed("a");  // now the most recent
    small.failed("d");  // over the cap: "b" is the longest quiet
    EXPECT_EQ(small.trackedAddresses(), 3u);
    EXPECT_EQ(small.waitBefore("b"), 0ms);
    EXPECT_GT(small.waitBefore("a"), 0ms);
    EXPECT_GT(small.waitBefore("c"), 0ms);

    clock += 10min;
    small.failed("e");
    EXPECT_EQ(small.trackedAddresses(), 1u) << "the forgotten ones left with the new address";

    // A flood of addresses never grows the memory past the cap.
    for (int i = 0; i < 10000; ++i) small.failed("flood " + std::to_string(i));
    EXPECT_EQ(small.trackedAddresses(), 3u);
}
