#pragma once

#include "AlertLogWriter.hpp"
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
// them, each request list in one change with the ends it makes (the gone
// time of an alert an acknowledgement ends). The ids changed come back in
// request order, for the caller to read the alerts back after the commit.
class AlertAcknowledgements {
public:
    AlertAcknowledgements(SQLite::Database& database, AlertTransactions& transactions, AlertLogWriter& writer)
        : database(database), transactions(transactions), writer(writer) {}

    // The alerts that were not acknowledged before; those of a definition of
    // `endWhenAcknowledged` have gone at the time.
    std::vector<std::uint64_t> acknowledgeAlerts(std::vector<AlertRequest> const& requests, TimePoint time,
                                                 std::vector<std::uint64_t> const& endWhenAcknowledged);
    // Comments the alerts and acknowledges those not acknowledged yet (and
    // ends them as acknowledgeAlerts does); the commented ones. An alert of
    // a definition of `keptComments` that has a comment keeps it, and is
    // not changed.
    std::vector<std::uint64_t> comment(std::vector<AlertRequest> const& requests, std::string const& text,
                                       TimePoint time, std::vector<std::uint64_t> const& keptComments,
                                       std::vector<std::uint64_t> const& endWhenAcknowledged);

    // Acknowledges the alerts not acknowledged yet and, with a comment,
    // comments those without one: what the system does to end them.
    void endWaiting(std::vector<std::uint64_t> const& ids, std::optional<std::string> const& comment, TimePoint time);

private:
    std::vector<std::uint64_t> acknowledge(std::vector<AlertRequest> const& requests, TimePoint time,
                                           std::vector<std::uint64_t> const& endWhenAcknowledged);

    SQLite::Database& database;
    AlertTransactions& transactions;
    AlertLogWriter& writer;
};

}  // namespace OstrelIot::AlertNotifier
