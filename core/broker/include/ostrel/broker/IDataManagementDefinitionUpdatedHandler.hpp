/*
 * Lets a sender hand over table definitions without knowing the receiver's concrete type.
 */
#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/DmItem.hpp"

#include <vector>

namespace OstrelIot {

// Event: new record-table definitions were set.
class IDataManagementDefinitionUpdatedHandler {
public:
    virtual ~IDataManagementDefinitionUpdatedHandler() = default;
    // The list is only borrowed, so a receiver copies what must outlive the call.
    virtual void dataManagementDefinitionsUpdated(std::vector<DataManagementDefinition> const& definitions) = 0;
};

}  // namespace OstrelIot
