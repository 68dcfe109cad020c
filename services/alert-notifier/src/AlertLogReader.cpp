#include "AlertLogReader.hpp"

#include "AlertDatabaseSchema.hpp"

#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/core/TextCut.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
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

// A walk reads this many alerts at a time: with their values cut, a page
// is a few MiB at most.
constexpr std::size_t WALK_PAGE = 256;

// A text of the definition, read once per alert before its placeholders are
// filled in: what is past this can never be shown (its values are cut, so a
// placeholder shrinks a text by at most its own length).
constexpr std::size_t MAX_READ_TEXT_BYTES = 4 * MAX_ALERT_TEXT_BYTES;

// The alerts of these definitions that may not have ended, by their times
// and comment; the numbers come as bound JSON arrays.
constexpr char const* OPEN_CONDITION =
    "((definitionNumber IN (SELECT value FROM json_each(?3)) AND goneTime IS NULL) OR "
    "(definitionNumber IN (SELECT value FROM json_each(?4)) AND (acknowledgeTime IS NULL OR goneTime IS NULL)) OR "
    "(definitionNumber IN (SELECT value FROM json_each(?5)) AND acknowledgeTime IS NULL) OR "
    "(definitionNumber IN (SELECT value FROM json_each(?6)) AND (comment IS NULL OR comment = '' OR goneTime IS "
    "NULL)) OR definitionNumber IN (SELECT value FROM json_each(?7)))";

std::string numbersJson(std::vector<std::uint64_t> const& numbers) { return nlohmann::json(numbers).dump(); }

std::string textRead(SQLite::Column const& column, std::size_t limit) {
    if (column.isNull()) return {};
    return cutCopyWithMark(std::string_view(column.getText(), static_cast<std::size_t>(column.getBytes())), limit);
}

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
        // A log written before values were cut holds them whole.
        entry.second[key] = TagValue(textRead(value, MAX_ALERT_VALUE_BYTES));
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
    entry.first.texts[language] = textRead(statement.getColumn("alertText"), MAX_READ_TEXT_BYTES);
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

void AlertLogReader::walkNewestFirst(OpenAlertKinds const& open, std::function<AlertWalk(AlertEntry&)> const& visit) {
    // Pages by the position of the last alert visited, not by an offset:
    // each page is a look-up in the time index, however far the walk is.
    // The bound on the time alone is what the index can seek to.
    SQLite::Statement page(database, fmt::format("SELECT id, creationTime FROM notifications WHERE creationTime <= ?1 "
                                                 "AND (creationTime < ?1 OR id < ?2) AND (?8 = 0 OR {}) ORDER BY "
                                                 "creationTime DESC, id DESC LIMIT {}",
                                                 OPEN_CONDITION, WALK_PAGE));
    page.bind(3, numbersJson(open.untilGone));
    page.bind(4, numbersJson(open.untilAcknowledgedAndGone));
    page.bind(5, numbersJson(open.untilAcknowledged));
    page.bind(6, numbersJson(open.untilCommented));
    page.bind(7, numbersJson(open.always));
    auto walk = AlertWalk::Every;
    auto constexpr NEWEST = std::numeric_limits<std::int64_t>::max();
    std::pair<std::int64_t, std::int64_t> last{NEWEST, NEWEST};
    while (walk != AlertWalk::Stop) {
        page.reset();
        page.bind(1, last.first);
        page.bind(2, last.second);
        page.bind(8, walk == AlertWalk::OpenOnly ? 1 : 0);
        std::vector<std::int64_t> ids;
        while (page.executeStep()) {
            ids.push_back(page.getColumn(0).getInt64());
            last = {page.getColumn(1).getInt64(), ids.back()};
        }
        if (ids.empty()) return;
        SQLite::Statement alerts(database,
                                 fmt::format("{} WHERE notifications.id IN ({})", ALERT_QUERY, fmt::join(ids, ", ")));
        auto entries = executeGetAllStatement(alerts);
        std::sort(entries.begin(), entries.end(), [](AlertEntry const& a, AlertEntry const& b) {
            if (a.first.creationTime != b.first.creationTime) return a.first.creationTime > b.first.creationTime;
            return a.first.id > b.first.id;
        });
        for (auto& entry : entries) {
            auto const next = visit(entry);
            // Once only the open alerts are visited, the walk never widens again.
            if (next == AlertWalk::Stop || walk == AlertWalk::Every) walk = next;
            if (walk == AlertWalk::Stop) return;
        }
        if (ids.size() < WALK_PAGE) return;
    }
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
