#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace OstrelIot {

struct UserRight {
    std::string RightID;
    std::string Status;

    bool operator==(UserRight const&) const = default;
};

struct UserArea {
    std::string AreaID;
    std::string Status;

    bool operator==(UserArea const&) const = default;
};

// A user group with its rights and areas; the field names are the keys of the
// project's user file.
struct UserGroup {
    std::string ID;
    std::string Name;
    std::vector<UserRight> AssignedRights;
    std::vector<UserArea> AssignedAreas;
    std::string Description;
    // Designer tag id of the group's tag; -1 for none.
    std::int32_t TagID = -1;

    bool operator==(UserGroup const&) const = default;
};

}  // namespace OstrelIot
