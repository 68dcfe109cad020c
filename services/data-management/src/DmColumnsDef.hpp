#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ostrel/core/TagValue.hpp"

namespace OstrelIot {

// One column of a record table.
struct DmColumnsDef {
    std::string name;
    // "bool", "integer", "float", "string", "datetime" or "binary".
    std::string colType;
    // Declared size of a header column; SQLite does not use it.
    std::int32_t length = 0;

    bool operator==(DmColumnsDef const&) const = default;
};

namespace DataManagement {
// A record: column name to value, in byte order of the names (the order the
// row checksum follows).
using Record = std::map<std::string, TagValue>;
}  // namespace DataManagement

}  // namespace OstrelIot
