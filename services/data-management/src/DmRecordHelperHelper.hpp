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
// row checksum and date texts. Table and column names are quoted (and
// checked) identifiers in the texts; every value and every row id is a
// parameter (the id is the last one of UPDATE, SELECT and DELETE).
class DmRecordHelperHelper {
public:
    static std::string CreateSelectStatement(DataManagementDefinition const& definition);
    // INSERT and UPDATE write every column but the key and the checksum.
    static std::string CreateInsertStatement(DataManagementDefinition const& definition);
    static std::string CreateUpdateStatement(DataManagementDefinition const& definition);
    // An UPDATE of these columns only.
    static std::string CreateUpdateStatement(DataManagementDefinition const& definition,
                                             std::vector<std::string> const& columns);
    // The UPDATE of the checksum column alone.
    static std::string CreateChecksumStatement(DataManagementDefinition const& definition);
    static std::string CreateDeleteStatement(DataManagementDefinition const& definition);

    // The columns CreateInsertStatement writes, ordered by name, each with
    // its parameter index.
    static std::vector<std::pair<std::string, int>> InsertedColumnsByName(std::vector<DmColumnsDef> const& columns);
    // Inserts one row (missing columns NULL), then its checksum, and returns
    // its row id.
    static std::int32_t DmCreateRecord(RecordTable& table, Record const& record);
    // The written columns (all but the key and the checksum) whose value in
    // the record differs from the stored row's (as StoredValues reads it),
    // each compared in the form its column stores. The record must hold
    // every column of the table (std::out_of_range).
    static std::vector<std::string> ChangedColumns(RecordTable const& table, Record const& record,
                                                   Record const& stored);
    // Writes the columns of row id that ChangedColumns names, then the
    // checksum; nothing at all when it names none. The record must hold
    // every column of the table (std::out_of_range before anything is
    // written).
    static void DmUpdateRecord(RecordTable& table, std::int32_t id, Record const& record, Record const& stored);
    // The same against the row as it is stored now.
    static void DmUpdateRecord(RecordTable& table, std::int32_t id, Record const& record);
    // Every column of row id (NULL as a value without content; a number
    // column as it is stored, storedNumber); empty when there is no such row.
    static Record StoredValues(RecordTable& table, std::int32_t id);
    // Throws std::invalid_argument naming the first edited value that its
    // column cannot hold: a text that is no number in a number column, a
    // number without value (an infinity), a text that is no date in a date
    // column.
    static void CheckEditedValues(RecordTable const& table, Record const& values);
    // The same on a table made for this one call.
    static std::int32_t DmCreateRecord(DataManagementDefinition const& definition, Record const& record,
                                       SQLite::Database& database);
    static void DmUpdateRecord(DataManagementDefinition const& definition, std::int32_t id, Record const& record,
                               SQLite::Database& database);
    static Record StoredValues(DataManagementDefinition const& definition, std::int32_t id, SQLite::Database& database);
    // Binds the record's values of these columns from parameter 1 and
    // returns the next free parameter index; a number for one of the
    // table's text columns as BindColumnValue binds it.
    static int BindValues(SQLite::Statement& statement, std::vector<std::string> const& columns, Record const& record,
                          RecordTable const& table);
    // A value as bindTagValue binds it, but a finite number for a text
    // column as the shortest text that reads back as the same double:
    // SQLite would write the real with 15 significant digits, which is not
    // the number given (0.1234567890123456789 as 0.123456789012346), and 5
    // as "5.0" where "5" was sent.
    static void BindColumnValue(SQLite::Statement& statement, int index, bool textColumn, TagValue const& value);

    // With the definition's checksum on: the checksum of row id as it is
    // stored, written into its checksum column. It is taken over the texts
    // SQLite keeps (Checksum of the row's column texts), not over the values
    // handed in: a number bound to a text column is stored as "5.0", a text
    // "0012" in an integer column as 12, and the row must pass its own check.
    static void StoreChecksum(RecordTable& table, std::int32_t id);

    // The checksum input: the value texts in key order, without the
    // checksum entry and entries without a value. For a stored row: the
    // texts of its non-NULL columns (the row id included) in the byte order
    // of their names, with no separator.
    static std::string CreateRowValuesString(Record const& record);
    // SHA-256 of CreateRowValuesString, 64 lower-case hexadecimal digits.
    static std::string Checksum(Record const& record);
    static TagValue DefaultValue(DmColumnsDef const& column);

    // A number (milliseconds since the epoch) becomes a "%FT%T" UTC text
    // with milliseconds; anything else stays. A number outside the years
    // -32767 to 32767 (or NaN) throws std::out_of_range.
    static void ConvertDateTimeValueToString(Record& record, std::string const& column);
    static void ConvertDateTimeValuesToString(Record& record, std::vector<std::string> const& columns);
    // "Now" as such a text.
    static std::string NowText();

    static std::int32_t RecordsChanged(SQLite::Database& database);
    static std::int32_t LastInsertedRowId(SQLite::Database& database);
};

}  // namespace OstrelIot::DataManagement
