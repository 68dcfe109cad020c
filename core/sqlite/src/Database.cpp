#include "ostrel/sqlite/Database.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace OstrelIot {

SQLite::Database openSQLiteDatabase(std::filesystem::path const& file, std::chrono::milliseconds busyTimeout,
                                    CommitSync sync) {
    // Threading: a connection belongs to one thread (its service's loop, or a
    // worker with a connection of its own), so SQLite's per-call mutex would
    // only cost a lock per statement.
    // Busy timeout: the other connections are a service's own helper (the
    // data logger's checkpointer, which never takes the write lock) and an
    // operator's tool on the device (the sqlite3 shell, a backup), which may
    // hold a lock for as long as the operator likes. A statement therefore
    // fails after a short wait instead of holding its service's loop; what
    // it was to store is then either kept for a later attempt (the data
    // logger's rows) or reported as not stored (an operator's request).
    SQLite::Database database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
                              static_cast<int>(busyTimeout.count()));
    // Journal: with the write-ahead log every committed transaction survives
    // a killed process, readers do not block the writer, and a commit costs
    // one append instead of several flushes of a rollback journal.
    database.exec("PRAGMA journal_mode=WAL");
    // Synchronous: FULL syncs the log at every commit, so that what a caller
    // is told is stored is on the disk; NORMAL only at checkpoints (see
    // CommitSync).
    database.exec(sync == CommitSync::EveryCommit ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    // Foreign keys stay off (SQLite's default): the one declared key (the
    // record tables' tag columns to their table) is kept by the code, which
    // removes a table's tag columns itself; enforcing it now could fail
    // files written before on rows they hold.
    database.exec("PRAGMA foreign_keys=OFF");
    return database;
}

UnsyncedCommits::UnsyncedCommits(SQLite::Database& database)
    : database(database), level(database.execAndGet("PRAGMA synchronous").getInt()) {
    database.exec("PRAGMA synchronous=NORMAL");
}

UnsyncedCommits::~UnsyncedCommits() {
    try {
        database.exec("PRAGMA synchronous=" + std::to_string(level));
    } catch (std::exception const& error) {
        // Only a connection gone bad refuses a pragma; its next commit fails
        // as well and is reported by its caller.
        spdlog::error("sqlite: Couldn't set the sync level back: {}", error.what());
    }
}

}  // namespace OstrelIot
