#pragma once

#include "ostrel/core/UserDefinition.hpp"
#include "ostrel/core/UserGroup.hpp"
#include "ostrel/core/UserSession.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The operator front end's forms of a login result, a user and a group. They
// differ from the engineering tool's forms of the same records.
class UserSessionWebRuntimeConverter {
public:
    static nlohmann::json toJson(UserSession const& session);
};

class TessalWebUserDefinitionWebRuntimeConverter {
public:
    // Never the password, the ident code, the failed logins, the last
    // password change or the password history.
    static nlohmann::json toJson(UserDefinition const& user, std::vector<UserGroup> const& groups);
    // A user as the front end sends it; raises for a missing required key or
    // a value of another type. A null "id" is a new user, a null "password"
    // leaves the password as it is.
    static UserDefinition fromJson(nlohmann::json const& json);
    // Group ids from an array or object of {"id": ...}; null gives none.
    static std::vector<std::string> createOrModifyUserGroupsFromJson(nlohmann::json const& json);
};

class TessalWebUserGroupDefinitionWebRuntimeConverter {
public:
    static nlohmann::json toJson(UserGroup const& group);
};

}  // namespace OstrelIot::TessalWebserver
