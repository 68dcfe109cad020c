#pragma once

#include <memory>

namespace SQLite {
class Database;
class Transaction;
}  // namespace SQLite

namespace OstrelIot::AlertNotifier {

// The transactions of the alert log. Every change that belongs together (an
// alert with its texts, a state change of several alerts, a definition
// update, a retention pass) is one ChangeScope; between beginBatch and
// endBatch the changes of one tag batch share one transaction, opened by
// its first write, so that a batch that raises nothing costs nothing. No
// commit is synced on the loop: the log's checkpointer syncs each a moment
// later on its own thread (a power cut loses the commits since its last
// sync, never the log's consistency), and a change answered as done is
// answered once that sync has ended (SQLiteAlertDAO::whenSynced).
class AlertTransactions {
public:
    explicit AlertTransactions(SQLite::Database& database);
    ~AlertTransactions();
    AlertTransactions(AlertTransactions const&) = delete;
    AlertTransactions& operator=(AlertTransactions const&) = delete;

    void beginBatch() { batchRequested = true; }
    // Commits the batch's transaction; raises the failure of the commit,
    // after which the batch's changes are rolled back.
    void endBatch();
    // A write outside a ChangeScope opens the batch's transaction itself.
    void openRequestedBatch();

    // One change: a transaction of its own, or inside a tag batch a
    // savepoint of the batch's transaction, so that a failing alert leaves
    // nothing half-written while the others of the batch stay. Rolled back
    // unless committed.
    class ChangeScope {
    public:
        explicit ChangeScope(AlertTransactions& transactions, bool immediate = false);
        ~ChangeScope();
        ChangeScope(ChangeScope const&) = delete;
        ChangeScope& operator=(ChangeScope const&) = delete;

        void commit();

    private:
        SQLite::Database& database;
        bool inBatch = false;
        bool done = false;
    };

private:
    SQLite::Database& database;
    bool batchRequested = false;
    std::unique_ptr<SQLite::Transaction> batch;
};

}  // namespace OstrelIot::AlertNotifier
