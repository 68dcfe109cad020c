#include "ostrel/core/LoginThrottle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace std::chrono_literals;

// One throttle guards the passwords of several servers, each judging on its
// own threads: guesses, successes and look-ups from many threads at once
// keep its bounds and still hold the name they all guess.
TEST(LoginThrottleThreads, ServersCheckingOneThrottleAtOnceKeepItsBoundsAndItsHoldOnAGuessedName) {
    LoginThrottle throttle{{.maxAddresses = 64, .maxNames = 16}};
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2000;
    std::atomic<int> refused{0};
    std::vector<std::thread> servers;
    for (int t = 0; t < THREADS; ++t) {
        servers.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                auto const address =
                    "10." + std::to_string(t) + "." + std::to_string(i % 200 / 100) + "." + std::to_string(i % 100);
                auto const name = i % 3 == 0 ? std::string("admin") : "user" + std::to_string(i % 40);
                if (throttle.admit(address, name) > 0ms) {
                    refused.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                if (i % 17 == 0 && name != "admin") throttle.succeeded(address, name);
                EXPECT_LE(throttle.trackedAddresses(), 64u);
                EXPECT_LE(throttle.trackedNames(), 16u);
            }
        });
    }
    for (auto& server : servers) server.join();
    EXPECT_GT(refused.load(), 0);
    EXPECT_GT(throttle.waitBefore("192.0.2.1", "admin"), 0ms) << "the name guessed from every thread is on its rate";
}
