#pragma once

#include "AlertTransactions.hpp"
#include "IAlertDAO.hpp"
#include "RecentAlertCreations.hpp"

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace OstrelIot::AlertNotifier {

// The rows of the alerts themselves: an alert raised with the values of its
// texts, its end, and the deletion of old ones. The statements that run for
// every alert raised are prepared once.
class AlertLogWriter {
public:
    // Reads each definition's newest alert from the file.
    AlertLogWriter(SQLite::Database& database, AlertTransactions& transactions);

    // As IAlertDAO::createAlert.
    std::uint64_t createAlert(std::uint64_t definitionNumber, TimePoint creationTime, DynamicTexts const& dynamicTexts);
    // Whether the gone time was set here (it was not set before).
    bool markGone(std::uint64_t id, TimePoint time);
    // As IAlertDAO::deleteAllOlderThen, for a cut-off not in the future, at
    // most `most` alerts (and RETENTION_BATCH).
    std::vector<std::uint64_t> deleteAllOlderThen(TimePoint cutoff, std::vector<std::uint64_t> const& keepIds,
                                                  std::chrono::steady_clock::duration budget, std::size_t most);
    // The creation time of the definition's newest logged alert.
    std::optional<std::int64_t> newestCreation(std::uint64_t definitionNumber) const;
    // The batch's transaction was rolled back: the alerts it logged are
    // not in the file.
    void batchRolledBack() { recentCreations.forgetAll(); }
    // Alerts were ended beside markGone (a definition update): one it
    // remembers as not gone may be among them, and must not be taken again.
    void endedElsewhere() { recentCreations.forgetAll(); }

private:
    SQLite::Database& database;
    AlertTransactions& transactions;
    SQLite::Statement findAlert;
    SQLite::Statement insertAlert;
    SQLite::Statement insertDynamicText;
    SQLite::Statement setGone;
    RecentAlertCreations recentCreations;
    // Definition number to the creation time of its newest logged alert.
    std::unordered_map<std::int64_t, std::int64_t> newestCreations;
};

}  // namespace OstrelIot::AlertNotifier
