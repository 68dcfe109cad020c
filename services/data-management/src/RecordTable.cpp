/*
 * Works out the column lists of one record table at construction and prepares its SQL statements
 * on demand, keeping them for later calls. An operation asks for a statement, binds and steps it
 * through the Use it gets, and turns a selected row into a record with fetch. The statements
 * belong to the connection passed in, which therefore has to outlive this object.
 */
#include "RecordTable.hpp"

#include "DmRecordHelperHelper.hpp"
#include "DmTableCreatorHelper.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace OstrelIot::DataManagement {

namespace {

// Sorts a copy, so the table's own column order, which the selects follow, is untouched. The order
// is that of std::string, capitals before small letters.
std::vector<DmColumnsDef> sortedByName(std::vector<DmColumnsDef> columns) {
    std::stable_sort(columns.begin(), columns.end(),
                     [](DmColumnsDef const& a, DmColumnsDef const& b) { return a.name < b.name; });
    return columns;
}

std::vector<std::string> textColumnsByName(std::vector<DmColumnsDef> const& columns) {
    std::vector<std::string> names;
    for (auto const& column : columns) {
        if (column.colType == "string") names.push_back(column.name);
    }
    // isTextColumn does a binary search on this list, which needs exactly this order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Members are initialised in the order the class declares them: the definition first, since the
// lists are built from it, and allColumnList before fetchOrder, which points into it.
RecordTable::RecordTable(DataManagementDefinition definition, SQLite::Database& database)
    : tableDefinition(std::move(definition)),
      sqliteDatabase(database),
      headerColumnList(DmTableCreatorHelper::HeaderColumns(tableDefinition)),
      allColumnList(DmTableCreatorHelper::AllColumns(tableDefinition)),
      userColumnsSorted(sortedByName(DmTableCreatorHelper::UserDefinedColumns(tableDefinition))),
      insertedColumns(DmRecordHelperHelper::InsertedColumnsByName(allColumnList)),
      textColumnNames(textColumnsByName(allColumnList)),
      fetchOrder(IDmTableCreator::FetchOrder(allColumnList)) {}

RecordTable::Use RecordTable::use(std::optional<SQLite::Statement>& statement,
                                  std::string (*text)(RecordTable const&)) {
    // If building or preparing the text throws, the optional stays empty and the next call tries
    // again.
    if (!statement) statement.emplace(sqliteDatabase, text(*this));
    return Use(*statement);
}

RecordTable::Use RecordTable::insert() {
    return use(insertStatement, [](RecordTable const& table) {
        return DmRecordHelperHelper::CreateInsertStatement(table.definition());
    });
}

RecordTable::Use RecordTable::update(std::vector<std::string> const& columns) {
    // The order of the names counts too: A, B after B, A is prepared anew. An earlier Use must
    // have ended by then, as its statement is destroyed. The names are noted last, once the
    // preparation has succeeded.
    if (!updateStatement || columns != updatedColumns) {
        updateStatement.reset();
        updateStatement.emplace(sqliteDatabase, DmRecordHelperHelper::CreateUpdateStatement(tableDefinition, columns));
        updatedColumns = columns;
    }
    return Use(*updateStatement);
}

RecordTable::Use RecordTable::checksum() {
    return use(checksumStatement, [](RecordTable const& table) {
        return DmRecordHelperHelper::CreateChecksumStatement(table.definition());
    });
}

RecordTable::Use RecordTable::remove() {
    return use(removeStatement, [](RecordTable const& table) {
        return DmRecordHelperHelper::CreateDeleteStatement(table.definition());
    });
}

RecordTable::Use RecordTable::selectById() {
    return use(selectByIdStatement, [](RecordTable const& table) {
        // The 0 only picks the search by id; the real id is bound at each use.
        return DmTableCreatorHelper::SelectStatement(table.definition(), 0, std::nullopt);
    });
}

RecordTable::Use RecordTable::selectByName() {
    return use(selectByNameStatement, [](RecordTable const& table) {
        return DmTableCreatorHelper::SelectStatement(table.definition(), std::nullopt, std::string{});
    });
}

RecordTable::Use RecordTable::selectIdByName() {
    return use(selectIdByNameStatement, [](RecordTable const& table) {
        return fmt::format("SELECT Id FROM {} WHERE Name = ?",
                           DmTableCreatorHelper::QuotedTableName(table.definition()));
    });
}

// Needs a statement from selectById or selectByName, because fetchOrder holds positions in the
// full column list.
DmItem RecordTable::fetch(SQLite::Statement& statement) const {
    return IDmTableCreator::FetchRow(statement, tableDefinition.id, fetchOrder);
}

}  // namespace OstrelIot::DataManagement
