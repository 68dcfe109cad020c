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

// Opens the database file, creating it when it is missing, with the settings
// every database of ours has. Throws SQLite::Exception when the file cannot
// be opened or is no database.
SQLite::Database openSQLiteDatabase(std::filesystem::path const& file,
                                    std::chrono::milliseconds busyTimeout = DATABASE_BUSY_TIMEOUT);

}  // namespace OstrelIot
