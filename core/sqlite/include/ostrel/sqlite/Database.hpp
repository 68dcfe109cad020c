#pragma once

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <filesystem>

namespace OstrelIot {

// How long a statement waits for a lock another connection holds before it
// fails with "database is locked", unless the opener says otherwise. Every
// connection of ours runs on a service's loop, which must never wait on the
// disk for more than a few milliseconds: long enough for another
// connection's commit to pass, far too short to hold the loop when an
// operator's tool keeps a write lock (see openSQLiteDatabase).
inline constexpr std::chrono::milliseconds DATABASE_BUSY_TIMEOUT{10};

// When a connection's commits reach the disk.
enum class CommitSync {
    // Each commit is synced before it returns: a change answered as done
    // (a record, an alert, an operator's acknowledgement) survives a power
    // cut. Costs one flush of the log per commit.
    EveryCommit,
    // Commits are synced with the next checkpoint: a power cut may lose the
    // commits since the last one, never the file's consistency. Only for a
    // database whose syncs follow its commits closely (a WalCheckpointer)
    // and whose changes are told done only through its whenSynced (the
    // alert log, the records) or not at all (the data logger).
    AtCheckpoint,
};

// Opens the database file, creating it when it is missing, with the settings
// every database of ours has. Throws SQLite::Exception when the file cannot
// be opened or is no database.
SQLite::Database openSQLiteDatabase(std::filesystem::path const& file,
                                    std::chrono::milliseconds busyTimeout = DATABASE_BUSY_TIMEOUT,
                                    CommitSync sync = CommitSync::EveryCommit);

// While it lives, the connection's commits are not synced (a later synced
// commit or checkpoint takes them to the disk with its own): for work that a
// power cut may undo because it is simply done again, such as deleting rows
// past their retention, so that it never holds its loop for a flush. Made
// and ended outside a transaction; the level before it comes back.
class UnsyncedCommits {
public:
    explicit UnsyncedCommits(SQLite::Database& database);
    ~UnsyncedCommits();
    UnsyncedCommits(UnsyncedCommits const&) = delete;
    UnsyncedCommits& operator=(UnsyncedCommits const&) = delete;

private:
    SQLite::Database& database;
    int level;
};

}  // namespace OstrelIot
