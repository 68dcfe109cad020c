#pragma once

#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace OstrelIot {

// One script task of the project or one queued script call.
struct TaskEntry {
    // Milliseconds (project key "intervall").
    std::uint16_t intervall = 500;
    std::string name;
    std::string scriptname;
    // 0 cyclic, 17 startup, 18 shutdown; the script engine gives the meaning.
    std::uint32_t condition = 0;
    // Both empty for a plain script run.
    std::string moduleName;
    std::string functionName;
    std::vector<TagValue> parameters;

    bool operator==(TaskEntry const&) const = default;
};

// The script engine's task configuration.
struct TaskDefinition {
    // Milliseconds.
    std::uint16_t scriptCycleTimer = 500;
    std::vector<TaskEntry> tasks;

    bool operator==(TaskDefinition const&) const = default;
};

}  // namespace OstrelIot
