#include "AlertDefinitionVersions.hpp"

#include "AlertDatabaseSchema.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

namespace OstrelIot::AlertNotifier {

AlertDefinitionVersions::AlertDefinitionVersions(SQLite::Database& database, AlertTransactions& transactions)
    : database(database), transactions(transactions) {}

namespace {

// One text of the list being versioned, by its key.
struct ListedText {
    std::int64_t definitionNumber;
    std::int64_t language;
    std::string const* text;
};

bool keyBefore(ListedText const& a, ListedText const& b) {
    return std::tie(a.definitionNumber, a.language) < std::tie(b.definitionNumber, b.language);
}

}  // namespace

struct AlertDefinitionVersions::Versioning {
    Versioning(SQLite::Database& db, TimePoint time, std::vector<AlertDefinition> const& definitions)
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
        // The open texts are compared with the list's as they are read, not
        // kept: they would be the project's texts once more (tens of MB for
        // a project of many definitions).
        std::vector<ListedText> listed;
        for (auto const& definition : definitions) {
            for (auto const& [language, text] : definition.texts) {
                listed.push_back({toDb(definition.number), static_cast<std::int64_t>(language), &text});
            }
        }
        std::stable_sort(listed.begin(), listed.end(), keyBefore);
        SQLite::Statement texts(db,
                                "SELECT definitionNumber, language, alertText, validFrom FROM texts WHERE validFrom <= "
                                "? AND validTo IS NULL ORDER BY id");
        texts.bind(1, now);
        while (texts.executeStep()) {
            ListedText const key{texts.getColumn(0).getInt64(), texts.getColumn(1).getInt64(), nullptr};
            began(key.definitionNumber, texts.getColumn(3).getInt64());
            auto const [first, last] = std::equal_range(listed.begin(), listed.end(), key, keyBefore);
            // A text the list does not name is never looked up.
            if (first == last || openTexts.contains({key.definitionNumber, key.language})) continue;
            auto const column = texts.getColumn(2);
            auto const stored = column.isNull()
                                    ? std::string_view()
                                    : std::string_view(column.getText(), static_cast<std::size_t>(column.getBytes()));
            auto const same =
                std::find_if(first, last, [stored](ListedText const& text) { return *text.text == stored; });
            openTexts.emplace(std::pair{key.definitionNumber, key.language}, same == last ? nullptr : same->text);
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
    // Definition number and language to a text of the list equal to the
    // open one (held by the list while it is versioned); null for an open
    // text unlike every text of the list. Only the keys the list names.
    std::map<std::pair<std::int64_t, std::int64_t>, std::string const*> openTexts;
    // Definition number to the latest start among its open versions.
    std::unordered_map<std::int64_t, std::int64_t> starts;
    SQLite::Statement invalidateData;
    SQLite::Statement insertData;
    SQLite::Statement invalidateText;
    SQLite::Statement insertText;
};

bool AlertDefinitionVersions::updateAlertDefinitions(std::vector<AlertDefinition> const& definitions, TimePoint time) {
    AlertTransactions::ChangeScope transaction(transactions);
    Versioning versioning(database, time, definitions);
    for (auto const& definition : definitions) {
        updateDefinitionData(versioning, definition);
        updateTexts(versioning, definition);
    }
    invalidateAllDefinitionDataExcept(versioning, definitions);
    auto const ended = endAlertsOfClosedVersions(versioning) + endAcknowledgedAlerts(definitions);
    transaction.commit();
    versionStarts = std::move(versioning.starts);
    return ended > 0;
}

std::optional<std::int64_t> AlertDefinitionVersions::versionStart(std::uint64_t definitionNumber) const {
    auto const start = versionStarts.find(toDb(definitionNumber));
    if (start == versionStarts.end()) return std::nullopt;
    return start->second;
}

void AlertDefinitionVersions::updateDefinitionData(Versioning& versioning, AlertDefinition const& definition) {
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

void AlertDefinitionVersions::updateTexts(Versioning& versioning, AlertDefinition const& definition) {
    for (auto const& [language, text] : definition.texts) {
        auto const open = versioning.openTexts.find({toDb(definition.number), static_cast<std::int64_t>(language)});
        if (open == versioning.openTexts.end()) {
            insertAlertText(versioning, definition.number, language, text);
        } else if (open->second == nullptr || *open->second != text) {
            invalidateAlertTexts(versioning, definition.number, language);
            insertAlertText(versioning, definition.number, language, text);
        }
    }
}

void AlertDefinitionVersions::invalidateDefinitionData(Versioning& versioning, std::uint64_t definitionNumber) {
    auto& update = versioning.invalidateData;
    update.reset();
    update.bind(1, versioning.now);
    update.bind(2, toDb(definitionNumber));
    update.exec();
    versioning.openData.erase(toDb(definitionNumber));
}

void AlertDefinitionVersions::insertDefinitionData(Versioning& versioning, AlertDefinition const& definition) {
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

void AlertDefinitionVersions::invalidateAlertTexts(Versioning& versioning, std::uint64_t definitionNumber,
                                                   std::uint32_t language) {
    auto& update = versioning.invalidateText;
    update.reset();
    update.bind(1, versioning.now);
    update.bind(2, toDb(definitionNumber));
    update.bind(3, static_cast<std::int64_t>(language));
    update.exec();
    versioning.openTexts.erase({toDb(definitionNumber), static_cast<std::int64_t>(language)});
}

void AlertDefinitionVersions::insertAlertText(Versioning& versioning, std::uint64_t definitionNumber,
                                              std::uint32_t language, std::string const& text) {
    auto& insert = versioning.insertText;
    insert.reset();
    insert.bind(1, toDb(definitionNumber));
    insert.bind(2, static_cast<std::int64_t>(language));
    insert.bind(3, versioning.now);
    insert.bind(4, text);
    insert.exec();
    versioning.began(toDb(definitionNumber), versioning.now);
    versioning.openTexts.try_emplace({toDb(definitionNumber), static_cast<std::int64_t>(language)}, &text);
}

void AlertDefinitionVersions::invalidateAllDefinitionDataExcept(Versioning& versioning,
                                                                std::vector<AlertDefinition> const& definitions) {
    // The kept numbers are compared here rather than formatted into the
    // statement: numbers reach SQL only as bound parameters.
    std::unordered_set<std::int64_t> kept;
    for (auto const& definition : definitions) kept.insert(toDb(definition.number));
    std::vector<std::int64_t> closing;
    SQLite::Statement open(database, "SELECT DISTINCT definitionNumber FROM definitionData WHERE validTo IS NULL");
    while (open.executeStep()) {
        auto const number = open.getColumn(0).getInt64();
        if (!kept.contains(number)) closing.push_back(number);
    }
    for (auto const number : closing) invalidateDefinitionData(versioning, static_cast<std::uint64_t>(number));
}

// The alert's version is the one open at its creation: when that one closed
// (or, for a log that has none, now) is when the alert ended. The alerts of
// an update before this one, and those an older program left so, are ended
// by the first update that finds them. The open alerts are few and indexed.
std::int64_t AlertDefinitionVersions::endAlertsOfClosedVersions(Versioning& versioning) {
    SQLite::Statement end(
        database,
        "UPDATE notifications SET goneTime = max(creationTime, coalesce((SELECT min(d.validTo) FROM definitionData d "
        "WHERE d.definitionNumber = notifications.definitionNumber AND d.validFrom <= notifications.creationTime AND "
        "d.validTo > notifications.creationTime), ?1)) WHERE goneTime IS NULL AND NOT EXISTS (SELECT 1 FROM "
        "definitionData d WHERE d.definitionNumber = notifications.definitionNumber AND d.validTo IS NULL AND "
        "d.validFrom <= notifications.creationTime)");
    end.bind(1, versioning.now);
    auto const ended = end.exec();
    if (ended > 0) spdlog::info("alert-notifier: {} alerts of removed or changed definitions ended", ended);
    return ended;
}

// An acknowledgement ends an alert of the Acknowledgement kind, and its gone
// time is stored with it; a run that stored them apart and was killed
// between the two left it acknowledged without one: ended, as it reads
// back, yet out of reach of retention. It ends at its acknowledgement. The
// alerts not gone are few and indexed.
std::int64_t AlertDefinitionVersions::endAcknowledgedAlerts(std::vector<AlertDefinition> const& definitions) {
    std::vector<std::uint64_t> numbers;
    for (auto const& definition : definitions) {
        if (definition.activeState == ActiveType::Acknowledgement) numbers.push_back(definition.number);
    }
    if (numbers.empty()) return 0;
    SQLite::Statement end(database,
                          "UPDATE notifications SET goneTime = acknowledgeTime WHERE goneTime IS NULL AND "
                          "acknowledgeTime IS NOT NULL AND definitionNumber IN (SELECT value FROM json_each(?))");
    end.bind(1, nlohmann::json(numbers).dump());
    auto const ended = end.exec();
    if (ended > 0) spdlog::info("alert-notifier: {} acknowledged alerts ended that had no gone time", ended);
    return ended;
}

}  // namespace OstrelIot::AlertNotifier
