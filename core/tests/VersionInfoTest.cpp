/*
 * Pins the version text and checks that a log capture sees messages from other threads, can wait
 * for one, and forgets them when cleared.
 */
#include "ostrel/core/VersionInfo.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <thread>

using namespace OstrelIot;

TEST(VersionInfo, IsTheRuntimeVersion) { EXPECT_STREQ(VersionInfo::VERSION, "6.4.5.0"); }

TEST(LogCapture, CapturesMessageTextAndLevelFromAnyThread) {
    Testing::LogCapture log;
    spdlog::info("system: {} start", VersionInfo::VERSION);
    std::thread([] { spdlog::error("tag-cache: failed"); }).join();
    ASSERT_TRUE(log.waitFor("tag-cache: failed"));
    EXPECT_TRUE(log.containsExactly("system: 6.4.5.0 start"));
    auto lines = log.lines();
    // The join puts the error second; a wrong count must stop here, before lines[1] is read.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, spdlog::level::err);
    log.clear();
    EXPECT_FALSE(log.contains("system"));
}
