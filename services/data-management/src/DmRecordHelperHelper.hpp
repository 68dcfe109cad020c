#pragma once

#include "DmColumnsDef.hpp"

#include "ostrel/core/DataManagementDefinition.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace OstrelIot::DataManagement {

class RecordTable;

// The row layer of the record tables: statement texts, value binding, the
// row checksum and date texts. Table and column names are checked
// identifiers in the texts; every value and every row id is a parameter
// (the id is the last one of UPDATE, SELECT and DELETE).
class DmRecordHelperHelper {
public:
    static std::string CreateSelectStatement(DataManagementDefinition const& definition);
    static std::string CreateInsertStatement(DataManagementDefinition const& definition);
    static std::string CreateUpdateStatement(DataManagementDefinition const& definition);
    static std::string CreateDeleteStatement(DataManagementDefinition const& definition);

    // The columns CreateInsertStatement writes, ordered by name, each with
    // its parameter index.
    static std::vector<std::pair<std::string, int>> InsertedColumnsByName(DataManagementDefinition const& definition,
                                                                          std::vector<DmColumnsDef> const& columns);
    // Inserts one row (missing columns NULL) and returns its row id.
    static std::int32_t DmCreateRecord(RecordTable& table, Record const& record);
    // Rewrites row id; the record must hold every column of the table.
    static void DmUpdateRecord(RecordTable& table, std::int32_t id, Record const& record);
    // Every column of row id (NULL as a value without content); empty when
    // there is no such row.
    static Record StoredValues(RecordTable& table, std::int32_t id);
    // The same on a table made for this one call.
    static std::int32_t DmCreateRecord(DataManagementDefinition const& definition, Record const& record,
                                       SQLite::Database& database);
    static void DmUpdateRecord(DataManagementDefinition const& definition, std::int32_t id, Record const& record,
                               SQLite::Database& database);
    static Record StoredValues(DataManagementDefinition const& definition, std::int32_t id, SQLite::Database& database);
    // Binds the record to the statement in column order from parameter 1
    // and returns the next free parameter index.
    static int BindValues(SQLite::Statement& statement, std::vector<DmColumnsDef> const& columns, Record const& record,
                          bool checksum);

    // The checksum input: the value texts in key order, without the
    // checksum entry and entries without a value.
    static std::string CreateRowValuesString(Record const& record);
    // SHA-256 of CreateRowValuesString, 64 lower-case hexadecimal digits.
    static std::string Checksum(Record const& record);
    static TagValue DefaultValue(DmColumnsDef const& column);

    // A number (milliseconds since the epoch) becomes a "%FT%T" UTC text
    // with milliseconds; anything else stays.
    static void ConvertDateTimeValueToString(Record& record, std::string const& column);
    static void ConvertDateTimeValuesToString(Record& record, std::vector<std::string> const& columns);
    // "Now" as such a text.
    static std::string NowText();

    static std::int32_t RecordsChanged(SQLite::Database& database);
    static std::int32_t LastInsertedRowId(SQLite::Database& database);
};

}  // namespace OstrelIot::DataManagement
