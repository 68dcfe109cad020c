/*
 * Stamps acknowledge times and comments onto rows of the notifications table, with the conditions
 * inside the UPDATE statements, so the row count of each one tells whether an alert changed. The
 * public methods each open a ChangeScope first and commit it last. The private acknowledge opens
 * none and relies on its caller's, which lets a comment and the acknowledgement it brings share
 * one transaction. Gone times are left to the writer.
 */
#include "AlertAcknowledgements.hpp"

#include "AlertDatabaseSchema.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace OstrelIot::AlertNotifier {

// The request's Number is the alert's definition (the caller matched them).
std::vector<std::uint64_t> AlertAcknowledgements::acknowledge(std::vector<AlertRequest> const& requests,
                                                              TimePoint time,
                                                              std::vector<std::uint64_t> const& endWhenAcknowledged) {
    std::vector<std::uint64_t> changed;
    SQLite::Statement update(database,
                             "UPDATE notifications SET acknowledgeTime = ? WHERE id = ? AND acknowledgeTime IS NULL");
    for (auto const& request : requests) {
        // SQLite takes new bindings only after a reset, so this must come before the binds on
        // every pass.
        update.reset();
        update.bind(1, toDb(time));
        update.bind(2, static_cast<std::int64_t>(request.Instance));
        // No row matches when the id is unknown or already acknowledged. A request listed twice
        // therefore counts once, and the first acknowledge time stays.
        if (update.exec() == 0) continue;
        changed.push_back(request.Instance);
        if (std::find(endWhenAcknowledged.begin(), endWhenAcknowledged.end(), request.Number) !=
            endWhenAcknowledged.end()) {
            writer.markGone(request.Instance, time);
        }
    }
    return changed;
}

std::vector<std::uint64_t> AlertAcknowledgements::acknowledgeAlerts(
    std::vector<AlertRequest> const& requests, TimePoint time, std::vector<std::uint64_t> const& endWhenAcknowledged) {
    AlertTransactions::ChangeScope transaction(transactions);
    auto changed = acknowledge(requests, time, endWhenAcknowledged);
    transaction.commit();
    return changed;
}

std::vector<std::uint64_t> AlertAcknowledgements::comment(std::vector<AlertRequest> const& requests,
                                                          std::string const& text, TimePoint time,
                                                          std::vector<std::uint64_t> const& keptComments,
                                                          std::vector<std::uint64_t> const& endWhenAcknowledged) {
    // A comment also acknowledges: both in one transaction. The comment
    // that ends an alert of the Comment kind is the record of why it ended:
    // a later one would replace it, and the grid shows one comment.
    AlertTransactions::ChangeScope transaction(transactions);
    std::vector<std::uint64_t> changed;
    std::vector<AlertRequest> commented;
    SQLite::Statement update(database,
                             "UPDATE notifications SET comment = ?1 WHERE id = ?2 AND (comment IS NULL OR comment = '' "
                             "OR definitionNumber NOT IN (SELECT value FROM json_each(?3)))");
    // The numbers travel as one JSON parameter, so the statement text stays fixed for a list of
    // any length. With keptComments {7} it is "[7]": a commented alert of definition 7 is skipped,
    // one of definition 8 is overwritten. An empty list gives "[]", and every comment may be
    // replaced.
    auto const kept = nlohmann::json(keptComments).dump();
    for (auto const& request : requests) {
        update.reset();
        update.bind(1, text);
        update.bind(2, static_cast<std::int64_t>(request.Instance));
        update.bind(3, kept);
        if (update.exec() > 0) {
            changed.push_back(request.Instance);
            commented.push_back(request);
        }
    }
    // Only alerts that took the comment are acknowledged. The result is dropped because an alert
    // acknowledged earlier still counts as changed by its new comment.
    acknowledge(commented, time, endWhenAcknowledged);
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
        // The note does not depend on the acknowledgement above: an alert acknowledged before
        // still gets the comment if it has none.
        if (!comment) continue;
        note.reset();
        note.bind(1, *comment);
        note.bind(2, static_cast<std::int64_t>(id));
        note.exec();
    }
    transaction.commit();
}

}  // namespace OstrelIot::AlertNotifier
