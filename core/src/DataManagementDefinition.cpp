/*
 * Holds the tables that map names to header and storage types, looks a header name up in reverse,
 * and compares the tags of two definitions.
 */
#include "ostrel/core/DataManagementDefinition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace OstrelIot {

std::map<std::string, DataHeaderType> const DataManagementDefinition::dataHeaderTypes{
    {"Default", DataHeaderType::Default},
    {"Order", DataHeaderType::Order},
    {"Recipe", DataHeaderType::Recipe},
    {"NoHeader", DataHeaderType::NoHeader},
};

std::map<std::string, DataStorageType> const DataManagementDefinition::dataStorageTypes{
    {"DataServer", DataStorageType::DataServer},
    {"DataServerSingleTable", DataStorageType::DataServerSingleTable},
    {"ODBC", DataStorageType::ODBC},
    {"ODBCSingleTable", DataStorageType::ODBCSingleTable},
    {"External", DataStorageType::External},
    {"ExternalSingleTable", DataStorageType::ExternalSingleTable},
};

// Once the sizes match, each tag of a is searched for in b with LoggedTag's equality, so a mere
// change of order does not count as a change. The search is quadratic in the number of tags.
bool DataManagementDefinition::TagsChanged(DataManagementDefinition const& a, DataManagementDefinition const& b) {
    if (a.tags.size() != b.tags.size()) {
        return true;
    }
    return std::any_of(a.tags.begin(), a.tags.end(), [&b](LoggedTag const& column) {
        return std::find(b.tags.begin(), b.tags.end(), column) == b.tags.end();
    });
}

// Searches the name table by value, so a new enumerator needs an entry there; without one this
// throws out_of_range.
std::string DataManagementDefinition::dataHeaderTypeName(DataHeaderType type) {
    for (auto const& [name, value] : dataHeaderTypes) {
        if (value == type) {
            return name;
        }
    }
    throw std::out_of_range(fmt::format("Unknown data header type {}", static_cast<std::int32_t>(type)));
}

}  // namespace OstrelIot
