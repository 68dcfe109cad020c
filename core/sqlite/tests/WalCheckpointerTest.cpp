#include "ostrel/sqlite/Database.hpp"
#include "ostrel/sqlite/WalCheckpointer.hpp"

#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/FileSyncs.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace OstrelIot;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::TempDirectory;

namespace {

// Runs one statement in its own transaction; false when the file was locked.
bool tryExec(SQLite::Database& database, std::string const& sql) {
    try {
        database.exec(sql);
        return true;
    } catch (SQLite::Exception const& error) {
        if ((error.getErrorCode() & 0xff) != SQLITE_BUSY) throw;
        return false;
    }
}

}  // namespace

// The wait is for the checkpointer only: a lock another program holds still
// refuses the writer as soon as its opener said, and once the checkpointer
// is gone the opener's wait is the connection's again.
TEST(WalCheckpointer, ALockHeldElsewhereRefusesTheWriterAsItsOpenerSaid) {
    TempDirectory folder;
    auto const file = folder / "values.db";
    auto writer = openSQLiteDatabase(file, std::chrono::milliseconds(0), CommitSync::AtCheckpoint);
    writer.exec("CREATE TABLE kept(a)");
    SQLite::Database tool(file.string(), SQLite::OPEN_READWRITE);
    {
        WalCheckpointer checkpointer(file, writer, "test", 0);
        writer.exec("INSERT INTO kept VALUES (1)");
        tool.exec("BEGIN IMMEDIATE");
        EXPECT_FALSE(tryExec(writer, "INSERT INTO kept VALUES (2)"));
        tool.exec("ROLLBACK");
        EXPECT_TRUE(tryExec(writer, "INSERT INTO kept VALUES (3)"));
    }
    EXPECT_EQ(writer.execAndGet("PRAGMA busy_timeout").getInt(), 0);
    EXPECT_EQ(writer.execAndGet("SELECT COUNT(*) FROM kept").getInt(), 2);
}

// A change answered as done is committed without a sync and answered once
// the sync that covers its commit has ended on the checkpointer's thread:
// while that sync is held the writer goes on committing and nothing is
// answered; released, each waiting answer comes once, in order, as synced.
// With nothing committed since the last sync the answer comes at once.
TEST(WalCheckpointer, AnAnswerWaitsForTheSyncCoveringItsCommitWhileTheWriterGoesOn) {
    TempDirectory folder;
    OstrelIot::Testing::FileSyncs syncs;
    auto const file = folder / "values.db";
    std::string const wal = "values.db-wal";
    auto writer = openSQLiteDatabase(file, DATABASE_BUSY_TIMEOUT, CommitSync::AtCheckpoint);
    writer.exec("CREATE TABLE kept(a)");
    std::mutex mutex;
    std::vector<std::pair<int, bool>> answers;  // which, synced and after the sync was let go
    std::atomic<bool> released{false};
    auto const answer = [&](int which) {
        return [&, which](bool synced) {
            std::lock_guard lock(mutex);
            answers.emplace_back(which, synced && released.load());
        };
    };
    auto const answered = [&] {
        std::lock_guard lock(mutex);
        return answers.size();
    };
    {
        // Past the log's size for a checkpoint: every turn is a sync.
        WalCheckpointer checkpointer(file, writer, "test", 1000);
        // The log's header was synced when the table's commit began it.
        auto const syncedBefore = syncs.onThisThread(wal);
        syncs.hold(wal);
        writer.exec("INSERT INTO kept VALUES (1)");
        checkpointer.whenSynced(answer(1));
        bool const held = eventually([&] { return syncs.held() > 0; });
        writer.exec("INSERT INTO kept VALUES (2)");
        checkpointer.whenSynced(answer(2));
        auto const syncedByWriter = syncs.onThisThread(wal) - syncedBefore;
        auto const answeredWhileHeld = answered();
        released = true;
        syncs.release();
        EXPECT_TRUE(held);
        EXPECT_EQ(syncedByWriter, 0u);
        EXPECT_EQ(answeredWhileHeld, 0u);
        ASSERT_TRUE(eventually([&] { return answered() == 2; }));
        checkpointer.whenSynced(answer(3));
        EXPECT_EQ(answered(), 3u) << "nothing left to sync: at once";
    }
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, true}}));
    EXPECT_EQ(writer.execAndGet("SELECT COUNT(*) FROM kept").getInt(), 2);
}

// The writer waits for no sync while its checkpointer follows it, also at a
// commit that starts the log over after a checkpoint has copied all of it
// back, which SQLite would sync the log's new header for on the writer's
// thread: the checkpointer's sync after that commit takes the header to the
// disk with the commit's pages. Once the checkpointer is gone the writer
// syncs at its own level again.
TEST(WalCheckpointer, TheWriterSyncsNothingOnItsThreadAlsoWhenItStartsTheLogOver) {
    TempDirectory folder;
    OstrelIot::Testing::FileSyncs syncs;
    auto const file = folder / "values.db";
    std::string const wal = "values.db-wal";
    auto writer = openSQLiteDatabase(file, DATABASE_BUSY_TIMEOUT, CommitSync::AtCheckpoint);
    writer.exec("CREATE TABLE kept(a)");
    auto const level = writer.execAndGet("PRAGMA synchronous").getInt();
    std::size_t syncedByWriter = 0;
    std::size_t syncedBehind = 0;
    {
        // A checkpoint after every commit: each next commit starts the log
        // over.
        WalCheckpointer checkpointer(file, writer, "test", 0);
        auto const before = syncs.onThisThread(wal);
        auto const beforeAll = syncs.of(wal);
        for (int i = 0; i < 5; ++i) {
            auto const checkpoints = checkpointer.figures().checkpoints;
            writer.exec("INSERT INTO kept VALUES (" + std::to_string(i) + ")");
            ASSERT_TRUE(
                eventually([&] { return checkpointer.figures().checkpoints > checkpoints && !checkpointer.busy(); }));
        }
        syncedByWriter = syncs.onThisThread(wal) - before;
        syncedBehind = syncs.of(wal) - beforeAll - syncedByWriter;
    }
    EXPECT_EQ(syncedByWriter, 0u);
    EXPECT_GE(syncedBehind, 5u) << "the checkpointer syncs the log behind every commit";
    EXPECT_EQ(writer.execAndGet("PRAGMA synchronous").getInt(), level);
    EXPECT_EQ(writer.execAndGet("SELECT COUNT(*) FROM kept").getInt(), 5);
}

// A writer that commits while the checkpointer still copies the log back
// keeps the log from starting over, and the log grows for as long as it
// does. The commit that leaves the log past its restart pages has it copied
// back whole and cut to nothing: restarting() says so from that commit on
// until the log is cut, and the writer, which begins nothing meanwhile,
// then goes on from the log's start.
TEST(WalCheckpointer, ALogPastItsRestartPagesIsCutToNothingBehindTheWriter) {
    TempDirectory folder;
    OstrelIot::Testing::FileSyncs syncs;
    auto const file = folder / "values.db";
    auto const wal = folder / "values.db-wal";
    auto writer = openSQLiteDatabase(file, std::chrono::milliseconds(0), CommitSync::AtCheckpoint);
    writer.exec("CREATE TABLE kept(a)");
    constexpr int restartPages = 64;
    auto const pageBytes = static_cast<std::uintmax_t>(writer.execAndGet("PRAGMA page_size").getInt());
    // About ten pages each.
    auto const commit = [&] { writer.exec("INSERT INTO kept VALUES (randomblob(40000))"); };
    WalCheckpointer checkpointer(file, writer, "test", 0, restartPages);
    // The checkpoint after the first commit waits in its sync of the file,
    // before it has copied anything back for good.
    syncs.hold("values.db");
    commit();
    ASSERT_TRUE(eventually([&] { return syncs.held() > 0; }));
    int commits = 1;
    while (!checkpointer.restarting() && commits < 100) {
        commit();
        ++commits;
    }
    auto const grown = std::filesystem::file_size(wal);
    EXPECT_TRUE(checkpointer.restarting()) << "the commit past the restart pages asks for the restart";
    EXPECT_GE(grown, restartPages * pageBytes) << "and no commit before it";
    syncs.release();
    ASSERT_TRUE(eventually([&] { return !checkpointer.restarting(); }));
    EXPECT_EQ(std::filesystem::file_size(wal), 0u) << "the log is cut once the restart has ended";
    commit();
    EXPECT_LT(std::filesystem::file_size(wal), grown) << "the writer goes on from the log's start";
    EXPECT_FALSE(checkpointer.restarting());
    EXPECT_EQ(writer.execAndGet("SELECT COUNT(*) FROM kept").getInt(), commits + 1);
}
