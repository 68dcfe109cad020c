#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace OstrelIot {

// One header column of the record tables of a header kind, before their tag
// columns. The names are stored files' column names; the types say how a
// value is written and read back ("integer", "float", "datetime", "string",
// "binary"); the length is the declared size, which SQLite does not use.
struct DmHeaderColumn {
    std::string_view name;
    std::string_view colType;
    std::int32_t length = 0;
};

// The one table of the header columns, in table order; an unknown kind reads
// as "Default".
std::span<DmHeaderColumn const> dmHeaderColumns(DataHeaderType kind);

// Their names in the same order: what an edit in a record grid may name
// besides the tag columns.
std::vector<std::string_view> const& dmHeaderColumnNames(DataHeaderType kind);

}  // namespace OstrelIot
