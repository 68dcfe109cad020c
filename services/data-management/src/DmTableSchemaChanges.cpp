// The schema-changing part of DmTableCreatorHelper: what the table checker
// runs when a definition changes.
#include "DbDialect.hpp"
#include "DmTableCreatorHelper.hpp"
#include "SqlIdentifier.hpp"

#include "ostrel/core/StringHelper.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace OstrelIot::DataManagement {

namespace {

constexpr auto SQLITE = SqlDialects::SQLite;

// Names are compared exactly, so MixTime and mixtime count as two columns here, although SQLite
// takes them as one. A caller that must follow SQLite's view compares with equalIgnoreCase
// instead.
bool hasColumnNamed(std::vector<DmColumnsDef> const& columns, std::string const& name) {
    return std::any_of(columns.begin(), columns.end(), [&](DmColumnsDef const& c) { return c.name == name; });
}

// SQLite adds one column per ALTER TABLE, so each column gets a statement of its own, closed by a
// semicolon. An empty list gives an empty text, which the callers test before they run anything.
std::string addColumnsStatement(std::string const& table, std::vector<DmColumnsDef> const& added) {
    std::string text;
    for (auto const& column : added) {
        text += DbDialect::GetAlterTableStatement(table, SQLITE) + "ADD " +
                DbDialect::CreateColumnStatement(quotedIdentifier(column.name), column.colType, column.length, SQLITE) +
                ";";
    }
    return text;
}

// Whether a column is to take a name that another renamed column gives up.
// SQLite compares column names without regard to ASCII case.
bool renamesOntoEachOther(std::vector<std::pair<std::string, std::string>> const& renamed) {
    // A pair is also compared with itself, so a rename in case only (MixTime to mixtime) counts as
    // well. So does a chain such as A to B and B to C.
    return std::any_of(renamed.begin(), renamed.end(), [&](auto const& target) {
        return std::any_of(renamed.begin(), renamed.end(), [&](auto const& source) {
            return StringHelper::equalIgnoreCase(source.first, target.second);
        });
    });
}

// The index keeps the names of one batch apart: 0 gives renaming"0 and 1 gives renaming"1. Because
// of the double quote the name has to go through quotedOwnName.
std::string temporaryColumnName(std::size_t index) { return fmt::format("renaming\"{}", index); }

}  // namespace

// Logs the failing text together with SQLite's message, then passes the same exception on, so the
// caller still learns that the change did not go through.
void DmTableCreatorHelper::Exec(std::string const& sql, SQLite::Database& database) {
    try {
        database.exec(sql);
    } catch (SQLite::Exception const& error) {
        spdlog::error("data-management: sql error '{}' at '{}'", error.what(), sql);
        throw;
    }
}

// The text is built first, so a definition that cannot be turned into a statement throws before
// the log announces a new table.
void DmTableCreatorHelper::CreateTable(DataManagementDefinition const& definition,
                                       std::vector<DmColumnsDef> const& headerColumns, SQLite::Database& database) {
    auto const statement = CompleteCreateTableStatement(definition, headerColumns);
    spdlog::info("data-management: creating table '{}'", DataManagementHelper::GetTableName(definition, 0));
    spdlog::debug("{}", statement);
    Exec(statement, database);
}

// The parameters run new name first, old name second, while the SQL needs them the other way
// round.
std::string DmTableCreatorHelper::RenameTableStatement(DataManagementDefinition const& definition,
                                                       DataManagementDefinition const& stored) {
    return fmt::format("ALTER TABLE {} RENAME TO {}", QuotedTableName(stored), QuotedTableName(definition));
}

// Has to come before AlterHeaderColumns and AlterUserDefinedColumns when the name changed, since
// both address the table by the new definition's name. UnexpectedColumns looks it up by the stored
// name and so belongs before the rename.
void DmTableCreatorHelper::RenameTable(DataManagementDefinition const& definition,
                                       DataManagementDefinition const& stored, SQLite::Database& database) {
    auto const statement = RenameTableStatement(definition, stored);
    spdlog::info("data-management: renaming table '{}' to '{}'", DataManagementHelper::GetTableName(stored, 0),
                 DataManagementHelper::GetTableName(definition, 0));
    spdlog::debug("{}", statement);
    Exec(statement, database);
}

// Works from the two definitions alone, without a look at the table. Header columns that only the
// stored kind has are not dropped; they stay in the table with their values.
std::string DmTableCreatorHelper::AlterHeaderTableStatement(DataManagementDefinition const& definition,
                                                            DataManagementDefinition const& stored) {
    return addColumnsStatement(QuotedTableName(definition),
                               AddedColumns(HeaderColumns(definition), HeaderColumns(stored)));
}

// Also leaves out what the table already holds. Since a change of kind drops no columns, going
// from one kind to another and back would otherwise add the first kind's columns a second time,
// which SQLite refuses as duplicates.
std::string DmTableCreatorHelper::AlterHeaderTableStatement(DataManagementDefinition const& definition,
                                                            DataManagementDefinition const& stored,
                                                            std::vector<DmColumnsDef> const& existingColumns) {
    auto added = AddedColumns(HeaderColumns(definition), HeaderColumns(stored));
    // SQLite compares column names without regard to ASCII case.
    std::erase_if(added, [&](DmColumnsDef const& column) {
        return std::any_of(existingColumns.begin(), existingColumns.end(), [&](DmColumnsDef const& existing) {
            return StringHelper::equalIgnoreCase(existing.name, column.name);
        });
    });
    return addColumnsStatement(QuotedTableName(definition), added);
}

void DmTableCreatorHelper::AlterHeaderColumns(DataManagementDefinition const& definition,
                                              DataManagementDefinition const& stored, SQLite::Database& database) {
    auto const table = DataManagementHelper::GetTableName(definition, 0);
    auto const statement = AlterHeaderTableStatement(definition, stored, StoredColumns(table, database));
    spdlog::info("data-management: altering table '{}'", table);
    spdlog::debug("{}", statement);
    // A change that adds no header column leaves the text empty, and then the table is not
    // touched.
    if (!statement.empty()) Exec(statement, database);
}

// Builds one text in a fixed order: renames, added columns, default values for the added ones. A
// tag that was removed yields no statement, so its column and the stored values remain.
std::string DmTableCreatorHelper::AlterUserDefinedColumnsStatement(DataManagementDefinition const& definition,
                                                                   DataManagementDefinition const& stored) {
    auto const table = DataManagementHelper::GetTableName(definition, 0);
    auto const quotedTable = QuotedTableName(definition);
    std::string text;
    auto const renamed = RenamedColumns(definition.tags, stored.tags);
    auto const rename = [&](std::string const& from, std::string const& to) {
        text += fmt::format("ALTER TABLE {} RENAME {} TO {};", quotedTable, from, to);
    };
    if (!renamesOntoEachOther(renamed)) {
        // No target is a name given up by another column, so the renames do not depend on their
        // order.
        for (auto const& [oldName, newName] : renamed) rename(quotedIdentifier(oldName), quotedIdentifier(newName));
    } else {
        // Columns that trade names (MixTime and MixSpeed swapped) cannot be
        // renamed one after the other: the first would take a name the
        // second still holds. Each goes through a name of its own first,
        // which holds a double quote and so can be no column of a project.
        for (std::size_t i = 0; i < renamed.size(); ++i) {
            // All old names are freed in this pass before any final name is taken. For the swap,
            // MixTime becomes renaming"0 and MixSpeed becomes renaming"1.
            rename(quotedIdentifier(renamed[i].first), quotedOwnName(temporaryColumnName(i)));
        }
        // The same index leads back to the same pair: renaming"0 becomes MixSpeed and renaming"1
        // becomes MixTime, each column keeping its values.
        for (std::size_t i = 0; i < renamed.size(); ++i) {
            rename(quotedOwnName(temporaryColumnName(i)), quotedIdentifier(renamed[i].second));
        }
    }
    // New columns after the renames: a new tag may take the name a renamed
    // column gave up.
    auto const added = AddedColumns(definition.tags, stored.tags);
    text += addColumnsStatement(quotedTable, added);
    // Takes the plain table name, because UpdateNewColumnWithDefaultStatement does its own
    // quoting. The updates follow the ADD statements, as a column must exist before it can be
    // filled.
    for (auto const& column : added) text += UpdateNewColumnWithDefaultStatement(table, column) + ";";
    return text;
}

// The text can hold many statements and no transaction is opened here. If one fails, those before
// it stay applied, temporary names included, unless the caller has a transaction open to roll
// back.
void DmTableCreatorHelper::AlterUserDefinedColumns(DataManagementDefinition const& definition,
                                                   DataManagementDefinition const& stored, SQLite::Database& database) {
    auto const statement = AlterUserDefinedColumnsStatement(definition, stored);
    if (!statement.empty()) database.exec(statement);
}

// Completes the stored definition with tags whose columns are in the table but not in the
// configuration. If the configuration knows only Temp while the table also has Speed, and the new
// definition names both, Speed is added to the result. AddedColumns then takes it as known, and no
// second ADD is made for a column that exists.
DataManagementDefinition DmTableCreatorHelper::StoredDataManagementDefinition(
    DataManagementDefinition const& definition, DataManagementDefinition const& stored, SQLite::Database& database) {
    auto result = stored;
    auto const unexpected = UnexpectedColumns(definition, stored, database);
    if (unexpected.empty()) return result;
    spdlog::warn("data-management: the table {} has {} unexpected columns which are missed in the configuration "
                 "table, first: {}",
                 stored.name, unexpected.size(), unexpected.front().name);
    for (auto const& column : unexpected) {
        auto const tag = std::find_if(definition.tags.begin(), definition.tags.end(),
                                      [&](LoggedTag const& t) { return t.dbColumName == column.name; });
        // The whole tag is copied from the new definition, with its tagId, because the later
        // comparison of tags goes by tagId and not by column name.
        if (tag != definition.tags.end()) result.tags.push_back(*tag);
    }
    return result;
}

// Looks the table up under its stored name, the one it has until it is renamed. A table that does
// not exist lists no columns, so nothing is unexpected then.
std::vector<DmColumnsDef> DmTableCreatorHelper::UnexpectedColumns(DataManagementDefinition const& definition,
                                                                  DataManagementDefinition const& stored,
                                                                  SQLite::Database& database) {
    return UnexpectedColumns(UserDefinedColumns(definition), UserDefinedColumns(stored),
                             StoredColumns(DataManagementHelper::GetTableName(stored, 0), database));
}

std::vector<DmColumnsDef> DmTableCreatorHelper::UnexpectedColumns(std::vector<DmColumnsDef> const& columns,
                                                                  std::vector<DmColumnsDef> const& configuredColumns,
                                                                  std::vector<DmColumnsDef> const& storedColumns) {
    std::vector<DmColumnsDef> result;
    for (auto const& column : columns) {
        // Three conditions meet here: the new definition wants the column, the configuration does
        // not list it, and the table has it. A column found in the table alone, such as one left
        // by a removed tag, is not reported.
        if (!hasColumnNamed(configuredColumns, column.name) && hasColumnNamed(storedColumns, column.name)) {
            result.push_back(column);
        }
    }
    return result;
}

std::vector<DmColumnsDef> DmTableCreatorHelper::StoredColumns(std::string const& table, SQLite::Database& database) {
    // The table name is a parameter of the table-valued function, so any
    // name is only ever looked up, never run.
    SQLite::Statement query(database, "SELECT name, type FROM pragma_table_info(?)");
    query.bind(1, table);
    std::vector<DmColumnsDef> columns;
    while (query.executeStep()) {
        // The length is left at 0, and a type that UserDefinedDataType does not know gives an
        // empty one. The column is listed all the same, so that checks by name still find it.
        columns.push_back({query.getColumn(0).getString(), UserDefinedDataType(query.getColumn(1).getString()), 0});
    }
    return columns;
}

// The way back from SQL types loses detail: INTEGER gives "bool" for any whole-number column. That
// is enough here, where stored columns are compared by name only. TEXT is matched as a prefix, so
// TEXT(50) gives "string" too.
std::string DmTableCreatorHelper::UserDefinedDataType(std::string const& sqlType) {
    if (StringHelper::equalIgnoreCase(sqlType, "INTEGER")) return "bool";
    if (StringHelper::equalIgnoreCase(sqlType, "REAL")) return "float";
    if (StringHelper::startsWithIgnoreCase(sqlType, "TEXT")) return "string";
    return {};
}

// Header columns have no id, so the name alone decides whether one is new.
std::vector<DmColumnsDef> DmTableCreatorHelper::AddedColumns(std::vector<DmColumnsDef> const& columns,
                                                             std::vector<DmColumnsDef> const& oldColumns) {
    std::vector<DmColumnsDef> added;
    for (auto const& column : columns) {
        if (!hasColumnNamed(oldColumns, column.name)) added.push_back(column);
    }
    return added;
}

// Tags are matched by tagId, so a tag with a new column name is not an added one; RenamedColumns
// deals with it.
std::vector<DmColumnsDef> DmTableCreatorHelper::AddedColumns(std::vector<LoggedTag> const& tags,
                                                             std::vector<LoggedTag> const& oldTags) {
    auto const kept = [&](LoggedTag const& old) {
        return std::any_of(tags.begin(), tags.end(), [&](LoggedTag const& tag) { return tag.tagId == old.tagId; });
    };
    std::vector<DmColumnsDef> added;
    for (auto const& tag : tags) {
        bool const known =
            std::any_of(oldTags.begin(), oldTags.end(), [&](LoggedTag const& old) { return old.tagId == tag.tagId; });
        // A column moved to another tag (the tag that had it is gone, the
        // new one names it): the new tag takes over the column and the
        // values stored in it. SQLite compares column names without regard
        // to ASCII case.
        bool const takenOver = std::any_of(oldTags.begin(), oldTags.end(), [&](LoggedTag const& old) {
            // Only a tag that is gone hands its column over. If the old tag stays but moves from
            // Temp to TempOld, and a new tag names Temp, the new tag does need an ADD, which runs
            // after the rename has freed the name.
            return !kept(old) && StringHelper::equalIgnoreCase(old.dbColumName, tag.dbColumName);
        });
        if (!known && !takenOver) added.push_back({tag.dbColumName, UserDefinedDataType(tag), 0});
    }
    return added;
}

// Gives pairs of old and new column name, in the order of the new tags. A tag without a stored
// counterpart is skipped, and a difference in case alone counts as a rename.
std::vector<std::pair<std::string, std::string>> DmTableCreatorHelper::RenamedColumns(
    std::vector<LoggedTag> const& tags, std::vector<LoggedTag> const& oldTags) {
    std::vector<std::pair<std::string, std::string>> renamed;
    for (auto const& tag : tags) {
        auto const old =
            std::find_if(oldTags.begin(), oldTags.end(), [&](LoggedTag const& o) { return o.tagId == tag.tagId; });
        if (old != oldTags.end() && old->dbColumName != tag.dbColumName) {
            renamed.emplace_back(old->dbColumName, tag.dbColumName);
        }
    }
    return renamed;
}

// Returns SQL literals that go into the statement as they are, hence the quotes around the empty
// text. Another type throws while the text is still being built, before any of its statements has
// run.
std::string DmTableCreatorHelper::DefaultValue(DmColumnsDef const& column) {
    if (column.colType == "bool" || column.colType == "float") return "0";
    if (column.colType == "string") return "''";
    throw std::logic_error(fmt::format("DefaultValue: Illegal column type {}", column.colType));
}

// The condition on NULL keeps values a row already has. No semicolon is included; the caller adds
// it when joining statements.
std::string DmTableCreatorHelper::UpdateNewColumnWithDefaultStatement(std::string const& table,
                                                                      DmColumnsDef const& column) {
    auto const name = quotedIdentifier(column.name);
    return fmt::format("UPDATE {} SET {} = {} WHERE {} IS NULL", quotedTableName(table), name, DefaultValue(column),
                       name);
}

}  // namespace OstrelIot::DataManagement
