#pragma once

#include "ostrel/core/LoggerDefinition.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot {

// The system's own JSON form of one logger definition
// ("DataLoggerConfigRuntime.json", the tag editor's logger requests).
class LoggerDefinitionConverter {
public:
    static nlohmann::json toJson(LoggerDefinition const& definition);
    static LoggerDefinition fromJson(nlohmann::json const& json);
};

}  // namespace OstrelIot
