#include "SQLiteAlertDAO.hpp"

#include "ostrel/sqlite/Database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace OstrelIot::AlertNotifier {

namespace {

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

// One change that belongs together: a transaction of its own, or inside a
// tag batch a savepoint of the batch's transaction, so that a failing alert
// leaves nothing half-written while the others of the batch stay.
class SQLiteAlertDAO::ChangeScope {
public:
    ChangeScope(SQLiteAlertDAO& dao, bool immediate = false) : database(*dao.database_) {
        dao.openRequestedBatch();
        inBatch = dao.batch_ != nullptr;
        database.exec(inBatch ? "SAVEPOINT alert_change" : immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    ~ChangeScope() {
        if (done) return;
        try {
            database.exec(inBatch ? "ROLLBACK TO alert_change" : "ROLLBACK");
            if (inBatch) database.exec("RELEASE alert_change");
        } catch (std::exception const& error) {
            spdlog::error("alert-notifier: Couldn't roll back a change of the alert database. Error: {}", error.what());
        }
    }
    ChangeScope(ChangeScope const&) = delete;
    ChangeScope& operator=(ChangeScope const&) = delete;

    void commit() {
        database.exec(inBatch ? "RELEASE alert_change" : "COMMIT");
        done = true;
    }

private:
    SQLite::Database& database;
    bool inBatch = false;
    bool done = false;
};

void SQLiteAlertDAO::openRequestedBatch() {
    // Opened by the first write: a batch that raises nothing costs nothing.
    if (batchRequested_ && !batch_) {
        batch_ = std::make_unique<SQLite::Transaction>(*database_, SQLite::TransactionBehavior::IMMEDIATE);
    }
}

void SQLiteAlertDAO::beginBatch() { batchRequested_ = true; }

void SQLiteAlertDAO::endBatch() {
    batchRequested_ = false;
    auto batch = std::move(batch_);
    if (!batch) return;
    try {
        batch->commit();
    } catch (...) {
        // Rolled back when the transaction object goes: the alerts
        // remembered from the batch are not in the file.
        forgetRecentCreations();
        throw;
    }
}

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
        createAlertTable();
        createTextsTable();
        createDynamicTextsTable();
        createDefinitionDataTable();
        // One pass at the open: each definition's newest alert, and the
        // newest of them all.
        SQLite::Statement newest(
            *database_, "SELECT definitionNumber, MAX(creationTime) FROM notifications GROUP BY definitionNumber");
        while (newest.executeStep()) {
            if (newest.getColumn(1).isNull()) continue;
            auto const time = newest.getColumn(1).getInt64();
            newestCreations_.insert_or_assign(newest.getColumn(0).getInt64(), time);
            storedUpTo_ = std::max(storedUpTo_, time);
        }
        findAlert_ = std::make_unique<SQLite::Statement>(
            *database_,
            "SELECT id from notifications WHERE definitionNumber = ? AND creationTime = ? AND goneTime IS NULL");
        insertAlert_ = std::make_unique<SQLite::Statement>(
            *database_, "INSERT INTO notifications(definitionNumber, creationTime) VALUES(? ,?)");
        insertDynamicText_ = std::make_unique<SQLite::Statement>(
            *database_, "INSERT INTO dynamicTexts(alertId, key, value, isBool) VALUES(?, ?, ?, ?)");
        markGone_ = std::make_unique<SQLite::Statement>(
            *database_, "UPDATE notifications SET goneTime = ? WHERE id = ? AND goneTime IS NULL");
    } catch (std::runtime_error const& error) {
        markGone_.reset();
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
    // Reading one alert back (every acknowledgement, comment and end of an
    // alert that is no longer current) joins its values by alert id: without
    // the index that scans every value of the log. A file made before it
    // gains it here.
    database_->exec("CREATE INDEX IF NOT EXISTS dynamicTexts_alertId_idx ON dynamicTexts(alertId);");
}

void SQLiteAlertDAO::createDefinitionDataTable() {
    database_->exec(
        "CREATE TABLE IF NOT EXISTS definitionData(id INTEGER PRIMARY KEY, definitionNumber INTEGER, alertType "
        "INTEGER, group1 TEXT, group2 TEXT, group3 TEXT, group4 TEXT, versionId TEXT, validFrom DATETIME, validTo "
        "DATETIME);");
}

struct SQLiteAlertDAO::Versioning {
    explicit Versioning(SQLite::Database& db, TimePoint time)
        : now(toDb(time)),
          invalidateData(db, "UPDATE definitionData SET validTo = ? WHERE definitionNumber = ? AND validTo IS NULL"),
          insertData(db,
                     "INSERT INTO definitionData(definitionNumber, group1, group2, group3, group4, alertType, "
                     "validFrom, versionId) VALUES(?, ?, ?, ?, ?, ?, ?, ?)"),
          invalidateText(db,
                         "UPDATE texts SET validTo = ? WHERE definitionNumber = ? AND language = ? AND validTo IS "
                         "NULL"),
          insertText(db, "INSERT INTO texts(definitionNumber, language, validFrom, alertText) VALUES(?, ?, ?, ?)") {
        // The open versions that started by now, read once: the tables have
        // no index on the definition number, so a look-up per definition
        // would scan them once per definition (minutes for a large project).
        // The first row of a definition wins, as a look-up would find it.
        SQLite::Statement data(db,
                               "SELECT definitionNumber, versionId, validFrom FROM definitionData WHERE validFrom <= "
                               "? AND validTo IS NULL ORDER BY id");
        data.bind(1, now);
        while (data.executeStep()) {
            openData.try_emplace(data.getColumn(0).getInt64(), textOrEmpty(data.getColumn(1)));
            began(data.getColumn(0).getInt64(), data.getColumn(2).getInt64());
        }
        SQLite::Statement texts(db,
                                "SELECT definitionNumber, language, alertText, validFrom FROM texts WHERE validFrom <= "
                                "? AND validTo IS NULL ORDER BY id");
        texts.bind(1, now);
        while (texts.executeStep()) {
            openTexts.try_emplace({texts.getColumn(0).getInt64(), texts.getColumn(1).getInt64()},
                                  textOrEmpty(texts.getColumn(2)));
            began(texts.getColumn(0).getInt64(), texts.getColumn(3).getInt64());
        }
    }

    void began(std::int64_t definitionNumber, std::int64_t time) {
        auto [start, added] = starts.try_emplace(definitionNumber, time);
        if (!added) start->second = std::max(start->second, time);
    }

    // One instant for every change of the update, so a closed version and
    // its successor meet at the same millisecond.
    std::int64_t now;
    // Definition number to the version id of its open data.
    std::unordered_map<std::int64_t, std::string> openData;
    // Definition number and language to the open text.
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> openTexts;
    // Definition number to the latest start among its open versions.
    std::unordered_map<std::int64_t, std::int64_t> starts;
    SQLite::Statement invalidateData;
    SQLite::Statement insertData;
    SQLite::Statement invalidateText;
    SQLite::Statement insertText;
};

void SQLiteAlertDAO::updateAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    auto const time = now();
    ChangeScope transaction(*this);
    Versioning versioning(*database_, time);
    for (auto const& definition : definitions) {
        updateDefinitionData(versioning, definition);
        updateTexts(versioning, definition);
    }
    invalidateAllDefinitionDataExcept(versioning, definitions);
    transaction.commit();
    versionStarts_ = std::move(versioning.starts);
}

std::optional<TimePoint> SQLiteAlertDAO::earliestCreationTime(std::uint64_t definitionNumber) const {
    std::optional<std::int64_t> earliest;
    if (auto const start = versionStarts_.find(toDb(definitionNumber)); start != versionStarts_.end()) {
        earliest = start->second;
    }
    if (auto const newest = newestCreations_.find(toDb(definitionNumber)); newest != newestCreations_.end()) {
        earliest = std::max(earliest.value_or(newest->second), newest->second);
    }
    if (!earliest) return std::nullopt;
    return fromDb(*earliest);
}

void SQLiteAlertDAO::updateDefinitionData(Versioning& versioning, AlertDefinition const& definition) {
    auto const open = versioning.openData.find(toDb(definition.number));
    if (open == versioning.openData.end()) {
        insertDefinitionData(versioning, definition);
        return;
    }
    // Only the version id decides: changed groups or type under the same id
    // write nothing.
    if (open->second != definition.runtimeId) {
        invalidateDefinitionData(versioning, definition.number);
        insertDefinitionData(versioning, definition);
    }
}

void SQLiteAlertDAO::updateTexts(Versioning& versioning, AlertDefinition const& definition) {
    for (auto const& [language, text] : definition.texts) {
        auto const open = versioning.openTexts.find({toDb(definition.number), static_cast<std::int64_t>(language)});
        if (open == versioning.openTexts.end()) {
            insertAlertText(versioning, definition.number, language, text);
        } else if (open->second != text) {
            invalidateAlertTexts(versioning, definition.number, language);
            insertAlertText(versioning, definition.number, language, text);
        }
    }
}

void SQLiteAlertDAO::invalidateDefinitionData(Versioning& versioning, std::uint64_t definitionNumber) {
    auto& update = versioning.invalidateData;
    update.reset();
    update.bind(1, versioning.now);
    update.bind(2, toDb(definitionNumber));
    update.exec();
    versioning.openData.erase(toDb(definitionNumber));
}

void SQLiteAlertDAO::insertDefinitionData(Versioning& versioning, AlertDefinition const& definition) {
    auto& insert = versioning.insertData;
    insert.reset();
    insert.bind(1, toDb(definition.number));
    for (int i = 0; i < 4; ++i) insert.bind(2 + i, definition.groups[static_cast<std::size_t>(i)]);
    insert.bind(6, static_cast<int>(definition.messageType));
    insert.bind(7, versioning.now);
    insert.bind(8, definition.runtimeId);
    insert.exec();
    versioning.began(toDb(definition.number), versioning.now);
    versioning.openData.try_emplace(toDb(definition.number), definition.runtimeId);
}

void SQLiteAlertDAO::invalidateAlertTexts(Versioning& versioning, std::uint64_t definitionNumber,
                                          std::uint32_t language) {
    auto& update = versioning.invalidateText;
    update.reset();
    update.bind(1, versioning.now);
    update.bind(2, toDb(definitionNumber));
    update.bind(3, static_cast<std::int64_t>(language));
    update.exec();
    versioning.openTexts.erase({toDb(definitionNumber), static_cast<std::int64_t>(language)});
}

void SQLiteAlertDAO::insertAlertText(Versioning& versioning, std::uint64_t definitionNumber, std::uint32_t language,
                                     std::string const& text) {
    auto& insert = versioning.insertText;
    insert.reset();
    insert.bind(1, toDb(definitionNumber));
    insert.bind(2, static_cast<std::int64_t>(language));
    insert.bind(3, versioning.now);
    insert.bind(4, text);
    insert.exec();
    versioning.began(toDb(definitionNumber), versioning.now);
    versioning.openTexts.try_emplace({toDb(definitionNumber), static_cast<std::int64_t>(language)}, text);
}

void SQLiteAlertDAO::invalidateAllDefinitionDataExcept(Versioning& versioning,
                                                       std::vector<AlertDefinition> const& definitions) {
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
    for (auto const number : closing) invalidateDefinitionData(versioning, static_cast<std::uint64_t>(number));
}

std::uint64_t SQLiteAlertDAO::createAlert(std::uint64_t definitionNumber, TimePoint creationTime,
                                          DynamicTexts const& dynamicTexts) {
    auto const time = toDb(creationTime);
    // Newer than anything the file held when it was opened: only this
    // object can have logged an alert at that time, and it remembers them.
    // The look-up in the file would visit every alert of the same time (its
    // index is on the time alone), a thousand for a tag batch that raises a
    // thousand alerts.
    bool const remembered = time > storedUpTo_;
    if (remembered) {
        if (auto const same = recentCreations_.find(time); same != recentCreations_.end()) {
            if (auto const id = same->second.find(definitionNumber); id != same->second.end()) return id->second;
        }
    }
    // A statement left mid-way by an earlier failure starts over.
    findAlert_->tryReset();
    insertAlert_->tryReset();
    // Immediate: the write lock at once, not a read lock that the insert
    // then has to upgrade.
    ChangeScope transaction(*this, true);
    if (!remembered) {
        findAlert_->bind(1, toDb(definitionNumber));
        findAlert_->bind(2, time);
        if (findAlert_->executeStep()) {
            auto const id = static_cast<std::uint64_t>(findAlert_->getColumn(0).getInt64());
            findAlert_->reset();
            transaction.commit();
            return id;
        }
        findAlert_->reset();
    }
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
    if (remembered) remember(time, definitionNumber, static_cast<std::uint64_t>(id));
    auto [newest, first] = newestCreations_.try_emplace(toDb(definitionNumber), time);
    if (!first) newest->second = std::max(newest->second, time);
    return static_cast<std::uint64_t>(id);
}

void SQLiteAlertDAO::remember(std::int64_t time, std::uint64_t definitionNumber, std::uint64_t id) {
    // Bounded: the oldest times are handed back to the look-up in the file.
    constexpr std::size_t REMEMBERED_TIMES = 4096;
    recentCreations_[time][definitionNumber] = id;
    recentTimes_[id] = time;
    if (recentCreations_.size() > REMEMBERED_TIMES) {
        storedUpTo_ = recentCreations_.begin()->first;
        forgetRecentCreationsBefore(storedUpTo_ + 1);
    }
}

// A gone alert is no longer the one a creation at its time finds.
void SQLiteAlertDAO::forgetGone(std::uint64_t id) {
    auto const time = recentTimes_.find(id);
    if (time == recentTimes_.end()) return;
    if (auto const same = recentCreations_.find(time->second); same != recentCreations_.end()) {
        std::erase_if(same->second, [id](auto const& entry) { return entry.second == id; });
        if (same->second.empty()) recentCreations_.erase(same);
    }
    recentTimes_.erase(time);
}

void SQLiteAlertDAO::forgetRecentCreations() {
    if (!recentCreations_.empty()) storedUpTo_ = std::max(storedUpTo_, recentCreations_.rbegin()->first);
    recentCreations_.clear();
    recentTimes_.clear();
}

void SQLiteAlertDAO::forgetRecentCreationsBefore(std::int64_t time) {
    auto const end = recentCreations_.lower_bound(time);
    for (auto at = recentCreations_.begin(); at != end; ++at) {
        for (auto const& [definitionNumber, id] : at->second) recentTimes_.erase(id);
    }
    recentCreations_.erase(recentCreations_.begin(), end);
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
    } else if (value.isNull()) {
        // A value the tag did not have when the alert was raised reads back
        // as none, so the texts show what they showed then.
        if (!statement.getColumn("key").isNull()) entry.second[key] = TagValue{};
    } else if (isBool) {
        entry.second[key] = TagValue(value.getInt64() != 0);
    } else {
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
    openRequestedBatch();
    SQLite::Statement update(*database_, "UPDATE notifications SET goneTime = ? WHERE id = ? AND goneTime IS NULL");
    update.bind(1, toDb(time));
    update.bind(2, toDb(id));
    if (update.exec() == 0) return std::nullopt;
    forgetGone(id);
    return getAlertById(id);
}

bool SQLiteAlertDAO::markGone(std::uint64_t id, TimePoint time) {
    openRequestedBatch();
    auto& update = *markGone_;
    update.tryReset();
    update.bind(1, toDb(time));
    update.bind(2, toDb(id));
    if (update.exec() == 0) return false;
    forgetGone(id);
    return true;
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
    ChangeScope transaction(*this);
    auto const changed = acknowledge(requests, time);
    transaction.commit();
    return readBack(changed);
}

std::vector<AlertEntry> SQLiteAlertDAO::comment(std::vector<AlertRequest> const& requests, std::string const& text,
                                                TimePoint time) {
    // A comment also acknowledges: both in one transaction.
    ChangeScope transaction(*this);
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
    ChangeScope transaction(*this);
    std::vector<std::uint64_t> deleted;
    // Only alerts that have gone: one still coming is open whatever the
    // caller keeps (after a failed definition update it keeps nothing).
    SQLite::Statement select(*database_,
                             "SELECT id FROM notifications WHERE creationTime < ? AND goneTime IS NOT NULL");
    select.bind(1, toDb(cutoff));
    while (select.executeStep()) {
        auto const id = static_cast<std::uint64_t>(select.getColumn(0).getInt64());
        if (!kept.contains(id)) deleted.push_back(id);
    }
    if (deleted.empty()) {
        transaction.commit();
        return deleted;
    }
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
    // Times before the cut-off are looked up in the file again: some of
    // their alerts are gone, the kept ones stay.
    forgetRecentCreationsBefore(toDb(cutoff));
    storedUpTo_ = std::max(storedUpTo_, toDb(cutoff) - 1);
    return deleted;
}

}  // namespace OstrelIot::AlertNotifier
