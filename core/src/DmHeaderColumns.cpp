/*
 * Defines the fixed header columns for each data header type and returns them either as full
 * descriptions or as names only. Both functions choose by the same switch, and namesOf keeps the
 * order, so a position in the name list matches the same position in the column table. The tables
 * are constants that live as long as the program, so the returned spans and views stay valid.
 */
#include "ostrel/core/DmHeaderColumns.hpp"

#include <array>

namespace OstrelIot {

namespace {

// Id comes first and Checksum last, as in the order and recipe tables. The array length is
// deduced, so a new row needs no count to be updated.
constexpr std::array DEFAULT_COLUMNS{
    DmHeaderColumn{"Id", "integer", 0},         DmHeaderColumn{"Name", "string", 0},
    DmHeaderColumn{"CreatedOn", "datetime", 0}, DmHeaderColumn{"CreatedBy", "string", 0},
    DmHeaderColumn{"ChangedOn", "datetime", 0}, DmHeaderColumn{"ChangedBy", "string", 0},
    DmHeaderColumn{"Checksum", "binary", 16},
};

// RecipeId is a string here but an integer in RECIPE_COLUMNS, so code that handles both kinds
// cannot share one type for that name.
constexpr std::array ORDER_COLUMNS{
    DmHeaderColumn{"Id", "integer", 0},
    DmHeaderColumn{"Name", "string", 255},
    DmHeaderColumn{"OrderId", "string", 255},
    DmHeaderColumn{"Product", "string", 255},
    DmHeaderColumn{"Customer", "string", 255},
    DmHeaderColumn{"OrderMode", "integer", 0},
    DmHeaderColumn{"SetAmount", "float", 0},
    DmHeaderColumn{"SetupTime", "datetime", 0},
    DmHeaderColumn{"SpecifiedStart", "datetime", 0},
    DmHeaderColumn{"ExpectedEnd", "datetime", 0},
    DmHeaderColumn{"RecipeId", "string", 255},
    DmHeaderColumn{"Comment", "string", 255},
    DmHeaderColumn{"ActualAmountGood", "float", 0},
    DmHeaderColumn{"ActualAmountBad", "float", 0},
    DmHeaderColumn{"OrderProgress", "float", 0},
    DmHeaderColumn{"OrderState", "integer", 0},
    DmHeaderColumn{"OrderStart", "datetime", 0},
    DmHeaderColumn{"OrderEnd", "datetime", 0},
    DmHeaderColumn{"ActualOutput", "float", 0},
    DmHeaderColumn{"NominalOutput", "float", 0},
    DmHeaderColumn{"Checksum", "binary", 16},
};

// Version has 0 as its last value, unlike the other string columns of this table, which have 255.
constexpr std::array RECIPE_COLUMNS{
    DmHeaderColumn{"Id", "integer", 0},          DmHeaderColumn{"RecipeId", "integer", 0},
    DmHeaderColumn{"ParentId", "integer", 0},    DmHeaderColumn{"Name", "string", 255},
    DmHeaderColumn{"Version", "string", 0},      DmHeaderColumn{"RecipeStatus", "integer", 0},
    DmHeaderColumn{"CreatedOn", "datetime", 0},  DmHeaderColumn{"CreatedBy", "string", 255},
    DmHeaderColumn{"ReleasedOn", "datetime", 0}, DmHeaderColumn{"ReleasedBy", "string", 255},
    DmHeaderColumn{"UsedOn", "datetime", 0},     DmHeaderColumn{"UsedBy", "string", 255},
    DmHeaderColumn{"LockedOn", "datetime", 0},   DmHeaderColumn{"LockedBy", "string", 255},
    DmHeaderColumn{"DeletedOn", "datetime", 0},  DmHeaderColumn{"DeletedBy", "string", 255},
    DmHeaderColumn{"Checksum", "binary", 16},
};

// Without a header only the Id column remains, and there is no Checksum to rely on.
constexpr std::array NO_HEADER_COLUMNS{DmHeaderColumn{"Id", "integer", 0}};

// The views point at the names held by the constant tables, so no text is copied.
std::vector<std::string_view> namesOf(std::span<DmHeaderColumn const> columns) {
    std::vector<std::string_view> names;
    names.reserve(columns.size());
    for (auto const& column : columns) names.push_back(column.name);
    return names;
}

}  // namespace

// A value outside the enumeration gets the default columns instead of an error. A new type needs a
// case here and in dmHeaderColumnNames, or the two will disagree.
std::span<DmHeaderColumn const> dmHeaderColumns(DataHeaderType kind) {
    switch (kind) {
        case DataHeaderType::Order: return ORDER_COLUMNS;
        case DataHeaderType::Recipe: return RECIPE_COLUMNS;
        case DataHeaderType::NoHeader: return NO_HEADER_COLUMNS;
        case DataHeaderType::Default:
        default: return DEFAULT_COLUMNS;
    }
}

std::vector<std::string_view> const& dmHeaderColumnNames(DataHeaderType kind) {
    // The first call builds all four lists, whichever kind is asked for. Initialization of local
    // statics is thread-safe, and later calls return references to the same lists. Position 2 of
    // the default list, for example, is CreatedOn, as in DEFAULT_COLUMNS.
    static std::vector<std::string_view> const defaultNames = namesOf(DEFAULT_COLUMNS);
    static std::vector<std::string_view> const orderNames = namesOf(ORDER_COLUMNS);
    static std::vector<std::string_view> const recipeNames = namesOf(RECIPE_COLUMNS);
    static std::vector<std::string_view> const noHeaderNames = namesOf(NO_HEADER_COLUMNS);
    switch (kind) {
        case DataHeaderType::Order: return orderNames;
        case DataHeaderType::Recipe: return recipeNames;
        case DataHeaderType::NoHeader: return noHeaderNames;
        case DataHeaderType::Default:
        default: return defaultNames;
    }
}

}  // namespace OstrelIot
