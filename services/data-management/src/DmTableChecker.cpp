#include "DmTableChecker.hpp"

#include "DmTableCreatorHelper.hpp"
#include "SqlIdentifier.hpp"

#include "ostrel/core/StringHelper.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace OstrelIot::DataManagement {

namespace {

bool sameTags(DataManagementDefinition const& a, DataManagementDefinition const& b) {
    return !DataManagementDefinition::TagsChanged(a, b);
}

// One definition's changes as a part of the transaction around all of them
// and the definitions that describe them: a failure takes back this part
// alone. Outside a transaction it is one of its own.
class DefinitionChange {
public:
    explicit DefinitionChange(SQLite::Database& database) : database(database) {
        database.exec("SAVEPOINT definition_change");
    }
    DefinitionChange(DefinitionChange const&) = delete;
    DefinitionChange& operator=(DefinitionChange const&) = delete;
    ~DefinitionChange() {
        if (released) return;
        try {
            database.exec("ROLLBACK TO definition_change");
            database.exec("RELEASE definition_change");
        } catch (std::exception const& error) {
            spdlog::error("data-management: Couldn't take back a record table change: {}", error.what());
        }
    }
    void release() {
        database.exec("RELEASE definition_change");
        released = true;
    }

private:
    SQLite::Database& database;
    bool released = false;
};

bool hasColumn(std::vector<DmColumnsDef> const& columns, std::string const& name) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](DmColumnsDef const& column) { return StringHelper::equalIgnoreCase(column.name, name); });
}

bool tableExists(std::string const& table, SQLite::Database& database) {
    SQLite::Statement query(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    query.bind(1, table);
    return query.executeStep();
}

// The stored definition as the table is, for a table that an older change
// left ahead of its stored definition (the table renamed, or a column,
// before a crash kept the definition from being stored with it): the change
// is not made again, which would fail for ever, and the rest of the new
// definition follows from there. Nothing when they agree.
std::optional<DataManagementDefinition> followTheTable(DataManagementDefinition const& definition,
                                                       DataManagementDefinition const& stored,
                                                       SQLite::Database& database) {
    auto const storedTable = DataManagementHelper::GetTableName(stored, 0);
    auto const newTable = DataManagementHelper::GetTableName(definition, 0);
    auto followed = stored;
    bool differs = false;
    if (!tableExists(storedTable, database)) {
        if (storedTable == newTable || !tableExists(newTable, database)) return std::nullopt;
        followed.name = definition.name;
        followed.headerType = definition.headerType;
        differs = true;
    }
    auto const columns = DmTableCreatorHelper::StoredColumns(DataManagementHelper::GetTableName(followed, 0), database);
    std::vector<LoggedTag> tags;
    for (auto const& tag : followed.tags) {
        if (hasColumn(columns, tag.dbColumName)) {
            tags.push_back(tag);
            continue;
        }
        differs = true;
        // Renamed already: the column of the new definition's tag is there.
        auto const renamed = std::find_if(definition.tags.begin(), definition.tags.end(), [&](LoggedTag const& t) {
            return t.tagId == tag.tagId && hasColumn(columns, t.dbColumName);
        });
        if (renamed != definition.tags.end()) tags.push_back(*renamed);
        // Otherwise the column is not there at all: the tag is new to the table.
    }
    if (!differs) return std::nullopt;
    followed.tags = std::move(tags);
    return followed;
}

}  // namespace

std::unique_ptr<IDmTableCreator> DmTableChecker::GetTableCreatorImplementation(
    DataManagementDefinition const& definition) {
    switch (definition.headerType) {
        case DataHeaderType::Default: return std::make_unique<DmDefaultTableCreator>();
        case DataHeaderType::Order: return std::make_unique<DmOrderTableCreator>();
        case DataHeaderType::Recipe: return std::make_unique<DmRecipeTableCreator>();
        case DataHeaderType::NoHeader: return std::make_unique<DmNoHeaderTableCreator>();
    }
    throwIllegalHeaderType(definition.headerType);
}

void DmTableChecker::AdjustDataManagementDefinition(DataManagementDefinition const& definition,
                                                    std::optional<DataManagementDefinition> const& storedDefinition,
                                                    SQLite::Database& database) {
    auto const creator = GetTableCreatorImplementation(definition);
    if (auto const invalid = firstInvalidIdentifier(definition)) {
        spdlog::error(
            "data-management: refusing dataManagement-definition '{}' (id '{}'): '{}' is not a valid SQL name",
            definition.name, definition.id, *invalid);
        throw InvalidIdentifier(*invalid);
    }
    spdlog::trace("data-management: adjusting dataManagement-definition '{}'", definition.name);

    // A stored definition with a name no table could have been created with
    // describes no table: the new one starts afresh.
    auto stored = storedDefinition;
    if (stored && firstInvalidIdentifier(*stored)) stored.reset();
    struct Steps {
        bool rename = false;
        bool alterHeader = false;
        bool tagsToCheck = false;
        bool any() const { return rename || alterHeader || tagsToCheck; }
    };
    auto const stepsFrom = [&definition](DataManagementDefinition const& from) {
        bool const sameKind = definition.headerType == from.headerType;
        bool const noHeaderInvolved =
            definition.headerType == DataHeaderType::NoHeader || from.headerType == DataHeaderType::NoHeader;
        return Steps{definition.name != from.name || (!sameKind && noHeaderInvolved), !sameKind,
                     !sameTags(definition, from)};
    };
    // An unchanged definition costs no statement.
    if (stored && !stepsFrom(*stored).any()) return;
    if (stored) {
        if (auto followed = followTheTable(definition, *stored, database)) {
            spdlog::warn(
                "data-management: The record table of dataManagement-definition '{}' was changed without its stored "
                "definition (a change cut short); the definition follows the table '{}' as it is",
                definition.name, DataManagementHelper::GetTableName(*followed, 0));
            stored = std::move(followed);
        } else if (!tableExists(DataManagementHelper::GetTableName(*stored, 0), database)) {
            // Neither under the stored name nor under the new one: it is made anew.
            stored.reset();
        }
    }

    if (!stored) {
        DefinitionChange change(database);
        DmTableCreatorHelper::CreateTable(definition, creator->HeaderColumns(), database);
        change.release();
        return;
    }
    auto const steps = stepsFrom(*stored);
    if (!steps.any()) return;
    bool const rename = steps.rename;
    bool const alterHeader = steps.alterHeader;
    bool const tagsToCheck = steps.tagsToCheck;

    // Every step of one definition goes together: a failure in between must
    // never leave a renamed table without its columns.
    DefinitionChange change(database);
    if (rename) DmTableCreatorHelper::RenameTable(definition, *stored, database);
    if (alterHeader) DmTableCreatorHelper::AlterHeaderColumns(definition, *stored, database);
    if (tagsToCheck) {
        auto const tableHolds = DmTableCreatorHelper::StoredDataManagementDefinition(definition, *stored, database);
        if (DataManagementDefinition::TagsChanged(definition, tableHolds)) {
            DmTableCreatorHelper::AlterUserDefinedColumns(definition, tableHolds, database);
        }
    }
    change.release();
}

std::vector<DataManagementDefinition> DmTableChecker::AdjustDataManagementDefinitions(
    std::vector<DataManagementDefinition> const& definitions,
    std::vector<DataManagementDefinition> const& storedDefinitions, SQLite::Database& database) {
    std::vector<DataManagementDefinition> followed;
    followed.reserve(definitions.size());
    for (auto const& definition : definitions) {
        auto const match = std::find_if(storedDefinitions.begin(), storedDefinitions.end(),
                                        [&](DataManagementDefinition const& s) { return s.id == definition.id; });
        std::optional<DataManagementDefinition> stored;
        if (match != storedDefinitions.end()) stored = *match;
        try {
            AdjustDataManagementDefinition(definition, stored, database);
            followed.push_back(definition);
        } catch (InvalidIdentifier const&) {
            // Logged where it was refused.
            if (stored) followed.push_back(*stored);
        } catch (std::exception const& error) {
            spdlog::error("data-management: could not adjust dataManagement-definition '{}': {}", definition.name,
                          error.what());
            if (stored) followed.push_back(*stored);
        }
    }
    return followed;
}

}  // namespace OstrelIot::DataManagement
