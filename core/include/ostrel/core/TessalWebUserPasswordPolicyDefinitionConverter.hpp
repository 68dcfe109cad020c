#pragma once

#include "ostrel/core/UserPolicy.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace OstrelIot {

// Reads one password policy of the project's "UserManagementConfig.json".
class TessalWebUserPasswordPolicyDefinitionConverter {
public:
    static std::map<std::string, UserPasswordPolicyType> const passwordPolicyType;

    // An "ID" outside the table is std::out_of_range.
    static UserPasswordPolicy fromJson(nlohmann::json const& element);
};

}  // namespace OstrelIot
