#include "DmTableChecker.hpp"

#include "DmTableCreatorHelper.hpp"
#include "SqlIdentifier.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace OstrelIot::DataManagement {

namespace {

bool sameTags(DataManagementDefinition const& a, DataManagementDefinition const& b) {
    return !DataManagementDefinition::TagsChanged(a, b);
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

    if (!stored) {
        SQLite::Transaction transaction(database);
        DmTableCreatorHelper::CreateTable(definition, creator->HeaderColumns(), database);
        transaction.commit();
        return;
    }

    bool const sameName = definition.name == stored->name;
    bool const sameKind = definition.headerType == stored->headerType;
    bool const noHeaderInvolved =
        definition.headerType == DataHeaderType::NoHeader || stored->headerType == DataHeaderType::NoHeader;
    bool const rename = !sameName || (!sameKind && noHeaderInvolved);
    bool const alterHeader = !sameKind;
    bool const tagsToCheck = !sameTags(definition, *stored);
    if (!rename && !alterHeader && !tagsToCheck) return;

    // Every step of one definition commits together: a failure or a killed
    // process in between must never leave a renamed table without its
    // columns, which no later comparison could repair.
    SQLite::Transaction transaction(database);
    if (rename) DmTableCreatorHelper::RenameTable(definition, *stored, database);
    if (alterHeader) DmTableCreatorHelper::AlterHeaderColumns(definition, *stored, database);
    if (tagsToCheck) {
        auto const tableHolds = DmTableCreatorHelper::StoredDataManagementDefinition(definition, *stored, database);
        if (DataManagementDefinition::TagsChanged(definition, tableHolds)) {
            DmTableCreatorHelper::AlterUserDefinedColumns(definition, tableHolds, database);
        }
    }
    transaction.commit();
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
