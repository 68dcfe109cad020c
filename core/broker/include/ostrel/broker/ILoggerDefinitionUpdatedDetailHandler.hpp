#pragma once

#include "ostrel/core/LoggerDefinition.hpp"

namespace OstrelIot {

// Event: one logger definition created, updated or removed.
class ILoggerDefinitionUpdatedDetailHandler {
public:
    virtual ~ILoggerDefinitionUpdatedDetailHandler() = default;
    virtual void loggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType type, LoggerDefinition const& definition) = 0;
};

}  // namespace OstrelIot
