#include "DmRecordHelperHelper.hpp"

#include "DmTableCreatorHelper.hpp"
#include "DmTableCreators.hpp"
#include "RecordTable.hpp"
#include "SqlIdentifier.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"
#include "ostrel/core/HexDigest.hpp"
#include "ostrel/sqlite/TagValueBinding.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace OstrelIot::DataManagement {

namespace {

std::string const& keyColumn() {
    static std::string const name = DmDefaultTableCreator::DmDefaultColumns().at(0).name;
    return name;
}

std::string const& checksumColumn() {
    static std::string const name = DmDefaultTableCreator::DmDefaultColumns().at(6).name;
    return name;
}

// The columns an INSERT or UPDATE writes: all but the key, and the checksum
// only when the definition keeps one.
bool written(DmColumnsDef const& column, bool checksum) {
    if (column.name == keyColumn()) return false;
    if (column.name == checksumColumn()) return checksum;
    return true;
}

std::string joinedNames(std::vector<DmColumnsDef> const& columns, bool checksum, char const* suffix) {
    std::string text;
    for (auto const& column : columns) {
        if (!written(column, checksum)) continue;
        if (!text.empty()) text += ", ";
        text += checkedIdentifier(column.name);
        text += suffix;
    }
    return text;
}

TagValue readValue(SQLite::Column const& column, std::string const& colType) {
    if (column.isNull()) return {};
    if (colType == "bool") return column.getInt() > 0;
    if (colType == "integer") return column.getInt();
    if (colType == "float") return column.getDouble();
    if (colType == "string" || colType == "datetime" || colType == "binary") return column.getString();
    throw std::logic_error(fmt::format("Illegal columnType {}", colType));
}

// Beyond this (about 270,000 years) a millisecond count is no date at all.
constexpr double LARGEST_DATE_MS = 8.64e15;

}  // namespace

std::string DmRecordHelperHelper::CreateSelectStatement(DataManagementDefinition const& definition) {
    auto const columns = DmTableCreatorHelper::AllColumns(definition);
    std::string names;
    for (auto const& column : columns) {
        if (!names.empty()) names += ", ";
        names += checkedIdentifier(column.name);
    }
    return fmt::format("SELECT {} FROM {} WHERE {} = ?", names, DmTableCreatorHelper::CheckedTableName(definition),
                       columns.front().name);
}

std::string DmRecordHelperHelper::CreateInsertStatement(DataManagementDefinition const& definition) {
    auto const columns = DmTableCreatorHelper::AllColumns(definition);
    auto const names = joinedNames(columns, definition.checksum, "");
    std::string marks;
    for (auto const& column : columns) {
        if (!written(column, definition.checksum)) continue;
        marks += marks.empty() ? "?" : ", ?";
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", DmTableCreatorHelper::CheckedTableName(definition), names,
                       marks);
}

std::string DmRecordHelperHelper::CreateUpdateStatement(DataManagementDefinition const& definition) {
    auto const columns = DmTableCreatorHelper::AllColumns(definition);
    return fmt::format("UPDATE {} SET {} WHERE {} = ?", DmTableCreatorHelper::CheckedTableName(definition),
                       joinedNames(columns, definition.checksum, " = ?"), keyColumn());
}

std::string DmRecordHelperHelper::CreateDeleteStatement(DataManagementDefinition const& definition) {
    return fmt::format("DELETE FROM {} WHERE Id = ?;", DmTableCreatorHelper::CheckedTableName(definition));
}

std::vector<std::pair<std::string, int>> DmRecordHelperHelper::InsertedColumnsByName(
    DataManagementDefinition const& definition, std::vector<DmColumnsDef> const& columns) {
    std::vector<std::pair<std::string, int>> inserted;
    int index = 1;
    for (auto const& column : columns) {
        if (written(column, definition.checksum)) inserted.emplace_back(column.name, index++);
    }
    std::stable_sort(inserted.begin(), inserted.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    return inserted;
}

std::int32_t DmRecordHelperHelper::DmCreateRecord(RecordTable& table, Record const& record) {
    auto insert = table.insert();
    // Both in name order: one walk through the record binds every column.
    auto value = record.begin();
    for (auto const& [name, index] : table.insertedByName()) {
        if (name == checksumColumn()) {
            insert->bind(index, Checksum(record));
            continue;
        }
        while (value != record.end() && value->first < name) ++value;
        // Bound without a copy: the record's own value, or one that lives on.
        static TagValue const none;
        bindTagValue(*insert, index, value != record.end() && value->first == name ? value->second : none);
    }
    insert->exec();
    return LastInsertedRowId(table.database());
}

int DmRecordHelperHelper::BindValues(SQLite::Statement& statement, std::vector<DmColumnsDef> const& columns,
                                     Record const& record, bool checksum) {
    // Every column is looked up before anything is bound: a record short of
    // a column fails without a half-bound statement.
    for (auto const& column : columns) record.at(column.name);
    int index = 1;
    for (auto const& column : columns) {
        if (!written(column, checksum)) continue;
        if (column.name == checksumColumn()) {
            statement.bind(index++, Checksum(record));
        } else {
            bindTagValue(statement, index++, record.at(column.name));
        }
    }
    return index;
}

void DmRecordHelperHelper::DmUpdateRecord(RecordTable& table, std::int32_t id, Record const& record) {
    auto update = table.update();
    int const idIndex = BindValues(*update, table.allColumns(), record, table.definition().checksum);
    update->bind(idIndex, id);
    update->exec();
    if (RecordsChanged(table.database()) == 0) {
        spdlog::error("DmUpdateRecord failed for updating id#{} at '{}'! ", id, update->getQuery());
    }
}

Record DmRecordHelperHelper::StoredValues(RecordTable& table, std::int32_t id) {
    auto const& columns = table.allColumns();
    auto select = table.selectById();
    select->bind(1, id);
    Record record;
    if (!select->executeStep()) return record;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        record[columns[i].name] = readValue(select->getColumn(static_cast<int>(i)), columns[i].colType);
    }
    return record;
}

std::int32_t DmRecordHelperHelper::DmCreateRecord(DataManagementDefinition const& definition, Record const& record,
                                                  SQLite::Database& database) {
    RecordTable table(definition, database);
    return DmCreateRecord(table, record);
}

void DmRecordHelperHelper::DmUpdateRecord(DataManagementDefinition const& definition, std::int32_t id,
                                          Record const& record, SQLite::Database& database) {
    RecordTable table(definition, database);
    DmUpdateRecord(table, id, record);
}

Record DmRecordHelperHelper::StoredValues(DataManagementDefinition const& definition, std::int32_t id,
                                          SQLite::Database& database) {
    RecordTable table(definition, database);
    return StoredValues(table, id);
}

std::string DmRecordHelperHelper::CreateRowValuesString(Record const& record) {
    std::string text;
    for (auto const& [name, value] : record) {
        if (name == checksumColumn() || !value.hasValue) continue;
        text += value.toString();
    }
    return text;
}

std::string DmRecordHelperHelper::Checksum(Record const& record) { return sha256Hex(CreateRowValuesString(record)); }

TagValue DmRecordHelperHelper::DefaultValue(DmColumnsDef const& column) {
    if (column.colType == "bool") return false;
    if (column.colType == "integer" || column.colType == "float") return 0.0;
    if (column.colType == "string") return std::string{};
    throw std::logic_error(fmt::format("Illegal column type {}", column.colType));
}

void DmRecordHelperHelper::ConvertDateTimeValueToString(Record& record, std::string const& column) {
    auto const entry = record.find(column);
    if (entry == record.end() || !entry->second.isNumber()) return;
    auto const number = std::trunc(entry->second.get<double>());
    if (!(std::fabs(number) <= LARGEST_DATE_MS)) return;
    entry->second =
        BasicTimePointHelper::toIsoText(TimePoint{std::chrono::milliseconds{static_cast<std::int64_t>(number)}});
}

void DmRecordHelperHelper::ConvertDateTimeValuesToString(Record& record, std::vector<std::string> const& columns) {
    for (auto const& column : columns) ConvertDateTimeValueToString(record, column);
}

std::string DmRecordHelperHelper::NowText() {
    return BasicTimePointHelper::toIsoText(
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

std::int32_t DmRecordHelperHelper::RecordsChanged(SQLite::Database& database) { return database.getChanges(); }

std::int32_t DmRecordHelperHelper::LastInsertedRowId(SQLite::Database& database) {
    return static_cast<std::int32_t>(database.getLastInsertRowid());
}

}  // namespace OstrelIot::DataManagement
