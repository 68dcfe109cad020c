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
