#pragma once

#include "ILoggerDAO.hpp"

#include "ostrel/core/ISQLiteDatabasePathProvider.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace OstrelIot::DataLogger {

// The current project's "data-logger" database. The file runs in WAL mode and
// every batch is one transaction, so a process killed at any moment loses at
// most the batch in flight and leaves a file that opens cleanly.
class SQLiteLoggerDAO final : public ILoggerDAO {
public:
    // Opens, creates and migrates the database; a missing project raises its
    // own exception, any other failure "Couldn't create or open database ...".
    explicit SQLiteLoggerDAO(std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider);
    ~SQLiteLoggerDAO() override;
    SQLiteLoggerDAO(SQLiteLoggerDAO const&) = delete;
    SQLiteLoggerDAO& operator=(SQLiteLoggerDAO const&) = delete;

    void setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) override;
    void writeValues(std::vector<WriteRequest> const& requests) override;
    void logStop(std::vector<std::string> const& ids, TimePoint time) override;
    std::vector<LoggerPoint> getByTimeSpan(std::string const& id, std::uint32_t loggerId, TimePoint from, TimePoint to,
                                           bool withBoundaries) override;
    GroupedValues getGroupedByTimeStamp(TimePoint from, TimePoint to, std::vector<std::string> const& ids) override;
    GroupedValues getGroupedSlice(TimePoint from, TimePoint to, std::vector<std::string> const& ids,
                                  std::size_t maxTimes) override;
    std::vector<std::string> idsWithValues(TimePoint from, TimePoint to, std::vector<std::string> const& ids) override;
    void deleteOldValues() override;
    std::map<std::string, std::uint32_t> getMappedLoggerIds() override;

    SQLite::Database& getDatabase() { return *database_; }

private:
    void createDatabase();
    void mapLoggerIds(std::vector<LoggerDefinition> const& definitions);
    void initDeleteStatements(std::vector<LoggerDefinition> const& definitions);
    static void readPoints(SQLite::Statement& statement, std::vector<LoggerPoint>& points);
    // The loggers (a number, or none for stop rows) that hold rows of the id.
    std::vector<std::optional<std::int64_t>> loggersOf(std::string const& id);

    std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider_;
    std::unique_ptr<SQLite::Database> database_;
    // Prepared once per start: the insert runs for every row, the three
    // point queries for every trend request.
    std::unique_ptr<SQLite::Statement> insertValue_;
    std::unique_ptr<SQLite::Statement> lowerNeighbour_;
    std::unique_ptr<SQLite::Statement> span_;
    std::unique_ptr<SQLite::Statement> higherNeighbour_;
    // The retention rule: one statement per group of ids of a logger with a
    // delete interval, their parameters bound once.
    std::vector<std::unique_ptr<SQLite::Statement>> deleteStatements_;
};

}  // namespace OstrelIot::DataLogger
