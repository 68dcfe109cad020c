#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/DmItem.hpp"

#include <vector>

namespace OstrelIot {

// Events: the tables with the records the grids can hold of them (the
// newest within RECORD_GRID_BYTES, oldest first), and the views.
class IDataManagementInitializedHandler {
public:
    virtual ~IDataManagementInitializedHandler() = default;
    virtual void dataManagementInitialized(std::vector<DmItem> const& items,
                                           std::vector<DataManagementDefinition> const& definitions) = 0;
    virtual void dataViewsInitialized(std::vector<DataViewDefinition> const& views) = 0;
};

}  // namespace OstrelIot
