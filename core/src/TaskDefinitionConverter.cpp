/*
 * Gives a default TaskDefinition whatever the JSON holds.
 */
#include "ostrel/core/TaskDefinitionConverter.hpp"

namespace OstrelIot {

TaskDefinition TaskDefinitionConverter::fromJson(nlohmann::json const&) { return TaskDefinition{}; }

}  // namespace OstrelIot
