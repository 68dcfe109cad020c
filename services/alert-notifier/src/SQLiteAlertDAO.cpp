#include "SQLiteAlertDAO.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <unordered_set>

namespace OstrelIot::AlertNotifier {

namespace {

// How long a statement waits for another connection (a backup, the sqlite3
// tool) to let go of the file before it fails.
constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr char const* ALERT_QUERY =
    "SELECT notifications.id, notifications.definitionNumber, creationTime, acknowledgeTime, goneTime, comment, "
    "key, value, isBool, alertType, group1, group2, group3, group4, versionId, language, alertText from "
    "notifications LEFT JOIN texts ON notifications.definitionNumber = texts.definitionNumber AND texts.validFrom "
    "<= notifications.creationTime AND (texts.validTo > notifications.creationTime OR texts.validTo IS NULL) JOIN "
    "definitionData ON notifications.definitionNumber = definitionData.definitionNumber AND "
    "definitionData.validFrom <= notifications.creationTime AND (definitionData.validTo > "
    "notifications.creationTime OR definitionData.validTo IS NULL) LEFT JOIN dynamicTexts ON notifications.id = "
    "dynamicTexts.alertId";

std::int64_t toDb(TimePoint time) { return time.time_since_epoch().count(); }
TimePoint fromDb(std::int64_t milliseconds) { return TimePoint{std::chrono::milliseconds{milliseconds}}; }
// Numbers and ids are stored as SQLite's signed 64-bit integers.
std::int64_t toDb(std::uint64_t number) { return static_cast<std::int64_t>(number); }

std::string textOrEmpty(SQLite::Column const& column) { return column.isNull() ? std::string{} : column.getString(); }

void sortNewestFirst(std::vector<AlertEntry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](AlertEntry const& a, AlertEntry const& b) { return a.first.creationTime > b.first.creationTime; });
}

}  // namespace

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
        database_ = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                       BUSY_TIMEOUT_MS);
        // WAL keeps every committed transaction across a killed process;
        // NORMAL synchronisation spares an fsync per alert (a power cut may
        // lose the last commits, never the file's consistency).
        database_->exec("PRAGMA journal_mode=WAL");
        database_->exec("PRAGMA synchronous=NORMAL");
        createAlertTable();
        createTextsTable();
        createDynamicTextsTable();
        createDefinitionDataTable();
        findAlert_ = std::make_unique<SQLite::Statement>(
            *database_, "SELECT id from notifications WHERE definitionNumber = ? AND creationTime = ?");
        insertAlert_ = std::make_unique<SQLite::Statement>(
            *database_, "INSERT INTO notifications(definitionNumber, creationTime) VALUES(? ,?)");
        insertDynamicText_ = std::make_unique<SQLite::Statement>(
            *database_, "INSERT INTO dynamicTexts(alertId, key, value, isBool) VALUES(?, ?, ?, ?)");
    } catch (std::runtime_error const& error) {
        insertDynamicText_.reset();
        insertAlert_.reset();
        findAlert_.reset();
        database_.reset();
        throw std::runtime_error(fmt::format("Couldn't create or open database {}. {}", path.string(), error.what()));
    }
}

void SQLiteAlertDAO::createAlertTable() {
    database_->exec(
        "CREATE TABLE IF NOT EXISTS notifications(id INTEGER PRIMARY KEY, definitionNumber INTEGER, creationTime "
        "DATETIME, acknowledgeTime DATETIME, goneTime DATETIME, comment TEXT); ");
    database_->exec("CREATE INDEX IF NOT EXISTS notifications_creationTime_idx ON notifications(creationTime);");
}

void SQLiteAlertDAO::createTextsTable() {
    database_->exec(
        "CREATE TABLE IF NOT EXISTS texts(id INTEGER PRIMARY KEY, definitionNumber INTEGER, language INTEGER, "
        "alertText TEXT, validFrom DATETIME, validTo DATETIME);");
}

void SQLiteAlertDAO::createDynamicTextsTable() {
    database_->exec(
        "CREATE TABLE IF NOT EXISTS dynamicTexts(id INTEGER PRIMARY KEY, alertId INTEGER, key TEXT, value, isBool "
        "INTEGER);");
}

void SQLiteAlertDAO::createDefinitionDataTable() {
    database_->exec(
        "CREATE TABLE IF NOT EXISTS definitionData(id INTEGER PRIMARY KEY, definitionNumber INTEGER, alertType "
        "INTEGER, group1 TEXT, group2 TEXT, group3 TEXT, group4 TEXT, versionId TEXT, validFrom DATETIME, validTo "
        "DATETIME);");
}

void SQLiteAlertDAO::updateAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    // One instant for every change of this call, so a closed version and its
    // successor meet at the same millisecond.
    auto const time = now();
    SQLite::Transaction transaction(*database_);
    SQLite::Statement dataLookUp(
        *database_, "SELECT * from definitionData WHERE definitionNumber = ? AND validFrom <= ? AND validTo IS NULL");
    SQLite::Statement textLookUp(*database_,
                                 "SELECT alertText from texts WHERE definitionNumber = ? AND language = ? AND "
                                 "validFrom <= ? AND validTo IS NULL");
    for (auto const& definition : definitions) {
        updateDefinitionData(dataLookUp, definition, time);
        updateTexts(textLookUp, definition, time);
    }
    invalidateAllDefinitionDataExcept(definitions, time);
    transaction.commit();
}

void SQLiteAlertDAO::updateDefinitionData(SQLite::Statement& lookUp, AlertDefinition const& definition,
                                          TimePoint now) {
    lookUp.reset();
    lookUp.bind(1, toDb(definition.number));
    lookUp.bind(2, toDb(now));
    if (!lookUp.executeStep()) {
        insertDefinitionData(definition, now);
        return;
    }
    // Only the version id decides: changed groups or type under the same id
    // write nothing.
    if (textOrEmpty(lookUp.getColumn("versionId")) != definition.runtimeId) {
        invalidateDefinitionData(definition.number, now);
        insertDefinitionData(definition, now);
    }
}

void SQLiteAlertDAO::updateTexts(SQLite::Statement& lookUp, AlertDefinition const& definition, TimePoint now) {
    for (auto const& [language, text] : definition.texts) {
        lookUp.reset();
        lookUp.bind(1, toDb(definition.number));
        lookUp.bind(2, static_cast<std::int64_t>(language));
        lookUp.bind(3, toDb(now));
        if (!lookUp.executeStep()) {
            insertAlertText(definition.number, language, text, now);
        } else if (textOrEmpty(lookUp.getColumn("alertText")) != text) {
            invalidateAlertTexts(definition.number, language, now);
            insertAlertText(definition.number, language, text, now);
        }
    }
}

void SQLiteAlertDAO::invalidateDefinitionData(std::uint64_t definitionNumber, TimePoint now) {
    SQLite::Statement update(*database_,
                             "UPDATE definitionData SET validTo = ? WHERE definitionNumber = ? AND validTo IS NULL");
    update.bind(1, toDb(now));
    update.bind(2, toDb(definitionNumber));
    update.exec();
}

void SQLiteAlertDAO::insertDefinitionData(AlertDefinition const& definition, TimePoint now) {
    SQLite::Statement insert(*database_,
                             "INSERT INTO definitionData(definitionNumber, group1, group2, group3, group4, alertType, "
                             "validFrom, versionId) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, toDb(definition.number));
    for (int i = 0; i < 4; ++i) insert.bind(2 + i, definition.groups[static_cast<std::size_t>(i)]);
    insert.bind(6, static_cast<int>(definition.messageType));
    insert.bind(7, toDb(now));
    insert.bind(8, definition.runtimeId);
    insert.exec();
}

void SQLiteAlertDAO::invalidateAlertTexts(std::uint64_t definitionNumber, std::uint32_t language, TimePoint now) {
    SQLite::Statement update(
        *database_, "UPDATE texts SET validTo = ? WHERE definitionNumber = ? AND language = ? AND validTo IS NULL");
    update.bind(1, toDb(now));
    update.bind(2, toDb(definitionNumber));
    update.bind(3, static_cast<std::int64_t>(language));
    update.exec();
}

void SQLiteAlertDAO::insertAlertText(std::uint64_t definitionNumber, std::uint32_t language, std::string const& text,
                                     TimePoint now) {
    SQLite::Statement insert(*database_,
                             "INSERT INTO texts(definitionNumber, language, validFrom, alertText) VALUES(?, ?, ?, ?)");
    insert.bind(1, toDb(definitionNumber));
    insert.bind(2, static_cast<std::int64_t>(language));
    insert.bind(3, toDb(now));
    insert.bind(4, text);
    insert.exec();
}

void SQLiteAlertDAO::invalidateAllDefinitionDataExcept(std::vector<AlertDefinition> const& definitions,
                                                       TimePoint now) {
    // The kept numbers are compared here rather than formatted into the
    // statement: numbers reach SQL only as bound parameters.
    std::unordered_set<std::int64_t> kept;
    for (auto const& definition : definitions) kept.insert(toDb(definition.number));
    std::vector<std::int64_t> closing;
    SQLite::Statement open(*database_, "SELECT DISTINCT definitionNumber FROM definitionData WHERE validTo IS NULL");
    while (open.executeStep()) {
        auto const number = open.getColumn(0).getInt64();
        if (!kept.contains(number)) closing.push_back(number);
    }
    SQLite::Statement update(*database_,
                             "UPDATE definitionData SET validTo = ? WHERE definitionNumber = ? AND validTo IS NULL");
    for (auto const number : closing) {
        update.reset();
        update.bind(1, toDb(now));
        update.bind(2, number);
        update.exec();
    }
}

std::uint64_t SQLiteAlertDAO::createAlert(std::uint64_t definitionNumber, TimePoint creationTime,
                                          DynamicTexts const& dynamicTexts) {
    // A statement left mid-way by an earlier failure starts over.
    findAlert_->tryReset();
    insertAlert_->tryReset();
    SQLite::Transaction transaction(*database_);
    findAlert_->bind(1, toDb(definitionNumber));
    findAlert_->bind(2, toDb(creationTime));
    if (findAlert_->executeStep()) {
        auto const id = static_cast<std::uint64_t>(findAlert_->getColumn(0).getInt64());
        findAlert_->reset();
        return id;
    }
    findAlert_->reset();
    insertAlert_->bind(1, toDb(definitionNumber));
    insertAlert_->bind(2, toDb(creationTime));
    insertAlert_->exec();
    auto const id = database_->getLastInsertRowid();
    for (auto const& [key, value] : dynamicTexts) {
        auto& insert = *insertDynamicText_;
        insert.tryReset();
        insert.bind(1, id);
        insert.bind(2, key);
        if (!value.hasValue) {
            insert.bind(3);
        } else if (value.isText()) {
            insert.bind(3, std::get<std::string>(value.value));
        } else if (value.isNumber()) {
            insert.bind(3, std::get<double>(value.value));
        } else {
            insert.bind(3, std::get<bool>(value.value) ? 1 : 0);
        }
        insert.bind(4, value.isBool() ? 1 : 0);
        insert.exec();
    }
    transaction.commit();
    return static_cast<std::uint64_t>(id);
}

void SQLiteAlertDAO::readAlertFromStatement(SQLite::Statement& statement, Alert& alert) {
    alert.id = static_cast<std::uint64_t>(statement.getColumn("id").getInt64());
    alert.versionId = textOrEmpty(statement.getColumn("versionId"));
    alert.definitionNumber = static_cast<std::uint64_t>(statement.getColumn("definitionNumber").getInt64());
    alert.creationTime = fromDb(statement.getColumn("creationTime").getInt64());
    alert.alertType = static_cast<AlertType>(statement.getColumn("alertType").getInt());
    alert.group1 = textOrEmpty(statement.getColumn("group1"));
    alert.group2 = textOrEmpty(statement.getColumn("group2"));
    alert.group3 = textOrEmpty(statement.getColumn("group3"));
    alert.group4 = textOrEmpty(statement.getColumn("group4"));
    auto const acknowledged = statement.getColumn("acknowledgeTime");
    if (!acknowledged.isNull()) alert.acknowledgeTime = fromDb(acknowledged.getInt64());
    auto const gone = statement.getColumn("goneTime");
    if (!gone.isNull()) alert.goneTime = fromDb(gone.getInt64());
    auto const comment = statement.getColumn("comment");
    if (!comment.isNull()) alert.comment = comment.getString();
}

void SQLiteAlertDAO::readTextsFromStatement(SQLite::Statement& statement, AlertEntry& entry) {
    auto const key = textOrEmpty(statement.getColumn("key"));
    auto const isBoolColumn = statement.getColumn("isBool");
    bool const isBool = !isBoolColumn.isNull() && isBoolColumn.getInt() != 0;
    auto const value = statement.getColumn("value");
    if (value.isText()) {
        entry.second[key] = TagValue(value.getString());
    } else if (isBool) {
        entry.second[key] = TagValue(value.getInt64() != 0);
    } else if (!value.isNull()) {
        entry.second[key] = TagValue(value.getDouble());
    }
    // Without a text valid at the creation time both columns are NULL: the
    // alert reads with language 0 and the empty text.
    auto const language = static_cast<std::uint32_t>(statement.getColumn("language").getInt64());
    entry.first.texts[language] = textOrEmpty(statement.getColumn("alertText"));
}

std::vector<AlertEntry> SQLiteAlertDAO::executeGetAllStatement(SQLite::Statement& statement) {
    std::map<std::uint64_t, AlertEntry> entries;
    while (statement.executeStep()) {
        auto const id = static_cast<std::uint64_t>(statement.getColumn("id").getInt64());
        auto [entry, created] = entries.try_emplace(id);
        if (created) readAlertFromStatement(statement, entry->second.first);
        readTextsFromStatement(statement, entry->second);
    }
    std::vector<AlertEntry> result;
    result.reserve(entries.size());
    for (auto& [id, entry] : entries) result.push_back(std::move(entry));
    return result;
}

std::vector<AlertEntry> SQLiteAlertDAO::getAll() {
    SQLite::Statement query(*database_, ALERT_QUERY);
    auto result = executeGetAllStatement(query);
    sortNewestFirst(result);
    return result;
}

std::optional<AlertEntry> SQLiteAlertDAO::getAlertById(std::uint64_t id) {
    SQLite::Statement query(*database_, fmt::format("{} WHERE notifications.id = ?", ALERT_QUERY));
    query.bind(1, toDb(id));
    auto entries = executeGetAllStatement(query);
    if (entries.empty()) return std::nullopt;
    return std::move(entries.front());
}

std::optional<AlertEntry> SQLiteAlertDAO::setGoneTime(std::uint64_t id, TimePoint time) {
    SQLite::Statement update(*database_, "UPDATE notifications SET goneTime = ? WHERE id = ? AND goneTime IS NULL");
    update.bind(1, toDb(time));
    update.bind(2, toDb(id));
    if (update.exec() == 0) return std::nullopt;
    return getAlertById(id);
}

std::vector<std::uint64_t> SQLiteAlertDAO::acknowledge(std::vector<AlertRequest> const& requests, TimePoint time) {
    std::vector<std::uint64_t> changed;
    SQLite::Statement update(*database_,
                             "UPDATE notifications SET acknowledgeTime = ? WHERE id = ? AND acknowledgeTime IS NULL");
    for (auto const& request : requests) {
        update.reset();
        update.bind(1, toDb(time));
        update.bind(2, static_cast<std::int64_t>(request.Instance));
        if (update.exec() > 0) changed.push_back(request.Instance);
    }
    return changed;
}

std::vector<AlertEntry> SQLiteAlertDAO::readBack(std::vector<std::uint64_t> const& ids) {
    std::vector<AlertEntry> result;
    for (auto const id : ids) {
        if (auto entry = getAlertById(id)) result.push_back(std::move(*entry));
    }
    return result;
}

std::vector<AlertEntry> SQLiteAlertDAO::acknowledgeAlerts(std::vector<AlertRequest> const& requests, TimePoint time) {
    SQLite::Transaction transaction(*database_);
    auto const changed = acknowledge(requests, time);
    transaction.commit();
    return readBack(changed);
}

std::vector<AlertEntry> SQLiteAlertDAO::comment(std::vector<AlertRequest> const& requests, std::string const& text,
                                                TimePoint time) {
    // A comment also acknowledges: both in one transaction.
    SQLite::Transaction transaction(*database_);
    acknowledge(requests, time);
    std::vector<std::uint64_t> changed;
    SQLite::Statement update(*database_, "UPDATE notifications SET comment = ? WHERE id = ?");
    for (auto const& request : requests) {
        update.reset();
        update.bind(1, text);
        update.bind(2, static_cast<std::int64_t>(request.Instance));
        if (update.exec() > 0) changed.push_back(request.Instance);
    }
    transaction.commit();
    return readBack(changed);
}

std::vector<std::uint64_t> SQLiteAlertDAO::deleteAllOlderThen(TimePoint cutoff,
                                                              std::vector<std::uint64_t> const& keepIds) {
    // A cut-off in the future would delete alerts that have just been raised.
    cutoff = std::min(cutoff, now());
    std::unordered_set<std::uint64_t> const kept(keepIds.begin(), keepIds.end());
    SQLite::Transaction transaction(*database_);
    std::vector<std::uint64_t> deleted;
    SQLite::Statement select(*database_, "SELECT id FROM notifications WHERE creationTime < ?");
    select.bind(1, toDb(cutoff));
    while (select.executeStep()) {
        auto const id = static_cast<std::uint64_t>(select.getColumn(0).getInt64());
        if (!kept.contains(id)) deleted.push_back(id);
    }
    if (deleted.empty()) return deleted;
    SQLite::Statement remove(*database_, "DELETE FROM notifications WHERE id = ?");
    for (auto const id : deleted) {
        remove.reset();
        remove.bind(1, toDb(id));
        remove.exec();
    }
    // SQLite hands a deleted row id out again, so the texts of a deleted
    // alert go with it: a new alert must never show another's values. One
    // pass over the table (it has no index on alertId) instead of one per id.
    database_->exec("DELETE FROM dynamicTexts WHERE alertId NOT IN (SELECT id FROM notifications)");
    transaction.commit();
    return deleted;
}

}  // namespace OstrelIot::AlertNotifier
