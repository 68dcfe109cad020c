#include "AlertAcknowledgements.hpp"

#include "AlertDatabaseSchema.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace OstrelIot::AlertNotifier {

std::vector<std::uint64_t> AlertAcknowledgements::acknowledge(std::vector<AlertRequest> const& requests,
                                                              TimePoint time) {
    std::vector<std::uint64_t> changed;
    SQLite::Statement update(database,
                             "UPDATE notifications SET acknowledgeTime = ? WHERE id = ? AND acknowledgeTime IS NULL");
    for (auto const& request : requests) {
        update.reset();
        update.bind(1, toDb(time));
        update.bind(2, static_cast<std::int64_t>(request.Instance));
        if (update.exec() > 0) changed.push_back(request.Instance);
    }
    return changed;
}

std::vector<std::uint64_t> AlertAcknowledgements::acknowledgeAlerts(std::vector<AlertRequest> const& requests,
                                                                    TimePoint time) {
    AlertTransactions::ChangeScope transaction(transactions);
    auto changed = acknowledge(requests, time);
    transaction.commit();
    return changed;
}

std::vector<std::uint64_t> AlertAcknowledgements::comment(std::vector<AlertRequest> const& requests,
                                                          std::string const& text, TimePoint time) {
    // A comment also acknowledges: both in one transaction.
    AlertTransactions::ChangeScope transaction(transactions);
    acknowledge(requests, time);
    std::vector<std::uint64_t> changed;
    SQLite::Statement update(database, "UPDATE notifications SET comment = ? WHERE id = ?");
    for (auto const& request : requests) {
        update.reset();
        update.bind(1, text);
        update.bind(2, static_cast<std::int64_t>(request.Instance));
        if (update.exec() > 0) changed.push_back(request.Instance);
    }
    transaction.commit();
    return changed;
}

void AlertAcknowledgements::endWaiting(std::vector<std::uint64_t> const& ids, std::optional<std::string> const& comment,
                                       TimePoint time) {
    AlertTransactions::ChangeScope transaction(transactions);
    SQLite::Statement acknowledge(
        database, "UPDATE notifications SET acknowledgeTime = ? WHERE id = ? AND acknowledgeTime IS NULL");
    SQLite::Statement note(database,
                           "UPDATE notifications SET comment = ? WHERE id = ? AND (comment IS NULL OR comment = '')");
    for (auto const id : ids) {
        acknowledge.reset();
        acknowledge.bind(1, toDb(time));
        acknowledge.bind(2, static_cast<std::int64_t>(id));
        acknowledge.exec();
        if (!comment) continue;
        note.reset();
        note.bind(1, *comment);
        note.bind(2, static_cast<std::int64_t>(id));
        note.exec();
    }
    transaction.commit();
}

}  // namespace OstrelIot::AlertNotifier
