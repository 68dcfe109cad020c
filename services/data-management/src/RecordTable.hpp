#pragma once

#include "DmColumnsDef.hpp"
#include "DmTableCreators.hpp"

#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/sqlite/StatementUse.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::DataManagement {

// One record table as the record operations use it: its column lists and its
// statements. A save on a table of a hundred tags spent most of its time
// building and preparing the statement texts of about 120 columns, so they
// are made once per set of definitions and prepared at their first use. The
// texts are the record layer's own (names checked, every value and id bound);
// a name that SqlIdentifier.hpp refuses throws InvalidIdentifier when its
// statement is first asked for, as it did before.
//
// Every use binds all parameters of its statement anew; the statement is
// reset when the use ends, so none keeps a read of the database open between
// two operations.
class RecordTable {
public:
    RecordTable(DataManagementDefinition definition, SQLite::Database& database);
    RecordTable(RecordTable const&) = delete;
    RecordTable& operator=(RecordTable const&) = delete;

    DataManagementDefinition const& definition() const { return tableDefinition; }
    SQLite::Database& database() { return sqliteDatabase; }
    // Whether the table was made for exactly this definition.
    bool describes(DataManagementDefinition const& definition) const { return definition == tableDefinition; }

    std::vector<DmColumnsDef> const& headerColumns() const { return headerColumnList; }
    std::vector<DmColumnsDef> const& allColumns() const { return allColumnList; }
    // The tag columns in the order of their names, the order of a Record:
    // a record is filled and bound by walking both side by side instead of
    // looking up each of a hundred names.
    std::vector<DmColumnsDef> const& userColumnsByName() const { return userColumnsSorted; }
    // The columns an insert writes, in the order of their names, each with
    // its parameter index in insert().
    std::vector<std::pair<std::string, int>> const& insertedByName() const { return insertedColumns; }
    // Whether the column is a "string" column: a number is bound to it as
    // its text (DmRecordHelperHelper::BindColumnValue).
    bool isTextColumn(std::string const& name) const {
        return std::binary_search(textColumnNames.begin(), textColumnNames.end(), name);
    }

    // A prepared statement for the span of one use.
    using Use = StatementUse;

    Use insert();
    // The UPDATE of these columns; the one of the last set asked for is kept.
    Use update(std::vector<std::string> const& columns);
    Use checksum();
    Use remove();
    // Every column (allColumns' order) of the row by id or by record name.
    Use selectById();
    Use selectByName();
    // Only the row id of the record by name: a save, an edit or a deletion
    // needs no more to find its row.
    Use selectIdByName();
    // The record of the row a select of every column stands on.
    DmItem fetch(SQLite::Statement& statement) const;

private:
    Use use(std::optional<SQLite::Statement>& statement, std::string (*text)(RecordTable const&));

    DataManagementDefinition const tableDefinition;
    SQLite::Database& sqliteDatabase;
    std::vector<DmColumnsDef> const headerColumnList;
    std::vector<DmColumnsDef> const allColumnList;
    std::vector<DmColumnsDef> const userColumnsSorted;
    std::vector<std::pair<std::string, int>> const insertedColumns;
    std::vector<std::string> const textColumnNames;
    std::vector<IDmTableCreator::FetchedColumn> const fetchOrder;
    std::optional<SQLite::Statement> insertStatement, updateStatement, checksumStatement, removeStatement,
        selectByIdStatement, selectByNameStatement, selectIdByNameStatement;
    // Saving the same record again changes the same columns (the stamps and
    // the tags that moved), so the statement of the last set serves most.
    std::vector<std::string> updatedColumns;
};

}  // namespace OstrelIot::DataManagement
