#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot {

// Reads one view of the project's "DataViewConfig.json".
class TessalWebDataViewDefinitionConverter {
public:
    static DataViewDefinition fromJson(nlohmann::json const& element);
};

}  // namespace OstrelIot
