#pragma once

#include "IAlertDAO.hpp"

#include "ostrel/core/ISQLiteDatabasePathProvider.hpp"
#include "ostrel/sqlite/DatabaseByteBound.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace OstrelIot {
class WalCheckpointer;
}  // namespace OstrelIot

namespace OstrelIot::AlertNotifier {

class AlertAcknowledgements;
class AlertDefinitionVersions;
class AlertLogReader;
class AlertLogWriter;
class AlertTransactions;

// The alert log in the current project's "alert-logger" database, composed
// of its parts on one connection: the tables (AlertDatabaseSchema), the
// transactions and tag batches (AlertTransactions), the versions of the
// definitions (AlertDefinitionVersions), the alerts' own rows
// (AlertLogWriter), reading alerts back (AlertLogReader) and what the
// operator does to them (AlertAcknowledgements). Only the alert notifier's
// thread calls it. Every change that belongs together is one transaction,
// and the file runs in WAL mode, so a process killed at any moment leaves a
// consistent log with every alert whose creation returned. No commit is
// synced on the notifier's thread: the checkpointer syncs each a moment
// later on its own, and a change answered to someone is answered through
// whenSynced, once that sync has ended.
class SQLiteAlertDAO final : public IAlertDAO {
public:
    using Clock = std::function<TimePoint()>;

    // Opens or creates the database; a missing project raises its own
    // exception, any other failure "Couldn't create or open database ...".
    // The clock gives "now" for versions and the retention limit (tests
    // set it; the system clock otherwise). The log keeps within
    // `maxDatabaseBytes` and the disk's free reserve by deleting its oldest
    // ended alerts (makeRoom); `available` gives the disk's free bytes
    // (tests set it; the file system's otherwise).
    static constexpr std::uint64_t DEFAULT_MAX_DATABASE_BYTES = 128 * 1024 * 1024;
    explicit SQLiteAlertDAO(std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider, Clock clock = {},
                            std::uint64_t maxDatabaseBytes = DEFAULT_MAX_DATABASE_BYTES,
                            DatabaseByteBound::Available available = {});
    ~SQLiteAlertDAO() override;
    SQLiteAlertDAO(SQLiteAlertDAO const&) = delete;
    SQLiteAlertDAO& operator=(SQLiteAlertDAO const&) = delete;

    void updateAlertDefinitions(std::vector<AlertDefinition> const& definitions) override;
    std::uint64_t createAlert(std::uint64_t definitionNumber, TimePoint creationTime,
                              DynamicTexts const& dynamicTexts) override;
    std::optional<TimePoint> earliestCreationTime(std::uint64_t definitionNumber) const override;
    std::vector<AlertEntry> getAll() override;
    void walkNewestFirst(OpenAlertKinds const& open, std::function<AlertWalk(AlertEntry&)> const& visit) override;
    std::optional<std::uint64_t> definitionNumberOf(std::uint64_t id) override;
    std::optional<AlertEntry> setGoneTime(std::uint64_t id, TimePoint time) override;
    bool markGone(std::uint64_t id, TimePoint time) override;
    void whenSynced(std::function<void(bool synced)> done) override;
    void beginBatch() override;
    void endBatch() override;
    std::vector<AlertEntry> acknowledgeAlerts(std::vector<AlertRequest> const& requests, TimePoint time,
                                              std::vector<std::uint64_t> const& endWhenAcknowledged) override;
    std::vector<AlertEntry> comment(std::vector<AlertRequest> const& requests, std::string const& text, TimePoint time,
                                    std::vector<std::uint64_t> const& keptComments,
                                    std::vector<std::uint64_t> const& endWhenAcknowledged) override;
    void endWaiting(std::vector<std::uint64_t> const& ids, std::optional<std::string> const& comment,
                    TimePoint time) override;
    using IAlertDAO::deleteAllOlderThen;
    std::vector<std::uint64_t> deleteAllOlderThen(TimePoint cutoff, std::vector<std::uint64_t> const& keepIds,
                                                  std::chrono::steady_clock::duration budget) override;
    std::vector<std::uint64_t> makeRoom(std::vector<std::uint64_t> const& keepIds,
                                        std::chrono::steady_clock::duration budget) override;

    std::optional<AlertEntry> getAlertById(std::uint64_t id);

private:
    void createDatabase();
    TimePoint now() const;

    std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider;
    std::unique_ptr<SQLite::Database> database;
    // Follows database's commits; goes before it (it unhooks itself).
    std::unique_ptr<WalCheckpointer> checkpointer;
    Clock clock;
    DatabaseByteBound bound;
    // On database, made once it is open; the transactions go last of them,
    // so that an open batch is rolled back with no statement left running.
    std::unique_ptr<AlertTransactions> transactions;
    std::unique_ptr<AlertDefinitionVersions> versions;
    std::unique_ptr<AlertLogWriter> writer;
    std::unique_ptr<AlertLogReader> reader;
    std::unique_ptr<AlertAcknowledgements> acknowledgements;
};

}  // namespace OstrelIot::AlertNotifier
