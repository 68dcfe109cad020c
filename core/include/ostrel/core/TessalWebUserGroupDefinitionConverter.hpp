#pragma once

#include "ostrel/core/UserGroup.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot {

// Reads one group of the project's "UserManagementConfig.json".
class TessalWebUserGroupDefinitionConverter {
public:
    static UserGroup fromJson(nlohmann::json const& element);
};

}  // namespace OstrelIot
