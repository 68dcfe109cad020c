#pragma once

#include "AlertTransactions.hpp"

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace OstrelIot::AlertNotifier {

// What the operator does to logged alerts: acknowledge them and comment
// them, each request list in one change. The ids changed come back in
// request order, for the caller to read the alerts back after the commit.
class AlertAcknowledgements {
public:
    AlertAcknowledgements(SQLite::Database& database, AlertTransactions& transactions)
        : database(database), transactions(transactions) {}

    // The alerts that were not acknowledged before.
    std::vector<std::uint64_t> acknowledgeAlerts(std::vector<AlertRequest> const& requests, TimePoint time);
    // Comments the alerts and acknowledges those not acknowledged yet; the
    // commented ones. An alert of a definition of `keptComments` that has a
    // comment keeps it, and is not changed.
    std::vector<std::uint64_t> comment(std::vector<AlertRequest> const& requests, std::string const& text,
                                       TimePoint time, std::vector<std::uint64_t> const& keptComments);

    // Acknowledges the alerts not acknowledged yet and, with a comment,
    // comments those without one: what the system does to end them.
    void endWaiting(std::vector<std::uint64_t> const& ids, std::optional<std::string> const& comment, TimePoint time);

private:
    std::vector<std::uint64_t> acknowledge(std::vector<AlertRequest> const& requests, TimePoint time);

    SQLite::Database& database;
    AlertTransactions& transactions;
};

}  // namespace OstrelIot::AlertNotifier
