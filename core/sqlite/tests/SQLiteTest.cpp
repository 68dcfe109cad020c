#include "ostrel/core/HexDigest.hpp"
#include "ostrel/sqlite/Database.hpp"
#include "ostrel/sqlite/TagValueBinding.hpp"

#include "ostrel/testing/FileSyncs.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using OstrelIot::Testing::TempDirectory;

TEST(SQLiteDatabase, OpensOrCreatesTheFileWithTheSettingsOfEveryDatabase) {
    TempDirectory folder;
    auto const file = folder / "values.db";
    {
        auto database = openSQLiteDatabase(file);
        EXPECT_EQ(database.execAndGet("PRAGMA journal_mode").getString(), "wal");
        EXPECT_EQ(database.execAndGet("PRAGMA synchronous").getInt(), 2) << "FULL";
        EXPECT_EQ(database.execAndGet("PRAGMA foreign_keys").getInt(), 0);
        EXPECT_EQ(database.execAndGet("PRAGMA busy_timeout").getInt(), DATABASE_BUSY_TIMEOUT.count());
        database.exec("CREATE TABLE kept(a)");
    }
    // A loop never waits on the disk for more than a few milliseconds; an
    // opener may wait less.
    EXPECT_LE(DATABASE_BUSY_TIMEOUT.count(), 10);
    EXPECT_EQ(openSQLiteDatabase(file, std::chrono::milliseconds(0)).execAndGet("PRAGMA busy_timeout").getInt(), 0);
    // Opening again keeps what the file holds.
    auto again = openSQLiteDatabase(file);
    EXPECT_EQ(again.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'kept'").getInt(), 1);

    TempDirectory notADatabase;
    OstrelIot::Testing::writeTextFile(notADatabase / "broken.db", std::string(4096, 'x'));
    EXPECT_THROW(openSQLiteDatabase(notADatabase / "broken.db"), SQLite::Exception);
    EXPECT_THROW(openSQLiteDatabase(folder / "missing" / "values.db"), SQLite::Exception);
}

// A commit answered as done is on the disk when it returns: the log is
// synced at every commit, unless the opener asked for syncs at checkpoints
// only (a database nobody is told is written) or the commit is made without
// a sync (work a power cut may undo, done again afterwards).
TEST(SQLiteDatabase, ACommitIsSyncedUnlessTheOpenerOrTheWorkSaysOtherwise) {
    TempDirectory folder;
    OstrelIot::Testing::FileSyncs syncs;
    struct Case {
        char const* what;
        CommitSync sync;
        bool unsyncedWork;
        bool synced;
    };
    Case const cases[] = {
        {"every commit", CommitSync::EveryCommit, false, true},
        {"at checkpoints", CommitSync::AtCheckpoint, false, false},
        {"work without a sync", CommitSync::EveryCommit, true, false},
    };
    for (auto const& c : cases) {
        auto const file = folder / (std::string(c.what) + ".db");
        auto database = openSQLiteDatabase(file, DATABASE_BUSY_TIMEOUT, c.sync);
        database.exec("CREATE TABLE kept(a)");
        auto const wal = file.filename().string() + "-wal";
        auto before = syncs.of(wal);
        {
            std::optional<UnsyncedCommits> unsynced;
            if (c.unsyncedWork) unsynced.emplace(database);
            database.exec("INSERT INTO kept VALUES (1)");
        }
        EXPECT_EQ(syncs.of(wal) > before, c.synced) << c.what;
        // The work done, the opener's level holds again.
        before = syncs.of(wal);
        database.exec("INSERT INTO kept VALUES (2)");
        EXPECT_EQ(syncs.of(wal) > before, c.sync == CommitSync::EveryCommit) << c.what;
    }
}

TEST(SQLiteDatabase, BindsEachKindOfTagValueAsItsColumnType) {
    TempDirectory folder;
    auto database = openSQLiteDatabase(folder / "values.db");
    struct Case {
        TagValue value;
        char const* type;
        std::string text;
    };
    Case const cases[] = {
        {TagValue{std::string("pump 1")}, "text", "pump 1"},
        {TagValue{2.5}, "real", "2.5"},
        {TagValue{true}, "integer", "1"},
        {TagValue{false}, "integer", "0"},
        {TagValue{}, "null", ""},
    };
    for (auto const& c : cases) {
        SQLite::Statement select(database, "SELECT typeof(?1), ?1");
        bindTagValue(select, 1, c.value);
        ASSERT_TRUE(select.executeStep());
        EXPECT_EQ(select.getColumn(0).getString(), c.type) << c.text;
        EXPECT_EQ(select.getColumn(1).getString(), c.text) << c.type;
    }
}

TEST(HexDigest, IsTheLowerCaseSha256OfTheBytes) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(std::string_view("a\0b", 3)).size(), 64u);
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Each thread reuses a context of its own: digests taken on several threads
// at once, and again after a long one, stay those of their own texts.
TEST(HexDigest, ThreadsTakingDigestsAtOnceGetTheirOwn) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                if (i % 500 == 0) sha256Hex(std::string(100000, static_cast<char>('a' + t)));
                if (t % 2 == 0 ? sha256Hex("abc") != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                               : sha256Hex("") != "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}
