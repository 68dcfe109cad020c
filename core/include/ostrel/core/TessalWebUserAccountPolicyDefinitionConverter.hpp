#pragma once

#include "ostrel/core/UserPolicy.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace OstrelIot {

// Reads one account policy of the project's "UserManagementConfig.json".
class TessalWebUserAccountPolicyDefinitionConverter {
public:
    static std::map<std::string, UserAccountPolicyType> const accountPolicyType;

    // An "ID" outside the table is std::out_of_range.
    static UserAccountPolicy fromJson(nlohmann::json const& element);
};

}  // namespace OstrelIot
