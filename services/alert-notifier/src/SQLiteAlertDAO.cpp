#include "SQLiteAlertDAO.hpp"

#include "AlertAcknowledgements.hpp"
#include "AlertDatabaseSchema.hpp"
#include "AlertDefinitionVersions.hpp"
#include "AlertLogReader.hpp"
#include "AlertLogWriter.hpp"
#include "AlertTransactions.hpp"

#include "ostrel/sqlite/Database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace OstrelIot::AlertNotifier {

SQLiteAlertDAO::SQLiteAlertDAO(std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider, Clock clock)
    : pathProvider_(std::move(pathProvider)), clock_(std::move(clock)) {
    createDatabase();
    spdlog::info("alert-notifier: initialized database connection");
}

SQLiteAlertDAO::~SQLiteAlertDAO() = default;

TimePoint SQLiteAlertDAO::now() const {
    if (clock_) return clock_();
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

void SQLiteAlertDAO::createDatabase() {
    auto const path = pathProvider_->getDatabasePath("alert-logger");
    try {
        database_ = std::make_unique<SQLite::Database>(openSQLiteDatabase(path));
        createAlertTables(*database_);
        transactions_ = std::make_unique<AlertTransactions>(*database_);
        versions_ = std::make_unique<AlertDefinitionVersions>(*database_, *transactions_);
        writer_ = std::make_unique<AlertLogWriter>(*database_, *transactions_);
        reader_ = std::make_unique<AlertLogReader>(*database_);
        acknowledgements_ = std::make_unique<AlertAcknowledgements>(*database_, *transactions_);
    } catch (std::runtime_error const& error) {
        acknowledgements_.reset();
        reader_.reset();
        writer_.reset();
        versions_.reset();
        transactions_.reset();
        database_.reset();
        throw std::runtime_error(fmt::format("Couldn't create or open database {}. {}", path.string(), error.what()));
    }
}

void SQLiteAlertDAO::beginBatch() { transactions_->beginBatch(); }

void SQLiteAlertDAO::endBatch() {
    try {
        transactions_->endBatch();
    } catch (...) {
        writer_->batchRolledBack();
        throw;
    }
}

void SQLiteAlertDAO::updateAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    versions_->updateAlertDefinitions(definitions, now());
}

std::optional<TimePoint> SQLiteAlertDAO::earliestCreationTime(std::uint64_t definitionNumber) const {
    auto earliest = versions_->versionStart(definitionNumber);
    if (auto const newest = writer_->newestCreation(definitionNumber)) {
        earliest = std::max(earliest.value_or(*newest), *newest);
    }
    if (!earliest) return std::nullopt;
    return fromDb(*earliest);
}

std::uint64_t SQLiteAlertDAO::createAlert(std::uint64_t definitionNumber, TimePoint creationTime,
                                          DynamicTexts const& dynamicTexts) {
    return writer_->createAlert(definitionNumber, creationTime, dynamicTexts);
}

std::vector<AlertEntry> SQLiteAlertDAO::getAll() { return reader_->getAll(); }

std::optional<AlertEntry> SQLiteAlertDAO::getAlertById(std::uint64_t id) { return reader_->getAlertById(id); }

std::optional<AlertEntry> SQLiteAlertDAO::setGoneTime(std::uint64_t id, TimePoint time) {
    if (!writer_->markGone(id, time)) return std::nullopt;
    return reader_->getAlertById(id);
}

bool SQLiteAlertDAO::markGone(std::uint64_t id, TimePoint time) { return writer_->markGone(id, time); }

std::vector<AlertEntry> SQLiteAlertDAO::acknowledgeAlerts(std::vector<AlertRequest> const& requests, TimePoint time) {
    return reader_->readBack(acknowledgements_->acknowledgeAlerts(requests, time));
}

std::vector<AlertEntry> SQLiteAlertDAO::comment(std::vector<AlertRequest> const& requests, std::string const& text,
                                                TimePoint time) {
    return reader_->readBack(acknowledgements_->comment(requests, text, time));
}

std::vector<std::uint64_t> SQLiteAlertDAO::deleteAllOlderThen(TimePoint cutoff,
                                                              std::vector<std::uint64_t> const& keepIds) {
    // A cut-off in the future would delete alerts that have just been raised.
    return writer_->deleteAllOlderThen(std::min(cutoff, now()), keepIds);
}

}  // namespace OstrelIot::AlertNotifier
