#pragma once

#include "ostrel/core/TagValue.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace OstrelIot {

// Values of system variables; the deriving stores of the alert notifier
// define how the tables are used.
class SystemVariableStore {
public:
    SystemVariableStore() = default;
    SystemVariableStore(SystemVariableStore const&) = default;
    SystemVariableStore(SystemVariableStore&&) noexcept = default;
    SystemVariableStore& operator=(SystemVariableStore const&) = default;
    SystemVariableStore& operator=(SystemVariableStore&&) noexcept = default;
    virtual ~SystemVariableStore() = default;

    // Names of the watched variables.
    std::unordered_set<std::string> systemVariableNames;
    // Variable name to tag id.
    std::unordered_map<std::string, std::string> systemVariableTagIds;
    // Variable name to the value last written.
    std::unordered_map<std::string, TagValue> systemVariableValues;
};

}  // namespace OstrelIot
