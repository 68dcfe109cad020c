/*
 * Opens the alert log's database and passes each request to the helper that does it, all of them
 * working on the one connection. Changes go through the writer, the acknowledgements and the
 * definition versions, reads through the reader; where a caller wants the changed alerts, the
 * change runs first and its result is read back. What is decided here is the order of these steps,
 * the limits of retention, and when the writer must hear of a change that it did not make or that
 * was not committed.
 */
#include "SQLiteAlertDAO.hpp"

#include "AlertAcknowledgements.hpp"
#include "AlertDatabaseSchema.hpp"
#include "AlertDefinitionVersions.hpp"
#include "AlertLogReader.hpp"
#include "AlertLogWriter.hpp"
#include "AlertTransactions.hpp"

#include "ostrel/sqlite/Database.hpp"
#include "ostrel/sqlite/WalCheckpointer.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace OstrelIot::AlertNotifier {

namespace {

// SQLite's own size of the log at which a commit checkpoints it (4 MiB with
// pages of 4 KiB), so the file's size stays what it was.
constexpr int ALERT_LOG_CHECKPOINT_PAGES = 1000;

}  // namespace

// The parameter is empty once moved, so bound reads the path through this->pathProvider. That
// needs the member pathProvider to be declared before bound, as members are initialized in the
// order of their declaration. When the database cannot be opened, the exception from
// createDatabase leaves the constructor and no object exists.
SQLiteAlertDAO::SQLiteAlertDAO(std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider, Clock clock,
                               std::uint64_t maxDatabaseBytes, DatabaseByteBound::Available available)
    : pathProvider(std::move(pathProvider)),
      clock(std::move(clock)),
      bound(this->pathProvider->getDatabasePath("alert-logger"), maxDatabaseBytes, "alert-notifier", "the alert log",
            "ended alerts", "maxDatabaseBytes", std::move(available)) {
    createDatabase();
    spdlog::info("alert-notifier: initialized database connection");
}

// Defaulted here, where the includes above make the helper types complete, as unique_ptr needs to
// delete them.
SQLiteAlertDAO::~SQLiteAlertDAO() = default;

// The time used for definition versions and retention cut-offs: the given clock, or the system's
// cut to milliseconds when none was given.
TimePoint SQLiteAlertDAO::now() const {
    if (clock) return clock();
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

void SQLiteAlertDAO::createDatabase() {
    auto const path = pathProvider->getDatabasePath("alert-logger");
    try {
        database = std::make_unique<SQLite::Database>(
            openSQLiteDatabase(path, DATABASE_BUSY_TIMEOUT, CommitSync::AtCheckpoint));
        // Syncs the commits, made without a sync on the loop, and copies the
        // log back into the file, both off the loop. Alerts come now and
        // then: a checkpoint after each would have the next batch start the
        // log over, and sync its header on the loop.
        checkpointer = std::make_unique<WalCheckpointer>(path, *database, "alert-notifier", ALERT_LOG_CHECKPOINT_PAGES);
        // The tables come before the helpers that work on them. The transactions come before the
        // versions, the writer and the acknowledgements, which take a reference to them, and the
        // writer before the acknowledgements for the same reason.
        createAlertTables(*database);
        transactions = std::make_unique<AlertTransactions>(*database);
        versions = std::make_unique<AlertDefinitionVersions>(*database, *transactions);
        writer = std::make_unique<AlertLogWriter>(*database, *transactions);
        reader = std::make_unique<AlertLogReader>(*database);
        acknowledgements = std::make_unique<AlertAcknowledgements>(*database, *transactions, *writer);
    } catch (std::runtime_error const& error) {
        // SQLite::Exception is a std::runtime_error, so errors of the database arrive here too.
        // The helpers go in the reverse order of their creation, so that none outlives the
        // connection or another helper it refers to.
        acknowledgements.reset();
        reader.reset();
        writer.reset();
        versions.reset();
        transactions.reset();
        checkpointer.reset();
        database.reset();
        throw std::runtime_error(fmt::format("Couldn't create or open database {}. {}", path.string(), error.what()));
    }
}

// Does not call done at once as the interface's default does, since a commit here returns before
// it is synced.
void SQLiteAlertDAO::whenSynced(std::function<void(bool synced)> done) { checkpointer->whenSynced(std::move(done)); }

void SQLiteAlertDAO::beginBatch() { transactions->beginBatch(); }

void SQLiteAlertDAO::endBatch() {
    try {
        transactions->endBatch();
    } catch (...) {
        // After a failed commit the writer must not go on relying on rows of this batch. It is
        // told before the same exception goes on to the caller.
        writer->batchRolledBack();
        throw;
    }
}

void SQLiteAlertDAO::updateAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    // True means a change that did not pass through the writer, which therefore has to be told.
    if (versions->updateAlertDefinitions(definitions, now())) writer->endedElsewhere();
}

std::optional<TimePoint> SQLiteAlertDAO::earliestCreationTime(std::uint64_t definitionNumber) const {
    auto earliest = versions->versionStart(definitionNumber);
    if (auto const newest = writer->newestCreation(definitionNumber)) {
        // The later of the two limits counts: a version start of 1000 with a newest alert at 1500
        // gives 1500, with one at 800 it gives 1000. Without a version start, value_or makes the
        // newest alert the limit.
        earliest = std::max(earliest.value_or(*newest), *newest);
    }
    if (!earliest) return std::nullopt;
    return fromDb(*earliest);
}

std::uint64_t SQLiteAlertDAO::createAlert(std::uint64_t definitionNumber, TimePoint creationTime,
                                          DynamicTexts const& dynamicTexts) {
    return writer->createAlert(definitionNumber, creationTime, dynamicTexts);
}

std::vector<AlertEntry> SQLiteAlertDAO::getAll() { return reader->getAll(); }

void SQLiteAlertDAO::walkNewestFirst(OpenAlertKinds const& open, std::function<AlertWalk(AlertEntry&)> const& visit) {
    reader->walkNewestFirst(open, visit);
}

std::optional<AlertEntry> SQLiteAlertDAO::getAlertById(std::uint64_t id) { return reader->getAlertById(id); }

std::optional<std::uint64_t> SQLiteAlertDAO::definitionNumberOf(std::uint64_t id) {
    return reader->definitionNumberOf(id);
}

std::optional<AlertEntry> SQLiteAlertDAO::setGoneTime(std::uint64_t id, TimePoint time) {
    // False means that nothing was changed, so there is no alert to read back.
    if (!writer->markGone(id, time)) return std::nullopt;
    return reader->getAlertById(id);
}

bool SQLiteAlertDAO::markGone(std::uint64_t id, TimePoint time) { return writer->markGone(id, time); }

std::vector<AlertEntry> SQLiteAlertDAO::acknowledgeAlerts(std::vector<AlertRequest> const& requests, TimePoint time,
                                                          std::vector<std::uint64_t> const& endWhenAcknowledged) {
    // The argument is evaluated first, so the entries read back already show the acknowledgement
    // and, where it ends the alert, the gone time.
    return reader->readBack(acknowledgements->acknowledgeAlerts(requests, time, endWhenAcknowledged));
}

std::vector<AlertEntry> SQLiteAlertDAO::comment(std::vector<AlertRequest> const& requests, std::string const& text,
                                                TimePoint time, std::vector<std::uint64_t> const& keptComments,
                                                std::vector<std::uint64_t> const& endWhenAcknowledged) {
    return reader->readBack(acknowledgements->comment(requests, text, time, keptComments, endWhenAcknowledged));
}

void SQLiteAlertDAO::endWaiting(std::vector<std::uint64_t> const& ids, std::optional<std::string> const& comment,
                                TimePoint time) {
    acknowledgements->endWaiting(ids, comment, time);
}

std::vector<std::uint64_t> SQLiteAlertDAO::deleteAllOlderThen(TimePoint cutoff,
                                                              std::vector<std::uint64_t> const& keepIds,
                                                              std::chrono::steady_clock::duration budget) {
    // A cut-off in the future would delete alerts that have just been raised.
    return writer->deleteAllOlderThen(std::min(cutoff, now()), keepIds, budget, RETENTION_BATCH);
}

std::vector<std::uint64_t> SQLiteAlertDAO::makeRoom(std::vector<std::uint64_t> const& keepIds,
                                                    std::chrono::steady_clock::duration budget) {
    auto const bytes = bound.bytesToFree(*database);
    // Nothing has to be freed, so alerts are not deleted ahead of their retention period.
    if (bytes == 0) return {};
    // With the present as the cut-off, age protects no ended alert, but keepIds still does.
    auto deleted = writer->deleteAllOlderThen(now(), keepIds, budget, bound.rowsFor(bytes, RETENTION_BATCH));
    // Reports the count really deleted, which a spent budget or too few ended alerts can leave
    // below the count asked for.
    bound.deleted(deleted.size());
    return deleted;
}

}  // namespace OstrelIot::AlertNotifier
