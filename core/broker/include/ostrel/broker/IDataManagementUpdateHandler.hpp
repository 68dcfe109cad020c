#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/DmItem.hpp"

namespace OstrelIot {

// Event: one record was written, updated or deleted.
class IDataManagementUpdateHandler {
public:
    virtual ~IDataManagementUpdateHandler() = default;
    virtual void onDataManagementUpdated(DmItem const& item) = 0;
};

}  // namespace OstrelIot
