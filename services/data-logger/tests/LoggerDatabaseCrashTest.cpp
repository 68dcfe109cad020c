#include "LoggerDatabaseFixture.hpp"

#include "ostrel/testing/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <random>

namespace OstrelIot::DataLogger::Testing {
namespace {

using namespace std::chrono_literals;

// A logger killed with SIGKILL while it writes leaves a sound file that
// holds every scan whose write had returned, each scan whole or not at all.
TEST_F(LoggerDatabaseTest, AKilledLoggerLosesAtMostTheScanInFlight) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> scansBeforeKill(1, 300);
    std::int64_t first = 1;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round continues the same file, so reopening after a kill is part of the test.
        OstrelIot::Testing::ChildProcess writer({LOGGER_DATABASE_WRITER, folder.path().string(), std::to_string(first)},
                                                {}, folder / "writer.err");
        ASSERT_TRUE(writer.waitForLine("ready", 20s)) << "the writer did not start";
        std::int64_t lastReturned = 0;
        auto const take = [&](std::chrono::milliseconds timeout) {
            auto const line = writer.waitForLine("scan ", timeout);
            if (line) lastReturned = std::stoll(line->substr(5));
            return line.has_value();
        };
        int const before = scansBeforeKill(random);
        for (int i = 0; i < before; ++i) ASSERT_TRUE(take(20s)) << "the writer stopped after " << i << " scans";
        writer.signal(SIGKILL);
        // Lines already in the pipe were written after their scan returned.
        while (take(2s)) {
        }
        ASSERT_TRUE(writer.wait(10s)) << "the writer did not end";

        SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM (SELECT dateTime FROM loggerValues GROUP BY dateTime "
                                "HAVING COUNT(*) <> 100)").getInt(), 0)
            << "a scan was stored in part";
        auto const stored = db.execAndGet("SELECT MAX(dateTime) FROM loggerValues").getInt64();
        EXPECT_GE(stored, lastReturned) << "a scan whose write returned is lost";
        EXPECT_LE(stored, lastReturned + 1) << "only the scan in flight may be there unreported";
        EXPECT_EQ(db.execAndGet("SELECT COUNT(DISTINCT dateTime) FROM loggerValues WHERE dateTime >= " +
                                std::to_string(first)).getInt64(),
                  stored - first + 1)
            << "every scan of this round is there";
        first = stored + 1;
    }
}

}  // namespace
}  // namespace OstrelIot::DataLogger::Testing
