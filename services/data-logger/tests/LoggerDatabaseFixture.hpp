/*
 * Gives a test a temporary folder for its database and two ways into the file: the DAO, and the
 * sqlite3 tool as a process of its own, which sees only what the DAO has committed.
 */
#pragma once

#include "SQLiteLoggerDAO.hpp"

#include "ostrel/core/ISQLiteDatabasePathProvider.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace OstrelIot::DataLogger::Testing {

// The database path of a test: <folder>/<name>.db.
class FolderPathProvider final : public ISQLiteDatabasePathProvider {
public:
    explicit FolderPathProvider(std::filesystem::path folder) : folder(std::move(folder)) {}
    std::filesystem::path getDatabasePath(std::string const& name) const override { return folder / (name + ".db"); }

private:
    std::filesystem::path folder;
};

// Milliseconds count from the Unix epoch in UTC: at(1709280930250) is 2024-03-01T08:15:30.250.
inline TimePoint at(std::int64_t milliseconds) { return TimePoint{std::chrono::milliseconds{milliseconds}}; }

// A day here is exactly 86,400,000 ms, whatever the local clock does.
inline TimePoint daysAgo(int days) {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()) -
           std::chrono::days{days};
}

class LoggerDatabaseTest : public ::testing::Test {
protected:
    // Built before the members of a derived fixture, so their initializers may already call
    // open().
    OstrelIot::Testing::TempDirectory folder;

    std::filesystem::path file() const { return folder / "data-logger.db"; }
    // Each call makes a new DAO on the same folder, so a second call reopens the same data.
    std::shared_ptr<SQLiteLoggerDAO> open() const {
        return std::make_shared<SQLiteLoggerDAO>(std::make_unique<FolderPathProvider>(folder.path()));
    }

    // The sqlite3 tool on the file: what another program sees.
    std::string sqlite(std::string const& sql) const {
        auto const result = OstrelIot::Testing::runCommand(
            "sqlite3 " + OstrelIot::Testing::shellQuote(file().string()) + " " + OstrelIot::Testing::shellQuote(sql));
        // ASSERT_EQ can't be used in a function that returns a value, so a failure is recorded and
        // the output is still returned.
        EXPECT_EQ(result.exitCode, 0) << "the sqlite3 program is needed (scripts/setup.sh installs it): " << sql;
        return result.output;
    }
};

}  // namespace OstrelIot::DataLogger::Testing
