#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <thread>

// Tests begin and end captures while the services they test still log from
// their own threads: a capture that ends must never be handed a line again,
// and one that begins sees the lines from then on.
TEST(LogCaptureTest, CapturesBeginAndEndWhileAnotherThreadLogs) {
    std::atomic<bool> stop{false};
    std::thread logging([&] {
        for (unsigned long n = 0; !stop; ++n) {
            spdlog::info("line {}", n);
            // Paced, to keep the test's output small.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 200; ++round) {
        OstrelIot::Testing::LogCapture outer;
        {
            OstrelIot::Testing::LogCapture inner;
            ASSERT_TRUE(inner.waitFor("line ")) << "round " << round;
        }
        ASSERT_TRUE(outer.waitFor("line ")) << "round " << round;
    }
    stop = true;
    logging.join();
}
