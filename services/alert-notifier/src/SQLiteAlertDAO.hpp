#pragma once

#include "IAlertDAO.hpp"

#include "ostrel/core/ISQLiteDatabasePathProvider.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <memory>

namespace SQLite {
class Database;
class Statement;
class Transaction;
}  // namespace SQLite

namespace OstrelIot::AlertNotifier {

// The alert log in the current project's "alert-logger" database. Only the
// alert notifier's thread calls it. Every change that belongs together (an
// alert with its texts, a state change of several alerts, a definition
// update, a retention pass) is one transaction, and the file runs in WAL
// mode, so a process killed at any moment leaves a consistent log with
// every alert whose creation returned.
class SQLiteAlertDAO final : public IAlertDAO {
public:
    using Clock = std::function<TimePoint()>;

    // Opens or creates the database; a missing project raises its own
    // exception, any other failure "Couldn't create or open database ...".
    // The clock gives "now" for versions and the retention limit (tests
    // set it; the system clock otherwise).
    explicit SQLiteAlertDAO(std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider, Clock clock = {});
    ~SQLiteAlertDAO() override;
    SQLiteAlertDAO(SQLiteAlertDAO const&) = delete;
    SQLiteAlertDAO& operator=(SQLiteAlertDAO const&) = delete;

    void updateAlertDefinitions(std::vector<AlertDefinition> const& definitions) override;
    std::uint64_t createAlert(std::uint64_t definitionNumber, TimePoint creationTime,
                              DynamicTexts const& dynamicTexts) override;
    std::optional<TimePoint> earliestCreationTime(std::uint64_t definitionNumber) const override;
    std::vector<AlertEntry> getAll() override;
    std::optional<AlertEntry> setGoneTime(std::uint64_t id, TimePoint time) override;
    bool markGone(std::uint64_t id, TimePoint time) override;
    void beginBatch() override;
    void endBatch() override;
    std::vector<AlertEntry> acknowledgeAlerts(std::vector<AlertRequest> const& requests, TimePoint time) override;
    std::vector<AlertEntry> comment(std::vector<AlertRequest> const& requests, std::string const& text,
                                    TimePoint time) override;
    std::vector<std::uint64_t> deleteAllOlderThen(TimePoint cutoff, std::vector<std::uint64_t> const& keepIds) override;

    std::optional<AlertEntry> getAlertById(std::uint64_t id);

private:
    class ChangeScope;
    void openRequestedBatch();
    void createDatabase();
    void createAlertTable();
    void createTextsTable();
    void createDynamicTextsTable();
    void createDefinitionDataTable();
    // The open versions and the statements of one definition update.
    struct Versioning;
    void updateDefinitionData(Versioning& versioning, AlertDefinition const& definition);
    void updateTexts(Versioning& versioning, AlertDefinition const& definition);
    void invalidateDefinitionData(Versioning& versioning, std::uint64_t definitionNumber);
    void insertDefinitionData(Versioning& versioning, AlertDefinition const& definition);
    void invalidateAlertTexts(Versioning& versioning, std::uint64_t definitionNumber, std::uint32_t language);
    void insertAlertText(Versioning& versioning, std::uint64_t definitionNumber, std::uint32_t language,
                         std::string const& text);
    void invalidateAllDefinitionDataExcept(Versioning& versioning, std::vector<AlertDefinition> const& definitions);
    std::vector<AlertEntry> executeGetAllStatement(SQLite::Statement& statement);
    static void readAlertFromStatement(SQLite::Statement& statement, Alert& alert);
    static void readTextsFromStatement(SQLite::Statement& statement, AlertEntry& entry);
    // The ids that the updates changed, read back after the commit.
    std::vector<AlertEntry> readBack(std::vector<std::uint64_t> const& ids);
    std::vector<std::uint64_t> acknowledge(std::vector<AlertRequest> const& requests, TimePoint time);
    TimePoint now() const;

    std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider_;
    std::unique_ptr<SQLite::Database> database_;
    Clock clock_;
    // Prepared once: these run for every alert raised.
    std::unique_ptr<SQLite::Statement> findAlert_;
    std::unique_ptr<SQLite::Statement> insertAlert_;
    std::unique_ptr<SQLite::Statement> insertDynamicText_;
    std::unique_ptr<SQLite::Statement> markGone_;
    // The alerts logged by this object at times newer than the file held
    // when it was opened and not gone since: creation time to definition
    // number to id, and id to creation time.
    void remember(std::int64_t time, std::uint64_t definitionNumber, std::uint64_t id);
    void forgetGone(std::uint64_t id);
    void forgetRecentCreations();
    void forgetRecentCreationsBefore(std::int64_t time);
    std::int64_t storedUpTo_ = std::numeric_limits<std::int64_t>::min();
    std::map<std::int64_t, std::unordered_map<std::uint64_t, std::uint64_t>> recentCreations_;
    std::unordered_map<std::uint64_t, std::int64_t> recentTimes_;
    // Definition number to the start of its current version (data or a
    // text, whichever began last), as of the last definition update.
    std::unordered_map<std::int64_t, std::int64_t> versionStarts_;
    // Definition number to the creation time of its newest logged alert.
    std::unordered_map<std::int64_t, std::int64_t> newestCreations_;
    // The transaction of the tag batch, opened by its first write.
    bool batchRequested_ = false;
    std::unique_ptr<SQLite::Transaction> batch_;
};

}  // namespace OstrelIot::AlertNotifier
