#include "AlertLogWriter.hpp"

#include "AlertDatabaseSchema.hpp"

#include "ostrel/sqlite/Database.hpp"
#include "ostrel/sqlite/StatementUse.hpp"
#include "ostrel/sqlite/TagValueBinding.hpp"

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace OstrelIot::AlertNotifier {

AlertLogWriter::AlertLogWriter(SQLite::Database& database, AlertTransactions& transactions)
    : database(database),
      transactions(transactions),
      findAlert(database,
                "SELECT id from notifications WHERE definitionNumber = ? AND creationTime = ? AND goneTime IS NULL"),
      insertAlert(database, "INSERT INTO notifications(definitionNumber, creationTime) VALUES(? ,?)"),
      insertDynamicText(database, "INSERT INTO dynamicTexts(alertId, key, value, isBool) VALUES(?, ?, ?, ?)"),
      setGone(database, "UPDATE notifications SET goneTime = ? WHERE id = ? AND goneTime IS NULL") {
    // One pass at the open: each definition's newest alert, and the newest
    // of them all.
    SQLite::Statement newest(database,
                             "SELECT definitionNumber, MAX(creationTime) FROM notifications GROUP BY definitionNumber");
    while (newest.executeStep()) {
        if (newest.getColumn(1).isNull()) continue;
        auto const time = newest.getColumn(1).getInt64();
        newestCreations.insert_or_assign(newest.getColumn(0).getInt64(), time);
        recentCreations.storedUntil(time);
    }
}

std::uint64_t AlertLogWriter::createAlert(std::uint64_t definitionNumber, TimePoint creationTime,
                                          DynamicTexts const& dynamicTexts) {
    auto const time = toDb(creationTime);
    // Newer than anything the file held when it was opened: only this
    // object can have logged an alert at that time, and it remembers them.
    bool const remembered = recentCreations.covers(time);
    if (remembered) {
        if (auto const id = recentCreations.find(time, definitionNumber)) return *id;
    }
    // Immediate: the write lock at once, not a read lock that the insert
    // then has to upgrade.
    AlertTransactions::ChangeScope transaction(transactions, true);
    // Reset however this ends, before the change is rolled back: a statement
    // left active by a failure would fail every later commit.
    StatementUse const find(findAlert);
    StatementUse const insert(insertAlert);
    StatementUse const insertText(insertDynamicText);
    findAlert.tryReset();
    insertAlert.tryReset();
    if (!remembered) {
        findAlert.bind(1, toDb(definitionNumber));
        findAlert.bind(2, time);
        if (findAlert.executeStep()) {
            auto const id = static_cast<std::uint64_t>(findAlert.getColumn(0).getInt64());
            findAlert.reset();
            transaction.commit();
            return id;
        }
        findAlert.reset();
    }
    insertAlert.bind(1, toDb(definitionNumber));
    insertAlert.bind(2, time);
    insertAlert.exec();
    auto const id = database.getLastInsertRowid();
    for (auto const& [key, value] : dynamicTexts) {
        insertDynamicText.tryReset();
        insertDynamicText.bind(1, id);
        insertDynamicText.bind(2, key);
        bindTagValue(insertDynamicText, 3, value);
        insertDynamicText.bind(4, value.isBool() ? 1 : 0);
        insertDynamicText.exec();
    }
    transaction.commit();
    if (remembered) recentCreations.remember(time, definitionNumber, static_cast<std::uint64_t>(id));
    auto [newest, first] = newestCreations.try_emplace(toDb(definitionNumber), time);
    if (!first) newest->second = std::max(newest->second, time);
    return static_cast<std::uint64_t>(id);
}

std::optional<std::int64_t> AlertLogWriter::newestCreation(std::uint64_t definitionNumber) const {
    auto const newest = newestCreations.find(toDb(definitionNumber));
    if (newest == newestCreations.end()) return std::nullopt;
    return newest->second;
}

bool AlertLogWriter::markGone(std::uint64_t id, TimePoint time) {
    transactions.openRequestedBatch();
    StatementUse const use(setGone);
    setGone.tryReset();
    setGone.bind(1, toDb(time));
    setGone.bind(2, toDb(id));
    if (setGone.exec() == 0) return false;
    recentCreations.forgetGone(id);
    return true;
}

std::vector<std::uint64_t> AlertLogWriter::deleteAllOlderThen(TimePoint cutoff,
                                                              std::vector<std::uint64_t> const& keepIds,
                                                              std::chrono::steady_clock::duration budget,
                                                              std::size_t most) {
    auto const start = std::chrono::steady_clock::now();
    // Like every commit of the log, the deletion is synced behind the loop;
    // nobody waits for it: old alerts come back after a power cut at worst,
    // and go again with the next pass.
    AlertTransactions::ChangeScope transaction(transactions);
    std::vector<std::uint64_t> deleted;
    // Only alerts that have gone: one still coming is open whatever the
    // caller keeps (after a failed definition update it keeps nothing). The
    // kept ones are left out before the batch is counted, so that they never
    // fill it.
    SQLite::Statement select(database,
                             fmt::format("SELECT id FROM notifications WHERE creationTime < ? AND goneTime IS "
                                         "NOT NULL AND id NOT IN (SELECT value FROM json_each(?)) ORDER BY "
                                         "creationTime LIMIT {}",
                                         std::clamp<std::size_t>(most, 1, RETENTION_BATCH)));
    select.bind(1, toDb(cutoff));
    select.bind(2, nlohmann::json(keepIds).dump());
    std::vector<std::uint64_t> candidates;
    while (select.executeStep()) candidates.push_back(static_cast<std::uint64_t>(select.getColumn(0).getInt64()));
    if (candidates.empty()) {
        transaction.commit();
        return deleted;
    }
    // SQLite hands a deleted row id out again, so the texts of a deleted
    // alert go with it: a new alert must never show another's values.
    SQLite::Statement remove(database, "DELETE FROM notifications WHERE id = ?");
    SQLite::Statement removeTexts(database, "DELETE FROM dynamicTexts WHERE alertId = ?");
    for (auto const id : candidates) {
        if (!deleted.empty() && std::chrono::steady_clock::now() - start >= budget) break;
        for (auto* statement : {&remove, &removeTexts}) {
            statement->reset();
            statement->bind(1, toDb(id));
            statement->exec();
        }
        deleted.push_back(id);
    }
    transaction.commit();
    // Times before the cut-off are looked up in the file again: some of
    // their alerts are gone, the kept ones stay.
    recentCreations.forgetBefore(toDb(cutoff));
    return deleted;
}

}  // namespace OstrelIot::AlertNotifier
