#pragma once

#include "ostrel/core/AlertDefinition.hpp"

#include <vector>

namespace OstrelIot {

// Event: new alert definitions were set.
class IAlertDefinitionUpdatedHandler {
public:
    virtual ~IAlertDefinitionUpdatedHandler() = default;
    virtual void alertDefinitionsUpdated(std::vector<AlertDefinition> const& definitions) = 0;
};

}  // namespace OstrelIot
