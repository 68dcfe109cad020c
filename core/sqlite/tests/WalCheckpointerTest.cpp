#include "ostrel/sqlite/Database.hpp"
#include "ostrel/sqlite/WalCheckpointer.hpp"

#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

using namespace OstrelIot;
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

// The data logger's writer waits for no lock, and its checkpointer starts
// after each of its commits: commits and deletes in slices, each a
// transaction of its own, go on beside checkpoints without a refusal.
TEST(WalCheckpointer, TheWriterIsNeverRefusedByItsOwnCheckpointer) {
    TempDirectory folder;
    auto const file = folder / "values.db";
    auto writer = openSQLiteDatabase(file, std::chrono::milliseconds(0), CommitSync::AtCheckpoint);
    writer.exec("CREATE TABLE kept(id INTEGER, value REAL); CREATE INDEX kept_id ON kept(id)");
    int refused = 0;
    std::uint64_t checkpoints = 0;
    {
        WalCheckpointer checkpointer(file, writer, "test", 0);
        for (int turn = 0; turn < 3000; ++turn) {
            if (!tryExec(writer, "INSERT INTO kept VALUES (" + std::to_string(turn) + ", 1.5)")) ++refused;
            if (turn % 4 == 3 &&
                !tryExec(writer, "DELETE FROM kept WHERE rowid IN (SELECT rowid FROM kept ORDER BY id LIMIT 2)")) {
                ++refused;
            }
        }
        checkpoints = checkpointer.figures().checkpoints;
    }
    EXPECT_EQ(refused, 0) << "of 3750 commits beside " << checkpoints << " checkpoints";
    EXPECT_GT(checkpoints, 0u);
}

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
