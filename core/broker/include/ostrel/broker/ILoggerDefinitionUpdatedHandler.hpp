#pragma once

#include "ostrel/core/LoggerDefinition.hpp"

#include <vector>

namespace OstrelIot {

// Event: the data logger's definitions after any change.
class ILoggerDefinitionUpdatedHandler {
public:
    virtual ~ILoggerDefinitionUpdatedHandler() = default;
    virtual void loggerDefinitionsUpdated(std::vector<LoggerDefinition> const& definitions) = 0;
};

}  // namespace OstrelIot
