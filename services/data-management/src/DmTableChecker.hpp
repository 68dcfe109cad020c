#pragma once

#include "DmTableCreators.hpp"

#include "ostrel/core/DataManagementDefinition.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace SQLite {
class Database;
}

namespace OstrelIot::DataManagement {

// Brings each record table in line with its definition: creates, renames,
// adds header and tag columns, fills and renames tag columns; never drops.
class DmTableChecker {
public:
    static std::unique_ptr<IDmTableCreator> GetTableCreatorImplementation(DataManagementDefinition const& definition);

    // Adjusts every definition against the stored one of the same id and
    // returns what the tables now follow, in the order of definitions: the
    // new definition where its change was made, the stored one (or nothing,
    // for a new definition) where it was refused or failed. One definition's
    // failure is logged and leaves the others to go on, so the returned list
    // is what to store as the last definitions.
    static std::vector<DataManagementDefinition> AdjustDataManagementDefinitions(
        std::vector<DataManagementDefinition> const& definitions,
        std::vector<DataManagementDefinition> const& storedDefinitions, SQLite::Database& database);

    // One definition, all of its schema changes in one transaction: a
    // failure or a killed process leaves the table as it was. Throws on a
    // failure (the transaction is rolled back first); a definition whose
    // table or column name SqlIdentifier.hpp refuses is refused with an
    // error line and InvalidIdentifier, and nothing of it is run.
    static void AdjustDataManagementDefinition(DataManagementDefinition const& definition,
                                               std::optional<DataManagementDefinition> const& stored,
                                               SQLite::Database& database);
};

}  // namespace OstrelIot::DataManagement
