#include "LoggerDatabaseFixture.hpp"

#include "ostrel/testing/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace OstrelIot::DataLogger::Testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t ELEMENTS = 10'000;
// The writer's scan period.
constexpr std::int64_t PERIOD_MS = 100;
// What a kill may cost: the group of about a second, the scan that brought
// its oldest row and the commit in flight.
constexpr std::int64_t LOSS_LIMIT_MS = 1200;
// The same in the logger's own time: its scans. A loaded machine may hold
// the logger between two scans (the next one then takes the values it
// missed), or hold the test before it kills: that stretches the wall-clock
// time since a lost scan, never the number of scans one group holds.
constexpr std::size_t LOSS_LIMIT_SCANS = LOSS_LIMIT_MS / PERIOD_MS;
// Scans a round writes at least before its kill.
constexpr std::size_t MIN_SCANS = 3;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A logger of 10,000 elements every 100 ms killed with SIGKILL at ten moments
// (the same ones in every run) leaves each time a sound file that holds every
// committed row, each scan whole or not at all, and lacks at most the scans of
// its last 1.2 s: all of them after its last commit, and no more than 12.
TEST_F(LoggerDatabaseTest, AKilledLoggerLosesAtMostItsLastSecondAndNeverACommittedRow) {
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> runMs(500, 3500);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round continues the same file, so reopening after a kill is part of the test.
        OstrelIot::Testing::ChildProcess writer({LOGGER_DATABASE_WRITER, folder.path().string()}, {},
                                                folder / "writer.err");
        ASSERT_TRUE(writer.waitForLine("ready", 30s)) << "the writer did not start";
        std::set<std::int64_t> wrote;
        std::int64_t committed = 0;
        auto const take = [&](std::string const& line) {
            if (line.starts_with("wrote ")) wrote.insert(std::stoll(line.substr(6)));
            if (line.starts_with("committed ")) committed = std::stoll(line.substr(10));
        };
        // The moment is counted from the first scan, after the reopening. On
        // a loaded machine the writer may not have scanned three times by
        // then: the kill waits for its third scan, so that the round has
        // something to prove.
        auto first = writer.waitForLine("wrote ", 30s);
        ASSERT_TRUE(first) << "the writer wrote nothing";
        take(*first);
        auto const killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(runMs(random));
        auto const giveUpAt = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            auto const until = wrote.size() < MIN_SCANS ? giveUpAt : killAt;
            auto const now = std::chrono::steady_clock::now();
            if (now >= until) break;
            if (auto line =
                    writer.waitForLine("", std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms)) {
                take(*line);
            } else if (!writer.running()) {
                break;
            }
        }
        auto const killedAt = nowMs();
        writer.signal(SIGKILL);
        // Lines already in the pipe were written before the kill.
        while (auto line = writer.waitForLine("", 5s)) take(*line);
        ASSERT_TRUE(writer.wait(10s)) << "the writer did not end";
        ASSERT_GE(wrote.size(), MIN_SCANS) << "the writer logged too little to prove anything";

        SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        std::map<std::int64_t, std::int64_t> stored;
        SQLite::Statement scans(db,
                                "SELECT dateTime, COUNT(*) FROM loggerValues WHERE dateTime >= ? GROUP BY dateTime");
        scans.bind(1, *wrote.begin());
        while (scans.executeStep()) stored.emplace(scans.getColumn(0).getInt64(), scans.getColumn(1).getInt64());
        for (auto const& [time, rows] : stored)
            EXPECT_EQ(rows, ELEMENTS) << "the scan of " << time << " is stored in part";
        std::vector<std::int64_t> lost;
        for (auto const time : wrote) {
            if (stored.contains(time)) continue;
            EXPECT_GT(time, committed) << "the committed scan of " << time << " is lost";
            lost.push_back(time);
        }
        if (!lost.empty()) {
            // Wall-clock figures, for the record: on a busy machine they say
            // more about the scheduler than about the logger.
            RecordProperty("round" + std::to_string(round) + "LostScans", static_cast<int>(lost.size()));
            RecordProperty("round" + std::to_string(round) + "OldestLostMsBeforeKill",
                           static_cast<int>(killedAt - lost.front()));
        }
        EXPECT_LE(lost.size(), LOSS_LIMIT_SCANS)
            << lost.size() << " scans are lost, the oldest " << (lost.empty() ? 0 : killedAt - lost.front())
            << " ms before the kill; " << wrote.size() << " were written, the last commit reported took the scan of "
            << committed;
    }
}

// A kill leaves no stop rows: nothing runs at a SIGKILL. The next start
// ends the log where the killed run last committed (the mark that each
// commit moves): every element of its list gets one stop row at that time,
// after every value the file kept of the killed run and before the kill, so
// that a trend shows no values for the time nothing ran. Twice, so that the
// second start writes the stop rows of the second kill only. Read with the
// sqlite3 tool, as another program reads the file.
TEST_F(LoggerDatabaseTest, AKilledLoggersNextStartEndsItsElementsWhereItLastCommitted) {
    auto const stops = [&] {
        return sqlite(
            "SELECT dateTime || ' ' || COUNT(*) || ' ' || COUNT(DISTINCT id) || ' ' || COUNT(value) || ' ' || "
            "COUNT(checksum) FROM loggerValues WHERE loggerId IS NULL GROUP BY dateTime ORDER BY dateTime");
    };
    std::vector<std::int64_t> killedAt;
    std::vector<std::int64_t> newestKept;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        OstrelIot::Testing::ChildProcess writer({LOGGER_DATABASE_WRITER, folder.path().string()}, {},
                                                folder / "writer.err");
        ASSERT_TRUE(writer.waitForLine("ready", 30s)) << "the writer did not start";
        // Two commits of this run: the first may come before the writer's
        // first scan, the second holds rows of this run.
        ASSERT_TRUE(writer.waitForLine("committed ", 60s)) << "the writer committed nothing";
        ASSERT_TRUE(writer.waitForLine("committed ", 60s)) << "the writer committed nothing more";
        // One stop row per element at each kill's mark: after the newest
        // row the file kept and before the kill.
        auto const line = stops();
        SCOPED_TRACE(line);
        std::istringstream rows(line);
        for (std::size_t kill = 0; kill < killedAt.size(); ++kill) {
            std::int64_t time = 0;
            std::size_t count = 0, ids = 0, values = 0, checksums = 0;
            ASSERT_TRUE(rows >> time >> count >> ids >> values >> checksums) << "no stop rows of kill " << kill;
            EXPECT_EQ(count, static_cast<std::size_t>(ELEMENTS));
            EXPECT_EQ(ids, static_cast<std::size_t>(ELEMENTS)) << "one per element";
            EXPECT_EQ(values + checksums, 0u) << "a stop row holds no value and no checksum";
            EXPECT_GE(time, newestKept[kill]) << "the stop is after the newest row kept";
            EXPECT_LE(time, killedAt[kill]) << "and no later than the kill";
        }
        std::int64_t more = 0;
        EXPECT_FALSE(rows >> more) << "no other stop rows";
        if (run == 2) break;
        killedAt.push_back(nowMs());
        writer.signal(SIGKILL);
        ASSERT_TRUE(writer.wait(10s)) << "the writer did not end";
        auto const newest = sqlite("SELECT MAX(dateTime) FROM loggerValues WHERE loggerId IS NOT NULL");
        ASSERT_FALSE(newest.empty());
        newestKept.push_back(std::stoll(newest));
        EXPECT_EQ(sqlite("SELECT COUNT(*) FROM loggerValues WHERE loggerId IS NULL AND dateTime > " +
                         std::to_string(killedAt.size() > 1 ? killedAt[killedAt.size() - 2] : 0)),
                  "0\n")
            << "the kill itself wrote no stop rows";
    }
}

}  // namespace
}  // namespace OstrelIot::DataLogger::Testing
