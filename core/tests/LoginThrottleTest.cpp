#include "ostrel/core/LoginThrottle.hpp"

#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <vector>

using namespace OstrelIot;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

class LoginThrottleTest : public ::testing::Test {
protected:
    LoginThrottle::Clock::time_point clock{std::chrono::hours(1)};
    // Per address alone: the budget per name has tests of its own below.
    LoginThrottle throttle{{.nameShutOutAfter = 0}, [this] { return clock; }};

    void failTimes(std::string const& address, int times) {
        for (int i = 0; i < times; ++i) throttle.failed(address);
    }

    // For the tests of the tokens' key: a throttle signing with `key`, a
    // token it hands out, and whether it takes a token on a fresh address
    // while the name is on its slow rate.
    std::unique_ptr<LoginThrottle> throttleWith(std::string key) {
        return std::make_unique<LoginThrottle>(LoginThrottleSettings{.tokenKey = std::move(key)},
                                               [this] { return clock; });
    }
    static std::string tokenOf(LoginThrottle& throttle) {
        throttle.admit("10.90.0.1", "admin");
        return throttle.succeeded("10.90.0.1", "admin");
    }
    static bool earns(LoginThrottle& throttle, std::string const& token) {
        for (int i = 0; i < 10; ++i) throttle.admit("10.91.0." + std::to_string(i + 1), "admin");
        return throttle.admit("10.92.0.1", "admin", token) == 0ms;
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
    LoginThrottle small({.maxAddresses = 3, .nameShutOutAfter = 0}, [this] { return clock; });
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
    LoginThrottle small({.maxAddresses = 3, .nameShutOutAfter = 0}, [this] { return clock; });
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
    EXPECT_EQ(small.waitBefore("10.4.0.1"), 2s) << "in turn, behind the one that asked first";
    clock += 1s;
    EXPECT_EQ(small.waitBefore("10.4.0.2"), 0ms);
    EXPECT_EQ(small.waitBefore("10.4.0.3"), 2s);
    clock += 1s;
    EXPECT_EQ(small.waitBefore("10.4.0.3"), 1s) << "its turn comes after 10.4.0.1's";
    EXPECT_EQ(small.waitBefore("10.4.0.1"), 0ms);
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

namespace {

// One guess at the name from the address, as a route makes it: asked first,
// and judged (here: wrong) only when let through.
bool guessed(LoginThrottle& throttle, std::string const& address, std::string_view name) {
    if (throttle.waitBefore(address, name) > 0ms) return false;
    throttle.failed(address, name);
    return true;
}

}  // namespace

// A guesser with many addresses stays below every address's limit; the
// name he guesses is what holds him.
TEST_F(LoginThrottleTest, ManyAddressesGuessingOneNameAreHeldToOneCheckAtATimeWhichSlowsWhileTheyGoOn) {
    LoginThrottle flooded({}, [this] { return clock; });
    int judged = 0;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 200; ++i) judged += guessed(flooded, "10.5.0." + std::to_string(i), "admin") ? 1 : 0;
    }
    EXPECT_EQ(judged, 10) << "the name's budget, then its slow rate";
    EXPECT_GT(flooded.waitBefore("10.6.0.1", "ADMIN"), 0ms) << "any address, the name without regard to case";
    EXPECT_EQ(flooded.waitBefore("10.6.0.1", "operator"), 0ms) << "another name is not touched";
    EXPECT_EQ(flooded.waitBefore("10.6.0.1"), 0ms);

    // One check per slot; each failure makes the next slot twice as far
    // away, up to the cap.
    LoginThrottle named({}, [this] { return clock; });
    for (int i = 0; i < 10; ++i) guessed(named, "10.5.1." + std::to_string(i), "admin");
    std::vector<milliseconds> slots;
    for (int i = 0; i < 8; ++i) {
        auto const asker = "10.6.1." + std::to_string(i);
        auto const wait = named.waitBefore(asker, "admin");
        slots.push_back(wait);
        clock += wait;
        EXPECT_TRUE(guessed(named, asker, "admin")) << i;
    }
    EXPECT_EQ(slots, (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));

    // The user himself gets in at his turn; his success takes back only his
    // own check, and the rate goes on for everybody else.
    clock += named.waitBefore("10.7.0.1", "admin");
    ASSERT_EQ(named.admit("10.7.0.1", "admin"), 0ms);
    named.succeeded("10.7.0.1", "admin");
    EXPECT_GT(named.waitBefore("10.7.0.2", "admin"), 0ms);
    EXPECT_EQ(named.trackedNames(), 1u);

    // A window of quiet after the last slot ends it.
    clock += 30s + 60s;
    EXPECT_EQ(named.waitBefore("10.8.1.1", "admin"), 0ms);
    EXPECT_EQ(named.trackedNames(), 0u);
}

// Guesses at one name admitted all at once, none answered yet, from many
// addresses of either family: a guesser gets the budget of the name (ten),
// or of the one host he has (five), however he spreads or writes his
// addresses; a host is an IPv4 address in either form, or an IPv6 /64.
TEST_F(LoginThrottleTest, GuessesAtANameFromManyAddressesOfEitherFamilyGetNoMoreThanItsBudget) {
    struct Case {
        char const* what;
        std::function<std::string(int)> address;
        int judged;
    };
    auto const hex = [](int i) {
        char text[8];
        std::snprintf(text, sizeof text, "%x", i);
        return std::string(text);
    };
    std::vector<Case> const cases{
        {"IPv4 addresses", [](int i) { return "10.40." + std::to_string(i / 250) + "." + std::to_string(i % 250); },
         10},
        {"IPv6 /64s of one /48", [&](int i) { return "2001:db8:40:" + hex(i) + "::1"; }, 10},
        {"IPv6 /64s of many /48s", [&](int i) { return "2001:db8:" + hex(i) + ":1::1"; }, 10},
        {"addresses of one IPv6 /64", [&](int i) { return "2001:db8:41:1:" + hex(i) + "::" + hex(i + 1); }, 5},
        {"one IPv4 address written either way",
         [](int i) { return i % 2 == 0 ? std::string("10.42.0.1") : std::string("::ffff:10.42.0.1"); }, 5},
    };
    for (auto const& c : cases) {
        LoginThrottle guessed({}, [this] { return clock; });
        int judged = 0;
        for (int i = 0; i < 800; ++i) judged += guessed.admit(c.address(i), "admin") == 0ms ? 1 : 0;
        EXPECT_EQ(judged, c.judged) << c.what;
        EXPECT_GT(guessed.waitBefore(c.address(800), "admin"), 0ms) << c.what;
    }
}

// Checks whose answers come later are each counted when admitted: a burst
// of them from one address gets the address's limit, not all of them. A
// success takes its own check back.
TEST_F(LoginThrottleTest, AnAdmittedCheckCountsAsFailedUntilItsSuccessClearsIt) {
    int admitted = 0;
    for (int i = 0; i < 60; ++i) admitted += throttle.admit("10.20.0.1", "admin") == 0ms ? 1 : 0;
    EXPECT_EQ(admitted, 5) << "unanswered, each counted";
    EXPECT_EQ(throttle.shutOutFor("10.20.0.1"), 1s);

    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(throttle.admit("10.20.0.2", "operator"), 0ms) << round;
        throttle.succeeded("10.20.0.2", "operator");
    }
    EXPECT_EQ(throttle.trackedAddresses(), 1u) << "the successes left nothing counted";
    EXPECT_EQ(throttle.shutOutFor("10.20.0.2"), 0ms);
}

// While many addresses hold a name on its slow rate: an address that passed
// the name's password before is not held by it (its own failures still
// count), and one that asks for the first time goes ahead of those that
// keep failing.
TEST_F(LoginThrottleTest, TheOwnerGetsInWhileOthersGuessHisName) {
    LoginThrottle named({.nameShutOutAfter = 30}, [this] { return clock; });
    ASSERT_EQ(named.admit("10.30.0.1", "admin"), 0ms);
    named.succeeded("10.30.0.1", "admin");
    // Twenty guessers, each of whom has failed at the name.
    auto const guesser = [](int i) { return "10.31.0." + std::to_string(i + 1); };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) named.admit(guesser(i), "admin");
    }
    ASSERT_GT(named.waitBefore(guesser(0), "admin"), 0ms) << "the name is on its slow rate";

    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(named.admit("10.30.0.1", "admin"), 0ms) << "known, at once";
        named.succeeded("10.30.0.1", "admin");
    }
    for (int i = 0; i < 5; ++i) named.admit("10.30.0.1", "admin");
    EXPECT_GT(named.admit("10.30.0.1", "admin"), 0ms) << "its own failures count";

    // The guessers hold their places in line; a newcomer asks after them,
    // comes back when told, and is let in before any of them.
    std::optional<int> letInAt;
    for (int ask = 1; ask <= 3 && !letInAt; ++ask) {
        auto const wait = named.admit("10.33.0.1", "admin");
        if (wait == 0ms) {
            letInAt = ask;
            break;
        }
        clock += wait;
        for (int i = 0; i < 20; ++i) EXPECT_GT(named.admit(guesser(i), "admin"), 0ms) << "behind the newcomer";
    }
    EXPECT_EQ(letInAt, 2);
}

// The places in line are bounded over every name. Those a flood at another
// name left, which nobody comes back to claim, do not keep the owner of a
// name guessed later from his place: the turns do not go to whoever asks
// first.
TEST_F(LoginThrottleTest, PlacesLeftAtANameNobodyGuessesAnyMoreDoNotTakeTheOwnersPlace) {
    LoginThrottle named({.maxPlaces = 8}, [this] { return clock; });
    for (int i = 0; i < 10; ++i) named.admit("10.50.0." + std::to_string(i + 1), "decoy");
    for (int i = 0; i < 8; ++i) ASSERT_GT(named.admit("10.51.0." + std::to_string(i + 1), "decoy"), 0ms) << i;
    clock += std::chrono::minutes(10);

    auto const guesser = [](int i) { return "10.52.0." + std::to_string(i + 1); };
    for (int i = 0; i < 10; ++i) named.admit(guesser(i), "admin");
    ASSERT_GT(named.admit(guesser(0), "admin"), 0ms) << "the name is on its slow rate";
    std::optional<int> letInAt;
    for (int ask = 1; ask <= 3 && !letInAt; ++ask) {
        auto const wait = named.admit("10.53.0.1", "admin");
        if (wait == 0ms) {
            letInAt = ask;
            break;
        }
        clock += wait;
        for (int i = 0; i < 10; ++i) EXPECT_GT(named.admit(guesser(i), "admin"), 0ms) << "behind the owner";
    }
    EXPECT_EQ(letInAt, 2);
}

// Made-up names must neither grow the table nor push out a name on its slow
// rate; once every kept name is on it, the others share one check a second.
TEST_F(LoginThrottleTest, TheNamesKeptAreBoundedAndANameOnItsSlowRateStaysThroughAFloodOfOthers) {
    LoginThrottle named({.maxNames = 3}, [this] { return clock; });
    for (int i = 0; i < 10; ++i) named.failed("10.9.0." + std::to_string(i), "admin");
    ASSERT_EQ(named.waitBefore("10.9.1.1", "admin"), 1s);
    for (int i = 0; i < 10000; ++i)
        named.failed("10.10." + std::to_string(i / 200) + "." + std::to_string(i % 200), "user" + std::to_string(i));
    EXPECT_EQ(named.trackedNames(), 3u);
    EXPECT_EQ(named.waitBefore("10.9.1.1", "admin"), 1s) << "still on its rate";

    for (auto const* name : {"a", "b"}) {
        for (int i = 0; i < 10; ++i) named.failed("10.11.0." + std::to_string(i), name);
    }
    EXPECT_EQ(named.waitBefore("10.12.0.1", "c"), 0ms) << "the shared check";
    EXPECT_EQ(named.failed("10.12.0.1", "c"), 0ms);
    EXPECT_EQ(named.trackedNames(), 3u) << "not kept";
    EXPECT_EQ(named.waitBefore("10.12.0.2", "d"), 1s);
}

// Where a client that repeats one stale credential is no guesser, only
// distinct names count towards the address's limit.
TEST_F(LoginThrottleTest, WithRepeatsNotCountedOnlyDistinctNamesShutAnAddressOut) {
    LoginThrottle distinct({.shutOutAfter = 101, .nameShutOutAfter = 0, .countRepeatedNames = false},
                           [this] { return clock; });
    for (int i = 0; i < 1000; ++i) distinct.failed("10.13.0.1", "4711");
    EXPECT_EQ(distinct.waitBefore("10.13.0.1"), 0ms) << "one id repeated";

    // Collisions in the bitmap let a guesser a few names more, never fewer.
    int named = 0;
    while (distinct.waitBefore("10.13.0.1") == 0ms && named < 200)
        distinct.failed("10.13.0.1", std::to_string(named++));
    EXPECT_GE(named, 100);
    EXPECT_LT(named, 120);
    EXPECT_EQ(distinct.waitBefore("10.13.0.2"), 0ms);
}

namespace {

// Guessers who each ask again when "Retry-After" has passed, and at once
// after a judged guess, against a newcomer who starts asking once they hold
// the line and waits as told too; on the fake clock, event by event.
struct Siege {
    // The newcomer's tries until he was let through (none within ten).
    std::optional<int> newcomerTries;
    // The guesses judged, over the whole time.
    int judged = 0;
};

Siege besiege(LoginThrottle::Clock::time_point& clock, std::function<milliseconds(std::string const&)> const& ask,
              std::vector<std::string> const& guessers, std::string const& newcomer,
              std::chrono::seconds newcomerFrom = std::chrono::minutes(2),
              std::chrono::seconds lasting = std::chrono::minutes(10)) {
    using Due = std::pair<LoginThrottle::Clock::time_point, std::size_t>;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    auto const begin = clock;
    for (std::size_t i = 0; i < guessers.size(); ++i) due.emplace(begin + milliseconds(i), i);
    due.emplace(begin + newcomerFrom, guessers.size());
    Siege siege;
    int tries = 0;
    while (!due.empty() && due.top().first < begin + lasting) {
        auto const [at, who] = due.top();
        due.pop();
        clock = std::max(clock, at);
        bool const isNewcomer = who == guessers.size();
        auto const wait = ask(isNewcomer ? newcomer : guessers[who]);
        if (isNewcomer) {
            ++tries;
            if (wait == 0ms) siege.newcomerTries = tries;
            if (wait == 0ms || tries == 10) continue;
        } else if (wait == 0ms) {
            ++siege.judged;
            due.emplace(clock + 10ms, who);
            continue;
        }
        due.emplace(clock + std::chrono::seconds(LoginThrottle::retryAfterSeconds(wait)), who);
    }
    return siege;
}

std::vector<std::string> addresses(int count, std::function<std::string(int)> const& address) {
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i) all.push_back(address(i));
    return all;
}

std::string hexText(int number) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", number);
    return text;
}

}  // namespace

// Guessers who wait as told rarely fail, and so tie in line with a newcomer
// at the name's slow rate. Among those who failed as often the turns go
// round the networks (IPv4 /16 then /24, IPv6 /32 then /48): 300 addresses
// of a few networks hold a few turns, and the newcomer's network gets the
// next but one. Spread over networks, the guessers get the same number of
// checks in all; only the newcomer's turn comes later.
TEST_F(LoginThrottleTest, TheNamesSlowRateGoesRoundTheNetworksSoANewcomerIsLetInWithinAFewTries) {
    struct Case {
        char const* what;
        std::vector<std::string> guessers;
        std::string newcomer;
        int atMostTries;
    };
    auto const spreadOverSlash16 = [](int i) {
        return std::to_string(i % 250 + 1) + "." + std::to_string(i / 250) + ".0.1";
    };
    std::vector<Case> const cases{
        {"IPv4, two /24s of one /16; the newcomer in another /16",
         addresses(300, [](int i) { return "10.61." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }),
         "10.62.0.1", 3},
        {"IPv4, 250 /24s of one /16; the newcomer in another /16",
         addresses(300, [](int i) { return "10.61." + std::to_string(i % 250) + "." + std::to_string(i / 250 + 1); }),
         "172.16.0.1", 3},
        {"IPv4, two /24s; the newcomer in a third /24 of their /16",
         addresses(300, [](int i) { return "10.61." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }),
         "10.61.9.1", 4},
        {"IPv6, 300 /64s of one /48; the newcomer in another /32",
         addresses(300, [](int i) { return "2001:db8:61:" + hexText(i) + "::1"; }), "2001:db9::1", 3},
        {"IPv6, 300 /48s of one /32; the newcomer in another /32",
         addresses(300, [](int i) { return "2001:db8:" + hexText(i) + ":1::1"; }), "2001:db9::1", 3},
        {"both families; the newcomer in another /16", addresses(300, [](int i) {
             return i % 2 == 0 ? "10.61.0." + std::to_string(i / 2 + 1) : "2001:db8:61:" + hexText(i) + "::1";
         }),
         "10.62.0.1", 4},
    };
    std::optional<int> judgedInOneNetwork;
    for (auto const& c : cases) {
        LoginThrottle named({}, [this] { return clock; });
        auto const siege =
            besiege(clock, [&](std::string const& address) { return named.admit(address, "admin"); }, c.guessers,
                    c.newcomer);
        ASSERT_TRUE(siege.newcomerTries) << c.what;
        EXPECT_LE(*siege.newcomerTries, c.atMostTries) << c.what;
        // Ten within the budget, then one per slot: 1, 2, 4, 8, 16 s, then
        // every 30 s; the newcomer's own check is one of them.
        EXPECT_LE(siege.judged, 10 + 5 + 19) << c.what;
        if (!judgedInOneNetwork) judgedInOneNetwork = siege.judged;
    }

    // Spread over 250 /16s the guessers get no more checks than from one;
    // the newcomer's network waits for its turn among theirs (as it would
    // among 300 /24s of its own /16, or /48s of its own /32).
    LoginThrottle named({}, [this] { return clock; });
    auto const spread = besiege(clock, [&](std::string const& address) { return named.admit(address, "admin"); },
                                addresses(300, spreadOverSlash16), "10.62.0.1");
    EXPECT_LE(spread.judged, *judgedInOneNetwork + 1);
    EXPECT_FALSE(spread.newcomerTries) << "behind the networks that asked first";
}

// The session ids' throttle has no name: once every address it keeps is
// shut out, the others share one look-up a second, and that is what holds
// every route of a newcomer, its login included. The same round of the
// networks gets him in within a few tries.
TEST_F(LoginThrottleTest, TheSharedRateOfAFullTableGoesRoundTheNetworksToo) {
    LoginThrottle ids({.shutOutAfter = 3, .maxAddresses = 3, .nameShutOutAfter = 0, .countRepeatedNames = false},
                      [this] { return clock; });
    for (auto const* address : {"10.80.0.1", "10.80.0.2", "10.80.0.3"}) {
        for (int i = 0; i < 3; ++i) ids.failed(address, std::to_string(i));
    }
    int unknownId = 0;
    auto const lookUp = [&](std::string const& address) {
        auto const wait = ids.waitBefore(address);
        if (wait == 0ms && address.starts_with("10.81.")) ids.failed(address, std::to_string(++unknownId));
        return wait;
    };
    auto const siege = besiege(clock, lookUp,
                               addresses(300, [](int i) {
                                   return "10.81." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
                               }),
                               "10.82.0.1", std::chrono::seconds(5), std::chrono::minutes(1));
    ASSERT_TRUE(siege.newcomerTries);
    EXPECT_LE(*siege.newcomerTries, 3);
    EXPECT_LE(siege.judged, 61) << "one look-up a second in all";
}

// Guessers behind many addresses who ask only when told hold their places in
// line with no failure at all, like the owner at an address of his own: the
// device token his earlier login got tells him apart. It counts for its own
// name only, while it is valid and signed by this throttle; anything else
// shown as a token earns nothing.
TEST_F(LoginThrottleTest, TheOwnersDeviceTokenGetsHimInAtOnceWherePoliteGuessersHoldTheLine) {
    LoginThrottle named({.knownFor = std::chrono::hours(1)}, [this] { return clock; });
    ASSERT_EQ(named.admit("10.60.0.1", "admin"), 0ms);
    auto const token = named.succeeded("10.60.0.1", "admin");
    ASSERT_EQ(named.admit("10.60.0.1", "operator"), 0ms);
    auto const otherUsers = named.succeeded("10.60.0.1", "operator");
    LoginThrottle other({}, [this] { return clock; });
    other.admit("10.60.0.1", "admin");
    auto const otherThrottles = other.succeeded("10.60.0.1", "admin");
    ASSERT_EQ(token.size(), 98u);
    ASSERT_NE(token, otherUsers);

    auto forged = token;
    forged.back() = forged.back() == '0' ? '1' : '0';
    auto longer = token;  // the expiry pushed out, the signature kept
    longer[17] = longer[17] == 'f' ? 'e' : 'f';
    auto upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    auto const guesser = [](int i) { return "10.61." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); };
    auto const attack = [&] {
        // Ten fail and put the name on its slow rate; a hundred more ask
        // once and take their places, none of them having failed.
        for (int i = 0; i < 10; ++i) {
            named.admit(guesser(i), "admin");
        }
        for (int i = 10; i < 110; ++i) ASSERT_GT(named.admit(guesser(i), "admin"), 0ms) << i;
    };
    attack();

    struct Shown {
        char const* what;
        std::string token;
        char const* name;
        bool earns;
    };
    std::vector<Shown> const cases{
        {"the owner's token", token, "admin", true},
        {"the owner's token, the name in other letter case", token, "ADMIN", true},
        {"no token", "", "admin", false},
        {"another user's token", otherUsers, "admin", false},
        {"another throttle's token", otherThrottles, "admin", false},
        {"a token whose signature was changed", forged, "admin", false},
        {"a token whose expiry was changed", longer, "admin", false},
        {"the owner's token in upper case", upper, "admin", false},
        {"a token cut short", token.substr(0, 97), "admin", false},
        {"a token with a byte more", token + "0", "admin", false},
        {"text", "x", "admin", false},
    };
    int fresh = 0;
    for (auto const& c : cases) {
        auto const from = "10.62.0." + std::to_string(++fresh);
        auto const wait = named.admit(from, c.name, c.token);
        EXPECT_EQ(wait == 0ms, c.earns) << c.what << ": " << wait.count() << " ms";
        if (wait == 0ms) named.succeeded(from, c.name, c.token);
    }

    // Each success hands out a token valid for the hour from then on.
    clock += std::chrono::minutes(30);
    ASSERT_EQ(named.admit("10.60.0.1", "admin"), 0ms) << "the known address";
    auto const renewed = named.succeeded("10.60.0.1", "admin");
    clock += std::chrono::minutes(31);
    attack();
    EXPECT_GT(named.admit("10.62.1.1", "admin", token), 0ms) << "the first token, expired";
    EXPECT_EQ(named.admit("10.62.1.2", "admin", renewed), 0ms) << "the token of the last success";
}

// A token's own failures count, from the moment each check is admitted: past
// three it earns nothing until a check with it passes, nor does a valid
// token lift the shut-out of the address it comes from.
TEST_F(LoginThrottleTest, ADeviceTokenEarnsNothingPastItsOwnFewFailures) {
    LoginThrottle named({}, [this] { return clock; });
    ASSERT_EQ(named.admit("10.70.0.1", "admin"), 0ms);
    auto const token = named.succeeded("10.70.0.1", "admin");
    for (int i = 0; i < 12; ++i) named.admit("10.71.0." + std::to_string(i + 1), "admin");
    ASSERT_GT(named.admit("10.72.0.1", "admin"), 0ms) << "the name is on its slow rate";

    // Three checks with it admitted at once, none answered yet: the fourth is
    // held like any other.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(named.admit("10.73.0." + std::to_string(i + 1), "admin", token), 0ms) << i;
    EXPECT_GT(named.admit("10.73.0.9", "admin", token), 0ms);
    // One of them was not checked after all: its failure goes back.
    named.notChecked("10.73.0.1", "admin", token);
    EXPECT_EQ(named.admit("10.73.0.1", "admin", token), 0ms);
    EXPECT_GT(named.admit("10.73.0.10", "admin", token), 0ms);

    // A success through its known address clears the token's failures.
    ASSERT_EQ(named.admit("10.70.0.1", "admin"), 0ms);
    named.succeeded("10.70.0.1", "admin", token);
    EXPECT_EQ(named.admit("10.73.0.11", "admin", token), 0ms);

    // The address's own failures still hold it.
    for (int i = 0; i < 5; ++i) named.failed("10.74.0.1", "someone");
    EXPECT_GT(named.admit("10.74.0.1", "admin", token), 0ms);
}

// Only failing tokens are listed, each handed out for a passed check; the
// list stays within its bytes however many there are, and the newest token
// that failed too often stays refused.
TEST_F(LoginThrottleTest, TheFailuresCountedPerTokenStayWithinTheirBytes) {
    constexpr std::size_t ENTRIES = 16;
    LoginThrottle named({.shutOutAfter = 1000, .tokenFailureBytes = ENTRIES * LoginThrottle::TOKEN_ENTRY_BYTES},
                        [this] { return clock; });
    std::string last;
    for (int i = 0; i < 200; ++i) {
        auto const name = "user" + std::to_string(i);
        named.admit("10.80.0.1", name);
        last = named.succeeded("10.80.0.1", name);
        for (int f = 0; f < 3; ++f) named.admit("10.81.0.1", name, last);
        EXPECT_LE(named.trackedTokens(), ENTRIES);
    }
    EXPECT_EQ(named.trackedTokens(), ENTRIES);
    for (int i = 0; i < 12; ++i) named.admit("10.82.0." + std::to_string(i + 1), "user199");
    EXPECT_GT(named.admit("10.83.0.1", "user199", last), 0ms);
}

// The key of the tokens kept in a file: a token handed out before a restart
// counts after it. A file that holds no key gets a new one (so the tokens
// signed with whatever was there count no more), readable by the owner
// only; where none can be kept, a key in memory still signs.
TEST_F(LoginThrottleTest, TheTokensKeyKeptInItsFileOutlivesTheThrottleAndABrokenOneIsMadeAnew) {
    using OstrelIot::Testing::TempDirectory;
    using OstrelIot::Testing::readTextFile;
    using OstrelIot::Testing::writeTextFile;
    TempDirectory folder;
    auto const file = folder / "login-token.key";

    auto const key = LoginThrottle::tokenKeyKeptIn(file, "test");
    ASSERT_EQ(key.size(), 32u);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(LoginThrottle::tokenKeyKeptIn(file, "test"), key) << "read back";
    auto const token = tokenOf(*throttleWith(key));
    EXPECT_TRUE(earns(*throttleWith(LoginThrottle::tokenKeyKeptIn(file, "test")), token)) << "after a restart";
    EXPECT_FALSE(earns(*throttleWith(""), token)) << "a key in memory is another key";

    auto const digits = readTextFile(file);
    std::string upper = digits;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    struct Broken {
        char const* what;
        std::string text;
    };
    std::vector<Broken> const cases{
        {"empty", ""},
        {"a digit short", digits.substr(0, 63)},
        {"a digit more", digits.substr(0, 64) + "0\n"},
        {"upper case", upper},
        {"not hexadecimal", std::string(64, 'x')},
        {"two keys", digits + digits},
    };
    for (auto const& c : cases) {
        writeTextFile(file, digits);
        ::chmod(file.c_str(), 0644);
        auto const before = tokenOf(*throttleWith(LoginThrottle::tokenKeyKeptIn(file, "test")));
        writeTextFile(file, c.text);
        auto const made = LoginThrottle::tokenKeyKeptIn(file, "test");
        EXPECT_EQ(made.size(), 32u) << c.what;
        EXPECT_NE(made, key) << c.what;
        EXPECT_EQ(LoginThrottle::tokenKeyKeptIn(file, "test"), made) << c.what << ": kept";
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << c.what;
        EXPECT_FALSE(earns(*throttleWith(made), before)) << c.what << ": the tokens before count no more";
    }

    auto const nowhere = LoginThrottle::tokenKeyKeptIn(folder / "missing" / "login-token.key", "test");
    EXPECT_EQ(nowhere.size(), 32u) << "a key in memory";
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

// Whoever can read the key signs tokens that skip the shared rates: a key
// file that others than its owner may read (or write) is taken as broken, a
// new key kept in its place with mode 0600, said in one line, and the
// tokens signed with the old one count no more.
TEST_F(LoginThrottleTest, AKeyFileOpenToOthersIsMadeAnew) {
    using OstrelIot::Testing::LogCapture;
    using OstrelIot::Testing::TempDirectory;
    TempDirectory folder;
    auto const file = folder / "login-token.key";
    for (auto const mode : {0644u, 0640u, 0604u, 0620u, 0602u, 0666u}) {
        std::filesystem::remove(file);
        auto const key = LoginThrottle::tokenKeyKeptIn(file, "test");
        auto const token = tokenOf(*throttleWith(key));
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        LogCapture log;
        auto const made = LoginThrottle::tokenKeyKeptIn(file, "test");
        EXPECT_NE(made, key) << std::oct << mode;
        EXPECT_EQ(log.count("The key of the login tokens in "), 1u) << log.dump();
        EXPECT_TRUE(log.contains(fmt::format("was open to others (mode {:04o})", mode))) << log.dump();
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << std::oct << mode;
        EXPECT_EQ(LoginThrottle::tokenKeyKeptIn(file, "test"), made) << std::oct << mode << ": kept";
        EXPECT_FALSE(earns(*throttleWith(made), token)) << std::oct << mode << ": the tokens before count no more";
    }
    // The owner's own mode bits do not matter.
    ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
    auto const kept = LoginThrottle::tokenKeyKeptIn(file, "test");
    EXPECT_EQ(LoginThrottle::tokenKeyKeptIn(file, "test"), kept);
}
