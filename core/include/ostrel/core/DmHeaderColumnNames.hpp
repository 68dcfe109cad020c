/*
 * Maps a record table's header kind to the fixed list of its header column names. The four lists
 * are function-local statics, built together on the first call whatever kind it asks for, and
 * later calls only pick one by reference, so callers must not keep a changed copy in mind: the
 * lists are const and shared.
 */
#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"

#include <string_view>
#include <vector>

namespace OstrelIot {

// The header columns every record table of a header kind has, before its tag
// columns: what an edit in a record grid may name besides the tag columns.
inline std::vector<std::string_view> const& dmHeaderColumnNames(DataHeaderType kind) {
    static std::vector<std::string_view> const defaultColumns{"Id",        "Name",      "CreatedOn", "CreatedBy",
                                                              "ChangedOn", "ChangedBy", "Checksum"};
    static std::vector<std::string_view> const orderColumns{
        "Id",         "Name",        "OrderId",          "Product",         "Customer",      "OrderMode",
        "SetAmount",  "SetupTime",   "SpecifiedStart",   "ExpectedEnd",     "RecipeId",      "Comment",
        "ActualAmountGood", "ActualAmountBad", "OrderProgress", "OrderState", "OrderStart", "OrderEnd",
        "ActualOutput", "NominalOutput", "Checksum"};
    static std::vector<std::string_view> const recipeColumns{
        "Id",       "RecipeId", "ParentId",  "Name",     "Version",  "RecipeStatus", "CreatedOn", "CreatedBy",
        "ReleasedOn", "ReleasedBy", "UsedOn", "UsedBy", "LockedOn", "LockedBy", "DeletedOn", "DeletedBy",
        "Checksum"};
    // Without a header just the row id remains, so "Checksum", which ends the other three lists,
    // is not a name here.
    static std::vector<std::string_view> const noHeaderColumns{"Id"};
    switch (kind) {
        case DataHeaderType::Order:
            return orderColumns;
        case DataHeaderType::Recipe:
            return recipeColumns;
        case DataHeaderType::NoHeader:
            return noHeaderColumns;
        case DataHeaderType::Default:
        // A value outside the enumerators falls through to the default list, so the function
        // returns a valid reference for whatever number was cast to the kind.
        default:
            return defaultColumns;
    }
}

}  // namespace OstrelIot
