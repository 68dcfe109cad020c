/*
 * Supplies the header columns of each table kind and converts result rows into DmItem values. Each
 * creator takes its columns from the core table, and Fetch appends the tag columns, has FetchOrder
 * sort them by name and passes that order to FetchRow. Values are read by position, so the
 * statement must select the columns in the order in which Fetch lists them.
 */
#include "DmTableCreators.hpp"

#include "DmTableCreatorHelper.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"
#include "ostrel/core/DmHeaderColumns.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace OstrelIot::DataManagement {

namespace {

// A kind's header columns as the core table lists them, numbered from 1.
std::vector<DmHeaderColumnDef> numbered(DataHeaderType kind) {
    std::vector<DmHeaderColumnDef> columns;
    std::int32_t number = 0;
    for (auto const& column : dmHeaderColumns(kind))
        columns.push_back({++number, std::string(column.name), std::string(column.colType), column.length});
    return columns;
}

// Drops the number but keeps the order, which decides the primary key and the positions in the
// SELECT list.
std::vector<DmColumnsDef> toColumns(std::vector<DmHeaderColumnDef> const& header) {
    std::vector<DmColumnsDef> columns;
    columns.reserve(header.size());
    for (auto const& column : header) columns.push_back({column.name, column.colType, column.length});
    return columns;
}

}  // namespace

// SQLite types each cell by itself, so a number column can hold an integer, a float or text, and
// text is passed on as it is.
TagValue storedNumber(SQLite::Column const& column) {
    if (column.isInteger()) {
        constexpr std::int64_t exactInDouble = std::int64_t{1} << 53;
        auto const number = column.getInt64();
        // A double holds every integer exactly only up to 2^53. 9007199254740993 (2^53 + 1) would
        // turn into 9007199254740992, so larger numbers are kept as text with all their digits.
        if (number < -exactInDouble || number > exactInDouble) return column.getString();
        return static_cast<double>(number);
    }
    if (column.isFloat()) return column.getDouble();
    return column.getString();
}

// Only a number above 0 is true: a -1 that a tool or an older version wrote
// reads as false, as the record helpers read it.
bool storedBool(SQLite::Column const& column) { return column.getInt64() > 0; }

// SQLite row ids have 64 bits. A bare cast of 2147483648 would wrap to -2147483648 and name a
// different record, so it throws instead.
std::int32_t recordRowId(std::int64_t id) {
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range(fmt::format("row id {} is beyond the 32-bit row ids of the record tables", id));
    }
    return static_cast<std::int32_t>(id);
}

void throwIllegalHeaderType(DataHeaderType type) {
    std::string name;
    // A value outside the enum may have no name. Its number is used then, so that the caller still
    // gets the logic_error below and not the lookup's out_of_range.
    try {
        name = DataManagementDefinition::dataHeaderTypeName(type);
    } catch (std::out_of_range const&) {
        name = std::to_string(static_cast<std::int32_t>(type));
    }
    throw std::logic_error(fmt::format("Illegal headerType {}", name));
}

// The header part follows from the creator's own kind; the definition's headerType isn't consulted
// for it.
std::string IDmTableCreator::ColumnDefinition(DataManagementDefinition const& definition) const {
    return DmTableCreatorHelper::ColumnDefinition(definition, HeaderColumns());
}

std::vector<std::string> IDmTableCreator::headerColumnNames() const {
    std::vector<std::string> names;
    for (auto const& column : HeaderColumns()) names.push_back(column.name);
    return names;
}

// Reads the row the statement stands on and doesn't step it. The order is worked out on each call;
// for many rows FetchOrder can be called once and its result given to FetchRow for each.
DmItem IDmTableCreator::Fetch(SQLite::Statement& statement, DataManagementDefinition const& definition) const {
    auto columns = HeaderColumns();
    auto const tags = DmTableCreatorHelper::UserDefinedColumns(definition);
    columns.insert(columns.end(), tags.begin(), tags.end());
    return FetchRow(statement, definition.id, FetchOrder(columns));
}

// The columns Id, Name, Amount give (2, Amount), (0, Id), (1, Name): sorted by name, each with its
// place in the SELECT list. The entries point into allColumns, which must stay alive and unchanged
// while the order is in use.
std::vector<IDmTableCreator::FetchedColumn> IDmTableCreator::FetchOrder(std::vector<DmColumnsDef> const& allColumns) {
    std::vector<FetchedColumn> order;
    order.reserve(allColumns.size());
    for (std::size_t i = 0; i < allColumns.size(); ++i) {
        order.push_back(FetchedColumn{static_cast<int>(i), &allColumns[i]});
    }
    // Stable: of two columns of one name the later one's value stays.
    std::stable_sort(order.begin(), order.end(),
                     [](FetchedColumn const& a, FetchedColumn const& b) { return a.column->name < b.column->name; });
    return order;
}

// Header columns are "integer", "float", "datetime", "string" or "binary",
// tag columns "float", "string" or "bool".
DmItem IDmTableCreator::FetchRow(SQLite::Statement& statement, std::string const& dmId,
                                 std::vector<FetchedColumn> const& order) {
    DmItem item;
    item.dmId = dmId;
    for (auto const& [position, column] : order) {
        auto const value = statement.getColumn(position);
        // NULL leaves no entry in values. Of two columns of one name, a NULL in the later one
        // keeps the earlier one's value.
        if (value.isNull()) continue;
        auto const& type = column->colType;
        TagValue read;
        if (type == "integer" || type == "float") {
            // The id is taken from the raw 64-bit value, before the conversion to double or text,
            // and is also kept among the values. An id out of range throws and gives up the whole
            // row.
            if (column->name == "Id") item.id = recordRowId(value.getInt64());
            read = storedNumber(value);
        } else if (type == "datetime") {
            auto const time = BasicTimePointHelperConv::fromString(value.getString());
            // The stored text becomes the time point's tick count since its clock's epoch, held as
            // a double like other numbers.
            read = static_cast<double>(time.time_since_epoch().count());
        } else if (type == "bool") {
            read = storedBool(value);
        } else {
            read = value.getString();
        }
        // Names arrive in ascending order, so the end is the right hint for each new one.
        item.values.insert_or_assign(item.values.end(), column->name, std::move(read));
    }
    return item;
}

std::vector<DmDefaultColumnsDef> DmDefaultTableCreator::DmDefaultColumns() { return numbered(DataHeaderType::Default); }

std::vector<DmColumnsDef> DmDefaultTableCreator::HeaderColumns() const { return toColumns(DmDefaultColumns()); }

std::vector<DmOrderColumnsDef> DmOrderTableCreator::DmOrderColumns() { return numbered(DataHeaderType::Order); }

std::vector<DmColumnsDef> DmOrderTableCreator::HeaderColumns() const { return toColumns(DmOrderColumns()); }

std::vector<DmRecipeColumnsDef> DmRecipeTableCreator::DmRecipeColumns() { return numbered(DataHeaderType::Recipe); }

std::vector<DmColumnsDef> DmRecipeTableCreator::HeaderColumns() const { return toColumns(DmRecipeColumns()); }

// NoHeader takes its columns from the core table like the other kinds, so callers need no special
// case for it.
std::vector<DmNoHeaderColumnsDef> DmNoHeaderTableCreator::DmNoHeaderColumns() {
    return numbered(DataHeaderType::NoHeader);
}

std::vector<DmColumnsDef> DmNoHeaderTableCreator::HeaderColumns() const { return toColumns(DmNoHeaderColumns()); }

}  // namespace OstrelIot::DataManagement
