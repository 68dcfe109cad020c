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

TEST_F(LoginThrottleTest, AtTheCapTheLongestQuietAddressThatWasNeverShutOutLeavesAndForgottenOnesAreSweptAway) {
    LoginThrottle small({.maxAddresses = 3}, [this] { return clock; });
    for (auto const* address : {"a", "b", "c"}) {
        small.failed(address);
        clock += 1ms;
    }
    small.failed("a");  // now the most recent
    small.failed("d");  // over the cap: "b" is the longest quiet
    EXPECT_EQ(small.trackedAddresses(), 3u);
    for (int i = 0; i < 4; ++i) small.failed("b");  // back, and counted afresh
    EXPECT_EQ(small.waitBefore("b"), 0ms);
    EXPECT_EQ(small.failed("b"), 1s);

    clock += 10min;
    small.failed("e");
    EXPECT_EQ(small.trackedAddresses(), 1u) << "the forgotten ones left with the new address";

    // A flood of addresses never grows the memory past the cap.
    for (int i = 0; i < 10000; ++i) small.failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_EQ(small.trackedAddresses(), 3u);
}

// A guesser with more addresses than the table holds must not push his own
// shut-out addresses out to start afresh with them.
TEST_F(LoginThrottleTest, AShutOutAddressStaysThroughAFloodOfNewAddressesWhichThenShareOneSlowRate) {
    LoginThrottle small({.maxAddresses = 3}, [this] { return clock; });
    for (int i = 0; i < 5; ++i) small.failed("10.0.0.1");
    ASSERT_EQ(small.waitBefore("10.0.0.1"), 1s);

    // Addresses never shut out make room for each other.
    for (int i = 0; i < 1000; ++i) {
        auto const address = "10.2.0." + std::to_string(i % 250);
        ASSERT_EQ(small.waitBefore(address), 0ms) << i;
        small.failed(address);
    }
    EXPECT_EQ(small.waitBefore("10.0.0.1"), 1s) << "still shut out";

    // Once every kept address is shut out, the others share one check a second.
    for (auto const* address : {"10.3.0.1", "10.3.0.2"}) {
        for (int i = 0; i < 5; ++i) small.failed(address);
    }
    EXPECT_EQ(small.waitBefore("10.4.0.1"), 0ms) << "the shared check";
    EXPECT_EQ(small.failed("10.4.0.1"), 0ms);
    EXPECT_EQ(small.trackedAddresses(), 3u) << "not kept";
    EXPECT_EQ(small.waitBefore("10.4.0.2"), 1s);
    EXPECT_EQ(small.waitBefore("10.4.0.1"), 1s);
    clock += 1s;
    EXPECT_EQ(small.waitBefore("10.4.0.2"), 0ms);
    EXPECT_EQ(small.waitBefore("10.4.0.3"), 1s);
    EXPECT_EQ(small.waitBefore("10.0.0.1"), 0ms) << "its own shut-out has ended";
}

TEST(LoginThrottleHosts, AddressesCountByTheHostBehindThem) {
    struct Case {
        char const* address;
        char const* host;
    };
    for (auto const& [address, host] : std::initializer_list<Case>{
             {"192.0.2.7", "192.0.2.7"},
             {"::ffff:192.0.2.7", "192.0.2.7"},
             {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
             {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
             {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
             {"::1", "::/64"},
             {"not an address", "not an address"},
         }) {
        EXPECT_EQ(LoginThrottle::hostOf(address), host) << address;
    }
}

TEST_F(LoginThrottleTest, TheAddressesOfOneIpv6Slash64ShareTheirFailures) {
    for (int i = 0; i < 4; ++i) throttle.failed("2001:db8:1:2::" + std::to_string(i + 1));
    EXPECT_EQ(throttle.failed("2001:db8:1:2:ffff::9"), 1s);
    EXPECT_EQ(throttle.waitBefore("2001:db8:1:2:1234::1"), 1s);
    EXPECT_EQ(throttle.waitBefore("2001:db8:1:3::1"), 0ms) << "another /64";
    EXPECT_EQ(throttle.waitBefore("192.0.2.1"), 0ms);
}

// What a success clears: only the failures of its own name from its own
// address; those at other names, and other addresses, stay.
TEST_F(LoginThrottleTest, ASuccessForgetsOnlyTheFailuresOfItsNameFromItsAddress) {
    struct Case {
        char const* what;
        char const* succeededAddress;
        char const* succeededName;
        milliseconds fifthFailure;
    };
    for (auto const& [what, succeededAddress, succeededName, fifthFailure] : std::initializer_list<Case>{
             {"the name that failed", "10.0.0.1", "admin", 0ms},
             {"the name that failed, in other case", "10.0.0.1", "ADMIN", 0ms},
             {"another name", "10.0.0.1", "operator", 1s},
             {"the name from another address", "10.0.0.2", "admin", 1s},
         }) {
        LoginThrottle fresh({}, [this] { return clock; });
        for (int i = 0; i < 4; ++i) fresh.failed("10.0.0.1", "admin");
        fresh.succeeded(succeededAddress, succeededName);
        EXPECT_EQ(fresh.failed("10.0.0.1", "admin"), fifthFailure) << what;
    }
}

// Four guesses at one name and a login to another, over and over, never
// reset the count.
TEST_F(LoginThrottleTest, InterleavedSuccessesAtAnotherNameDoNotKeepAGuesserGoing) {
    milliseconds shutOut{0};
    for (int round = 0; round < 5 && shutOut == 0ms; ++round) {
        for (int i = 0; i < 4 && shutOut == 0ms; ++i) shutOut = throttle.failed("10.0.0.1", "admin");
        throttle.succeeded("10.0.0.1", "operator");
    }
    EXPECT_EQ(shutOut, 1s);
    EXPECT_EQ(throttle.waitBefore("10.0.0.2"), 0ms) << "a user at another address logs in";
}
