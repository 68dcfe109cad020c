#pragma once

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <filesystem>

namespace OstrelIot {

// How long a statement waits for a lock another connection holds before it
// fails with "database is locked" (see openSQLiteDatabase).
inline constexpr std::chrono::milliseconds DATABASE_BUSY_TIMEOUT{5000};

// Opens the database file, creating it when it is missing, with the settings
// every database of ours has. Throws SQLite::Exception when the file cannot
// be opened or is no database.
SQLite::Database openSQLiteDatabase(std::filesystem::path const& file);

}  // namespace OstrelIot
