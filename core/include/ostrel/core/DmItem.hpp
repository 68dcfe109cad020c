#pragma once

#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace OstrelIot {

// One record of a record table.
struct DmItem {
    // The id of its record table definition.
    std::string dmId;
    // The record's row id.
    std::int32_t id = 0;
    // 0 created, 1 changed, 2 deleted.
    std::int32_t changeType = 0;
    // Column name to value, in byte order of the names.
    std::map<std::string, TagValue> values;

    bool operator==(DmItem const&) const = default;
};

}  // namespace OstrelIot
