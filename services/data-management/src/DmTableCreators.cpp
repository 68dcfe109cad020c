#include "DmTableCreators.hpp"

#include "DmTableCreatorHelper.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace OstrelIot::DataManagement {

namespace {

std::vector<DmColumnsDef> toColumns(std::vector<DmHeaderColumnDef> const& header) {
    std::vector<DmColumnsDef> columns;
    columns.reserve(header.size());
    for (auto const& column : header) columns.push_back({column.name, column.colType, column.length});
    return columns;
}

}  // namespace

void throwIllegalHeaderType(DataHeaderType type) {
    std::string name;
    try {
        name = DataManagementDefinition::dataHeaderTypeName(type);
    } catch (std::out_of_range const&) {
        name = std::to_string(static_cast<std::int32_t>(type));
    }
    throw std::logic_error(fmt::format("Illegal headerType {}", name));
}

std::string IDmTableCreator::ColumnDefinition(DataManagementDefinition const& definition) const {
    return DmTableCreatorHelper::ColumnDefinition(definition, HeaderColumns());
}

std::vector<std::string> IDmTableCreator::headerColumnNames() const {
    std::vector<std::string> names;
    for (auto const& column : HeaderColumns()) names.push_back(column.name);
    return names;
}

DmItem IDmTableCreator::Fetch(SQLite::Statement& statement, DataManagementDefinition const& definition) const {
    auto columns = HeaderColumns();
    auto const tags = DmTableCreatorHelper::UserDefinedColumns(definition);
    columns.insert(columns.end(), tags.begin(), tags.end());
    return FetchRow(statement, definition.id, FetchOrder(columns));
}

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
        if (value.isNull()) continue;
        auto const& type = column->colType;
        TagValue read;
        if (type == "integer") {
            auto const number = value.getInt();
            if (column->name == "Id") item.id = number;
            read = static_cast<double>(number);
        } else if (type == "float") {
            read = value.getDouble();
        } else if (type == "datetime") {
            auto const time = BasicTimePointHelperConv::fromString(value.getString());
            read = static_cast<double>(time.time_since_epoch().count());
        } else if (type == "bool") {
            read = value.getInt64() != 0;
        } else {
            read = value.getString();
        }
        item.values.insert_or_assign(item.values.end(), column->name, std::move(read));
    }
    return item;
}

std::vector<DmDefaultColumnsDef> DmDefaultTableCreator::DmDefaultColumns() {
    return {
        {1, "Id", "integer", 0},         {2, "Name", "string", 0},      {3, "CreatedOn", "datetime", 0},
        {4, "CreatedBy", "string", 0},   {5, "ChangedOn", "datetime", 0}, {6, "ChangedBy", "string", 0},
        {7, "Checksum", "binary", 16},
    };
}

std::vector<DmColumnsDef> DmDefaultTableCreator::HeaderColumns() const { return toColumns(DmDefaultColumns()); }

std::vector<DmOrderColumnsDef> DmOrderTableCreator::DmOrderColumns() {
    return {
        {1, "Id", "integer", 0},
        {2, "Name", "string", 255},
        {3, "OrderId", "string", 255},
        {4, "Product", "string", 255},
        {5, "Customer", "string", 255},
        {6, "OrderMode", "integer", 0},
        {7, "SetAmount", "float", 0},
        {8, "SetupTime", "datetime", 0},
        {9, "SpecifiedStart", "datetime", 0},
        {10, "ExpectedEnd", "datetime", 0},
        {11, "RecipeId", "string", 255},
        {12, "Comment", "string", 255},
        {13, "ActualAmountGood", "float", 0},
        {14, "ActualAmountBad", "float", 0},
        {15, "OrderProgress", "float", 0},
        {16, "OrderState", "integer", 0},
        {17, "OrderStart", "datetime", 0},
        {18, "OrderEnd", "datetime", 0},
        {19, "ActualOutput", "float", 0},
        {20, "NominalOutput", "float", 0},
        {21, "Checksum", "binary", 16},
    };
}

std::vector<DmColumnsDef> DmOrderTableCreator::HeaderColumns() const { return toColumns(DmOrderColumns()); }

std::vector<DmRecipeColumnsDef> DmRecipeTableCreator::DmRecipeColumns() {
    return {
        {1, "Id", "integer", 0},
        {2, "RecipeId", "integer", 0},
        {3, "ParentId", "integer", 0},
        {4, "Name", "string", 255},
        {5, "Version", "string", 0},
        {6, "RecipeStatus", "integer", 0},
        {7, "CreatedOn", "datetime", 0},
        {8, "CreatedBy", "string", 255},
        {9, "ReleasedOn", "datetime", 0},
        {10, "ReleasedBy", "string", 255},
        {11, "UsedOn", "datetime", 0},
        {12, "UsedBy", "string", 255},
        {13, "LockedOn", "datetime", 0},
        {14, "LockedBy", "string", 255},
        {15, "DeletedOn", "datetime", 0},
        {16, "DeletedBy", "string", 255},
        {17, "Checksum", "binary", 16},
    };
}

std::vector<DmColumnsDef> DmRecipeTableCreator::HeaderColumns() const { return toColumns(DmRecipeColumns()); }

std::vector<DmNoHeaderColumnsDef> DmNoHeaderTableCreator::DmNoHeaderColumns() { return {{1, "Id", "integer", 0}}; }

std::vector<DmColumnsDef> DmNoHeaderTableCreator::HeaderColumns() const { return toColumns(DmNoHeaderColumns()); }

}  // namespace OstrelIot::DataManagement
