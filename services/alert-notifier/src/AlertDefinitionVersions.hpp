#pragma once

#include "AlertTransactions.hpp"

#include "ostrel/core/AlertDefinition.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace OstrelIot::AlertNotifier {

// The versions of every definition's data (type, groups, version id) and
// texts in the alert log, so that an alert read back years later shows what
// was valid when it was raised. A version is never deleted: a change closes
// the open one and opens its successor at the same millisecond.
class AlertDefinitionVersions {
public:
    AlertDefinitionVersions(SQLite::Database& database, AlertTransactions& transactions);

    // Versions the project's complete definition list as of `now`, in one
    // change; the definitions not in the list have their data closed. An
    // alert not gone whose version is closed (its definition removed or of
    // another version) gets its gone time: it has ended, and only alerts
    // that are gone are reached by the retention and the log's bound. So
    // does one of the "Acknowledgement" kind acknowledged without it (a run
    // killed between the two, before they were one change), at its
    // acknowledgement. Whether it ended any alert.
    bool updateAlertDefinitions(std::vector<AlertDefinition> const& definitions, TimePoint now);
    // When the definition's current version (of data or a text, whichever
    // began last) began, as of the last update; empty before the first
    // update or for a definition it did not name.
    std::optional<std::int64_t> versionStart(std::uint64_t definitionNumber) const;

private:
    // The open versions and the statements of one update.
    struct Versioning;
    void updateDefinitionData(Versioning& versioning, AlertDefinition const& definition);
    void updateTexts(Versioning& versioning, AlertDefinition const& definition);
    void invalidateDefinitionData(Versioning& versioning, std::uint64_t definitionNumber);
    void insertDefinitionData(Versioning& versioning, AlertDefinition const& definition);
    void invalidateAlertTexts(Versioning& versioning, std::uint64_t definitionNumber, std::uint32_t language);
    void insertAlertText(Versioning& versioning, std::uint64_t definitionNumber, std::uint32_t language,
                         std::string const& text);
    void invalidateAllDefinitionDataExcept(Versioning& versioning, std::vector<AlertDefinition> const& definitions);
    std::int64_t endAlertsOfClosedVersions(Versioning& versioning);
    std::int64_t endAcknowledgedAlerts(std::vector<AlertDefinition> const& definitions);

    SQLite::Database& database;
    AlertTransactions& transactions;
    // Definition number to the start of its current version.
    std::unordered_map<std::int64_t, std::int64_t> versionStarts;
};

}  // namespace OstrelIot::AlertNotifier
