#pragma once

#include "DmColumnsDef.hpp"

#include "ostrel/core/DataManagementDefinition.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace OstrelIot {

class DataManagementHelper {
public:
    // "Dm" and the definition's name ("_part{n}" after it for a part above
    // 0); a NoHeader table is named by the definition's name alone.
    static std::string GetTableName(DataManagementDefinition const& definition, std::int32_t part);
};

namespace DataManagement {

// The layout of a record table: header columns of its kind, then one column
// per tag; the statements that create, read and reshape it. Every name that
// goes into a statement text is checked first (InvalidIdentifier), values
// and record names are bound.
class DmTableCreatorHelper {
public:
    static std::vector<DmColumnsDef> HeaderColumns(DataManagementDefinition const& definition);
    static std::string UserDefinedDataType(LoggedTag const& tag);
    static std::vector<DmColumnsDef> UserDefinedColumns(DataManagementDefinition const& definition);
    static std::vector<DmColumnsDef> AllColumns(DataManagementDefinition const& definition);

    static std::string UserDefinedDataDefinition(LoggedTag const& tag);
    static std::string UserDefinedDataDefinition(DataManagementDefinition const& definition);
    static std::string HeaderColumnDefinition(DataManagementDefinition const& definition,
                                              std::vector<DmColumnsDef> const& headerColumns);
    static std::string ColumnDefinition(DataManagementDefinition const& definition,
                                        std::vector<DmColumnsDef> const& headerColumns);
    static std::string FullPrimaryKeyStatement(DataManagementDefinition const& definition);
    static std::string CreateTableStatement(DataManagementDefinition const& definition);
    static std::string CompleteCreateTableStatement(DataManagementDefinition const& definition,
                                                    std::vector<DmColumnsDef> const& headerColumns);

    // By row id (precedence), by record name, or all rows. The id and the
    // name are parameters ("Id = ?", "Name = ?"): PrepareSelect binds them.
    static std::string SelectStatement(DataManagementDefinition const& definition, std::optional<std::int32_t> id,
                                       std::optional<std::string> const& name);
    static SQLite::Statement PrepareSelect(DataManagementDefinition const& definition, std::optional<std::int32_t> id,
                                           std::optional<std::string> const& name, SQLite::Database& database);
    // All rows, the newest (the highest row id, which a new record gets and
    // a record saved again keeps) first: a walk of the row id's own order.
    static std::string SelectNewestFirstStatement(DataManagementDefinition const& definition);

    // Schema changes (the table checker's steps).
    static void Exec(std::string const& sql, SQLite::Database& database);
    static void CreateTable(DataManagementDefinition const& definition, std::vector<DmColumnsDef> const& headerColumns,
                            SQLite::Database& database);
    static std::string RenameTableStatement(DataManagementDefinition const& definition,
                                            DataManagementDefinition const& stored);
    static void RenameTable(DataManagementDefinition const& definition, DataManagementDefinition const& stored,
                            SQLite::Database& database);
    static std::string AlterHeaderTableStatement(DataManagementDefinition const& definition,
                                                 DataManagementDefinition const& stored);
    // Leaves out header columns the table already holds (under any case):
    // a header kind that comes back (Default, NoHeader, Default) finds its
    // columns still there, and adding them again would fail the change.
    static std::string AlterHeaderTableStatement(DataManagementDefinition const& definition,
                                                 DataManagementDefinition const& stored,
                                                 std::vector<DmColumnsDef> const& existingColumns);
    static void AlterHeaderColumns(DataManagementDefinition const& definition, DataManagementDefinition const& stored,
                                   SQLite::Database& database);
    static std::string AlterUserDefinedColumnsStatement(DataManagementDefinition const& definition,
                                                        DataManagementDefinition const& stored);
    static void AlterUserDefinedColumns(DataManagementDefinition const& definition,
                                        DataManagementDefinition const& stored, SQLite::Database& database);
    static DataManagementDefinition StoredDataManagementDefinition(DataManagementDefinition const& definition,
                                                                   DataManagementDefinition const& stored,
                                                                   SQLite::Database& database);
    static std::vector<DmColumnsDef> UnexpectedColumns(DataManagementDefinition const& definition,
                                                       DataManagementDefinition const& stored,
                                                       SQLite::Database& database);
    static std::vector<DmColumnsDef> UnexpectedColumns(std::vector<DmColumnsDef> const& columns,
                                                       std::vector<DmColumnsDef> const& configuredColumns,
                                                       std::vector<DmColumnsDef> const& storedColumns);
    static std::vector<DmColumnsDef> StoredColumns(std::string const& table, SQLite::Database& database);
    static std::string UserDefinedDataType(std::string const& sqlType);
    static std::vector<DmColumnsDef> AddedColumns(std::vector<DmColumnsDef> const& columns,
                                                  std::vector<DmColumnsDef> const& oldColumns);
    static std::vector<DmColumnsDef> AddedColumns(std::vector<LoggedTag> const& tags,
                                                  std::vector<LoggedTag> const& oldTags);
    static std::vector<std::pair<std::string, std::string>> RenamedColumns(std::vector<LoggedTag> const& tags,
                                                                           std::vector<LoggedTag> const& oldTags);
    static std::string DefaultValue(DmColumnsDef const& column);
    static std::string UpdateNewColumnWithDefaultStatement(std::string const& table, DmColumnsDef const& column);

    // The table name, checked (InvalidIdentifier).
    static std::string QuotedTableName(DataManagementDefinition const& definition);
};

}  // namespace DataManagement
}  // namespace OstrelIot
