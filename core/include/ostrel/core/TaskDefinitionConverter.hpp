#pragma once

#include "ostrel/core/TaskDefinition.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot {

// The script engine keeps no task data of its own at run time: whatever it is
// given, it starts from a new definition.
class TaskDefinitionConverter {
public:
    static TaskDefinition fromJson(nlohmann::json const& json);
};

}  // namespace OstrelIot
