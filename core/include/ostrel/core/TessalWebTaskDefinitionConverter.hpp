#pragma once

#include "ostrel/core/TaskDefinition.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot {

// Reads the script engine's project file ("scripter/configuration.json") into
// its one task definition. Every fault is reported as the runtime error
// "Scripter task configuration is invalid. <reason>"; a task with a condition
// other than 0 (cyclic), 17 (startup) or 18 (shutdown) is only warned about
// and left out.
class TessalWebTaskDefinitionConverter {
public:
    static TaskDefinition fromJson(nlohmann::json const& file);
};

}  // namespace OstrelIot
