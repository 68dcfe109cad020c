#include "DmRecordHelperHelper.hpp"

#include "DmTableCreatorHelper.hpp"
#include "DmTableCreators.hpp"
#include "RecordTable.hpp"
#include "SqlIdentifier.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"
#include "ostrel/core/HexDigest.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TagTypeConversion.hpp"
#include "ostrel/sqlite/TagValueBinding.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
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

// The columns an INSERT or UPDATE of values writes: all but the key and the
// checksum, which is written once the row is stored (StoreChecksum).
bool written(DmColumnsDef const& column) { return column.name != keyColumn() && column.name != checksumColumn(); }

std::string joinedNames(std::vector<DmColumnsDef> const& columns, char const* suffix) {
    std::string text;
    for (auto const& column : columns) {
        if (!written(column)) continue;
        if (!text.empty()) text += ", ";
        text += quotedIdentifier(column.name);
        text += suffix;
    }
    return text;
}

std::string updateText(DataManagementDefinition const& definition, std::string const& assignments) {
    return fmt::format("UPDATE {} SET {} WHERE {} = ?", DmTableCreatorHelper::QuotedTableName(definition), assignments,
                       keyColumn());
}

// Every column of row id, each read by read(column, definition); empty when
// there is no such row.
template <class Read>
Record storedRow(RecordTable& table, std::int32_t id, Read read) {
    auto const& columns = table.allColumns();
    auto select = table.selectById();
    select->bind(1, id);
    Record record;
    if (!select->executeStep()) return record;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        record[columns[i].name] = read(select->getColumn(static_cast<int>(i)), columns[i]);
    }
    return record;
}

// The row as stored, each non-NULL column as the text SQLite keeps of it (a
// real 5 as "5.0", an integer as its digits, a text as it is).
Record storedTexts(RecordTable& table, std::int32_t id) {
    return storedRow(table, id, [](SQLite::Column const& column, DmColumnsDef const&) {
        return column.isNull() ? TagValue{} : TagValue{column.getString()};
    });
}

TagValue readValue(SQLite::Column const& column, std::string const& colType) {
    if (column.isNull()) return {};
    if (colType == "bool") return storedBool(column);
    if (colType == "integer" || colType == "float") return storedNumber(column);
    if (colType == "string" || colType == "datetime" || colType == "binary") return column.getString();
    throw std::logic_error(fmt::format("Illegal columnType {}", colType));
}

}  // namespace

std::string DmRecordHelperHelper::CreateSelectStatement(DataManagementDefinition const& definition) {
    auto const columns = DmTableCreatorHelper::AllColumns(definition);
    std::string names;
    for (auto const& column : columns) {
        if (!names.empty()) names += ", ";
        names += quotedIdentifier(column.name);
    }
    return fmt::format("SELECT {} FROM {} WHERE {} = ?", names, DmTableCreatorHelper::QuotedTableName(definition),
                       columns.front().name);
}

std::string DmRecordHelperHelper::CreateInsertStatement(DataManagementDefinition const& definition) {
    auto const columns = DmTableCreatorHelper::AllColumns(definition);
    auto const names = joinedNames(columns, "");
    std::string marks;
    for (auto const& column : columns) {
        if (!written(column)) continue;
        marks += marks.empty() ? "?" : ", ?";
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", DmTableCreatorHelper::QuotedTableName(definition), names,
                       marks);
}

std::string DmRecordHelperHelper::CreateUpdateStatement(DataManagementDefinition const& definition) {
    return updateText(definition, joinedNames(DmTableCreatorHelper::AllColumns(definition), " = ?"));
}

std::string DmRecordHelperHelper::CreateUpdateStatement(DataManagementDefinition const& definition,
                                                        std::vector<std::string> const& columns) {
    std::string assignments;
    for (auto const& column : columns) {
        if (!assignments.empty()) assignments += ", ";
        assignments += quotedIdentifier(column) + " = ?";
    }
    return updateText(definition, assignments);
}

std::string DmRecordHelperHelper::CreateChecksumStatement(DataManagementDefinition const& definition) {
    return updateText(definition, quotedIdentifier(checksumColumn()) + " = ?");
}

std::string DmRecordHelperHelper::CreateDeleteStatement(DataManagementDefinition const& definition) {
    return fmt::format("DELETE FROM {} WHERE Id = ?;", DmTableCreatorHelper::QuotedTableName(definition));
}

std::vector<std::pair<std::string, int>> DmRecordHelperHelper::InsertedColumnsByName(
    std::vector<DmColumnsDef> const& columns) {
    std::vector<std::pair<std::string, int>> inserted;
    int index = 1;
    for (auto const& column : columns) {
        if (written(column)) inserted.emplace_back(column.name, index++);
    }
    std::stable_sort(inserted.begin(), inserted.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    return inserted;
}

std::int32_t DmRecordHelperHelper::DmCreateRecord(RecordTable& table, Record const& record) {
    auto insert = table.insert();
    // Both in name order: one walk through the record binds every column.
    auto value = record.begin();
    for (auto const& [name, index] : table.insertedByName()) {
        while (value != record.end() && value->first < name) ++value;
        // Bound without a copy: the record's own value, or one that lives on.
        static TagValue const none;
        BindColumnValue(*insert, index, table.isTextColumn(name),
                        value != record.end() && value->first == name ? value->second : none);
    }
    insert->exec();
    auto const id = LastInsertedRowId(table.database());
    StoreChecksum(table, id);
    return id;
}

void DmRecordHelperHelper::BindColumnValue(SQLite::Statement& statement, int index, bool textColumn,
                                           TagValue const& value) {
    if (textColumn && value.isNumber() && std::isfinite(value.get<double>())) {
        statement.bind(index, fmt::format("{}", value.get<double>()));
    } else {
        bindTagValue(statement, index, value);
    }
}

int DmRecordHelperHelper::BindValues(SQLite::Statement& statement, std::vector<std::string> const& columns,
                                     Record const& record, RecordTable const& table) {
    // Every column is looked up before anything is bound: a record short of
    // a column fails without a half-bound statement.
    for (auto const& column : columns) record.at(column);
    int index = 1;
    for (auto const& column : columns) {
        BindColumnValue(statement, index++, table.isTextColumn(column), record.at(column));
    }
    return index;
}

void DmRecordHelperHelper::DmUpdateRecord(RecordTable& table, std::int32_t id, Record const& record) {
    DmUpdateRecord(table, id, record, StoredValues(table, id));
}

std::vector<std::string> DmRecordHelperHelper::ChangedColumns(RecordTable const& table, Record const& record,
                                                              Record const& stored) {
    // A value read back is not always what a write of it would store (an
    // integer beyond 2^53 read as its digits, a text in a numeric column, a
    // number in a text column), so each is compared in the form its column
    // keeps; with or without content counts, so NULL and "" differ.
    auto const asStored = [&](std::string const& column, TagValue const& value) {
        if (table.isTextColumn(column) && value.isNumber() && std::isfinite(value.get<double>())) {
            return TagValue(fmt::format("{}", value.get<double>()));
        }
        return value;
    };
    std::vector<std::string> changed;
    for (auto const& column : table.allColumns()) {
        auto const& value = record.at(column.name);
        if (!written(column)) continue;
        auto const before = stored.find(column.name);
        if (before == stored.end()) {
            changed.push_back(column.name);
            continue;
        }
        auto const now = asStored(column.name, value);
        if (now.hasValue != before->second.hasValue || !(now == before->second)) changed.push_back(column.name);
    }
    return changed;
}

void DmRecordHelperHelper::DmUpdateRecord(RecordTable& table, std::int32_t id, Record const& record,
                                          Record const& stored) {
    // Only what the edit changes is written back, so a column the edit
    // leaves alone keeps its stored value exactly; an edit that changes
    // nothing writes nothing, not even the checksum.
    auto const changed = ChangedColumns(table, record, stored);
    if (changed.empty()) return;
    auto update = table.update(changed);
    update->bind(BindValues(*update, changed, record, table), id);
    update->exec();
    if (RecordsChanged(table.database()) == 0) {
        spdlog::error("data-management: DmUpdateRecord failed for updating id#{} at '{}'! ", id, update->getQuery());
    }
    StoreChecksum(table, id);
}

void DmRecordHelperHelper::StoreChecksum(RecordTable& table, std::int32_t id) {
    if (!table.definition().checksum) return;
    auto const texts = storedTexts(table, id);
    if (texts.empty()) return;
    auto const checksum = Checksum(texts);
    auto update = table.checksum();
    update->bind(1, checksum);
    update->bind(2, id);
    update->exec();
}

Record DmRecordHelperHelper::StoredValues(RecordTable& table, std::int32_t id) {
    return storedRow(table, id, [](SQLite::Column const& column, DmColumnsDef const& definition) {
        return readValue(column, definition.colType);
    });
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

namespace {

// A whole number of up to 64 bits in digits: an integer a double cannot
// hold arrives so and its column stores the integer.
bool wholeDigits(std::string const& text) {
    std::int64_t number = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty() && text.front() != '+';
}

// Why a column of this type cannot hold the edited value; nothing when it
// can. SQLite itself keeps any text in any column, so a number column would
// otherwise hold "abc", and a date column "garbage", as texts.
std::optional<std::string> refusedCell(DmColumnsDef const& column, TagValue const& value) {
    if (!value.hasValue) return std::nullopt;
    auto const quoted = [&] { return value.isText() ? quotedForLog(value.get<std::string>()) : value.exactText(); };
    if (column.colType == "integer" || column.colType == "float") {
        if (value.isBool()) return std::nullopt;
        if (value.isNumber()) {
            if (std::isfinite(value.get<double>())) return std::nullopt;
        } else if (auto number = value; value.isText() && (convertToTagType(number, TagType::Numeric) ||
                                                           wholeDigits(number.get<std::string>()))) {
            return std::nullopt;
        }
        return fmt::format("column {} holds numbers, not {}", column.name, quoted());
    }
    if (column.colType == "datetime" && value.isText()) {
        // A date as the column stores it; a number is milliseconds and is
        // converted (and checked) on the way in.
        auto const& text = value.get<std::string>();
        auto const time = BasicTimePointHelperConv::fromString(text);
        if (time >= EARLIEST_DATE && time <= LATEST_DATE && BasicTimePointHelper::toIsoText(time) == text) {
            return std::nullopt;
        }
        return fmt::format("column {} holds dates, not {}", column.name, quoted());
    }
    return std::nullopt;
}

}  // namespace

void DmRecordHelperHelper::CheckEditedValues(RecordTable const& table, Record const& values) {
    for (auto const& column : table.allColumns()) {
        auto const value = values.find(column.name);
        if (value == values.end()) continue;
        if (auto const reason = refusedCell(column, value->second)) throw std::invalid_argument(*reason);
    }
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
    // A date the text cannot hold is refused, not written with a wrapped
    // year; the comparison also keeps NaN and the infinities out of the
    // conversion to an integer.
    if (!(number >= static_cast<double>(EARLIEST_DATE.time_since_epoch().count()) &&
          number <= static_cast<double>(LATEST_DATE.time_since_epoch().count()))) {
        throw std::out_of_range(fmt::format("{} is no date the column {} can hold (years -32767 to 32767)",
                                            entry->second.exactText(), column));
    }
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
    return recordRowId(database.getLastInsertRowid());
}

}  // namespace OstrelIot::DataManagement
