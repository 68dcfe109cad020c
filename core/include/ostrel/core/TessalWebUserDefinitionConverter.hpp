#pragma once

#include "ostrel/core/UserDefinition.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace OstrelIot {

// One user in the engineering tool's format: read from the project's
// "UserManagementConfig.json", and written and read back by user management
// for the users it changes at run time.
class TessalWebUserDefinitionConverter {
public:
    static UserDefinition fromJson(nlohmann::json const& element);
    // All 20 keys; absent dates as the empty text, present ones as "%FT%T"
    // with milliseconds, so that reading it back gives the same record.
    static nlohmann::json toJson(UserDefinition const& user);
    static std::vector<std::string> convertAssignedGroupFromJson(nlohmann::json const& groups);
    static nlohmann::json convertAssignedGroupToJson(std::vector<std::string> const& groups);
};

}  // namespace OstrelIot
