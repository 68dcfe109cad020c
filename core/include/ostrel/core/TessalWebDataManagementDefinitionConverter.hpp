#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot {

// Reads one record table of the project's "DataManagementConfig.json".
class TessalWebDataManagementDefinitionConverter {
public:
    // A "headerType" outside DataManagementDefinition::dataHeaderTypes is
    // std::out_of_range.
    static DataManagementDefinition fromJson(nlohmann::json const& element);
};

}  // namespace OstrelIot
