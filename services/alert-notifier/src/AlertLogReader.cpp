#include "AlertLogReader.hpp"

#include "AlertDatabaseSchema.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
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

void sortNewestFirst(std::vector<AlertEntry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](AlertEntry const& a, AlertEntry const& b) { return a.first.creationTime > b.first.creationTime; });
}

}  // namespace

void AlertLogReader::readAlertFromStatement(SQLite::Statement& statement, Alert& alert) {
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

void AlertLogReader::readTextsFromStatement(SQLite::Statement& statement, AlertEntry& entry) {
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

std::vector<AlertEntry> AlertLogReader::executeGetAllStatement(SQLite::Statement& statement) {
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

std::vector<AlertEntry> AlertLogReader::getAll() {
    SQLite::Statement query(database, ALERT_QUERY);
    auto result = executeGetAllStatement(query);
    sortNewestFirst(result);
    return result;
}

std::optional<AlertEntry> AlertLogReader::getAlertById(std::uint64_t id) {
    SQLite::Statement query(database, fmt::format("{} WHERE notifications.id = ?", ALERT_QUERY));
    query.bind(1, toDb(id));
    auto entries = executeGetAllStatement(query);
    if (entries.empty()) return std::nullopt;
    return std::move(entries.front());
}

std::optional<std::uint64_t> AlertLogReader::definitionNumberOf(std::uint64_t id) {
    SQLite::Statement query(database, "SELECT definitionNumber FROM notifications WHERE id = ?");
    query.bind(1, toDb(id));
    if (!query.executeStep()) return std::nullopt;
    return static_cast<std::uint64_t>(query.getColumn(0).getInt64());
}

std::vector<AlertEntry> AlertLogReader::readBack(std::vector<std::uint64_t> const& ids) {
    std::vector<AlertEntry> result;
    for (auto const id : ids) {
        if (auto entry = getAlertById(id)) result.push_back(std::move(*entry));
    }
    return result;
}

}  // namespace OstrelIot::AlertNotifier
