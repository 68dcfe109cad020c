#include "AlertDatabaseFixture.hpp"
#include "SQLiteAlertDAO.hpp"

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;
using namespace std::chrono_literals;

// A process killed with SIGKILL while it raises alerts leaves a sound file
// that holds every alert whose creation had returned, with all its values.
TEST(AlertDatabaseCrash, KilledWriterLosesNoReturnedAlert) {
    OstrelIot::Testing::TempDirectory folder;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> linesBeforeKill(1, 3000);
    std::size_t total = 0;
    // After the definitions' first version, so that every alert reads back.
    auto const start =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        60'000;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round continues the same file, so reopening after a kill is part of the test.
        OstrelIot::Testing::ChildProcess writer(
            {ALERT_DATABASE_WRITER, folder.path().string(), std::to_string(start + round * 100'000'000LL)}, {},
            folder / "writer.err");
        ASSERT_TRUE(writer.waitForLine("ready", 20s)) << "the writer did not start";
        std::vector<std::pair<std::int64_t, std::int64_t>> returned;
        auto const take = [&](std::chrono::milliseconds timeout) {
            auto const line = writer.waitForLine("created ", timeout);
            if (!line) return false;
            std::istringstream fields(line->substr(8));
            std::int64_t id = 0, created = 0;
            fields >> id >> created;
            returned.emplace_back(id, created);
            return true;
        };
        int const before = linesBeforeKill(random);
        for (int i = 0; i < before; ++i) ASSERT_TRUE(take(20s)) << "the writer stopped after " << i << " alerts";
        writer.signal(SIGKILL);
        // Lines already in the pipe were written after their creation returned.
        while (take(5s)) {
        }
        ASSERT_TRUE(writer.wait(10s)) << "the writer did not end";
        total += returned.size();

        SQLite::Database db((folder / "alert-logger.db").string(), SQLite::OPEN_READWRITE);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        std::map<std::int64_t, std::int64_t> created;
        SQLite::Statement alerts(db, "SELECT id, creationTime FROM notifications");
        while (alerts.executeStep()) created[alerts.getColumn(0).getInt64()] = alerts.getColumn(1).getInt64();
        std::map<std::int64_t, int> values;
        SQLite::Statement counts(db, "SELECT alertId, count(*) FROM dynamicTexts GROUP BY alertId");
        while (counts.executeStep()) values[counts.getColumn(0).getInt64()] = counts.getColumn(1).getInt();
        for (auto const& [id, time] : returned) {
            ASSERT_TRUE(created.contains(id)) << "alert " << id << " lost";
            EXPECT_EQ(created[id], time);
            EXPECT_EQ(values[id], 3) << "alert " << id;
        }
        // No alert row without its values: each creation is all or nothing.
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM notifications WHERE id NOT IN (SELECT alertId FROM dynamicTexts)")
                      .getInt(),
                  0);
    }
    SQLiteAlertDAO dao(std::make_unique<AlertNotifier::Testing::FolderPathProvider>(folder.path()));
    EXPECT_GE(dao.getAll().size(), total);
}
