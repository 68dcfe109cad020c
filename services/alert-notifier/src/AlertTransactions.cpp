/*
 * Opens one transaction at the first write of a requested batch and nests each change in it as a
 * savepoint; with no batch open, a change runs between its own BEGIN and COMMIT. A scope picks its
 * mode once, at construction, so it must end before endBatch() commits.
 */
#include "AlertTransactions.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

namespace OstrelIot::AlertNotifier {

AlertTransactions::AlertTransactions(SQLite::Database& database) : database(database) {}

AlertTransactions::~AlertTransactions() = default;

void AlertTransactions::openRequestedBatch() {
    if (batchRequested && !batch) {
        batch = std::make_unique<SQLite::Transaction>(database, SQLite::TransactionBehavior::IMMEDIATE);
    }
}

void AlertTransactions::endBatch() {
    batchRequested = false;
    if (!batch) return;
    try {
        batch->commit();
    } catch (...) {
        // Rolled back when the transaction object goes.
        batch.reset();
        throw;
    }
    batch.reset();
}

AlertTransactions::ChangeScope::ChangeScope(AlertTransactions& transactions, bool immediate)
    : database(transactions.database) {
    transactions.openRequestedBatch();
    inBatch = transactions.batch != nullptr;
    database.exec(inBatch ? "SAVEPOINT alert_change" : immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

AlertTransactions::ChangeScope::~ChangeScope() {
    if (done) return;
    try {
        database.exec(inBatch ? "ROLLBACK TO alert_change" : "ROLLBACK");
        // ROLLBACK TO undoes the changes but keeps the savepoint open, so it still has to be
        // released.
        if (inBatch) database.exec("RELEASE alert_change");
    } catch (std::exception const& error) {
        spdlog::error("alert-notifier: Couldn't roll back a change of the alert database. Error: {}", error.what());
    }
}

void AlertTransactions::ChangeScope::commit() {
    database.exec(inBatch ? "RELEASE alert_change" : "COMMIT");
    // Set only once the statement succeeded: if it throws, the destructor rolls back.
    done = true;
}

}  // namespace OstrelIot::AlertNotifier
