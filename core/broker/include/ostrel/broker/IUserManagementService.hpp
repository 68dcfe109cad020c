#pragma once

#include "ostrel/broker/UserServerError.hpp"
#include "ostrel/core/UserDefinition.hpp"
#include "ostrel/core/UserGroup.hpp"
#include "ostrel/core/UserPolicy.hpp"
#include "ostrel/core/UserSession.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace OstrelIot {

// Users, groups, policies, logins and per-user data of the user management.
class IUserManagementService {
public:
    virtual ~IUserManagementService() = default;
    virtual void setUserDefinitions(std::vector<UserDefinition> const& users) = 0;
    virtual std::vector<UserDefinition> getUserDefinitions() = 0;
    virtual std::vector<UserGroup> getUserGroups() = 0;
    virtual void setUserGroups(std::vector<UserGroup> const& groups) = 0;
    virtual void setUserAccountPolicies(std::vector<UserAccountPolicy> const& policies) = 0;
    virtual void setUserPasswordPolicies(std::vector<UserPasswordPolicy> const& policies) = 0;
    virtual UserSession login(UserLoginMessage const& message) = 0;
    // The answer of a user change, given once the change is on disk (or
    // refused, or failed with nothing changed). It may run on any thread, and
    // is called at most once: a change dropped unstarted (the service
    // stopping) never calls it.
    using UserChangeAnswer = std::function<void(UserServerError)>;
    // Logs out whoever is logged in on the session. done, when given, hears
    // Ok once the session's user is gone and the writes of the session's
    // current-user tags are taken by the tag service (or nobody was logged
    // in there); NotAvailable when no user management runs, or when the tag
    // service refused those writes (the user is logged out all the same).
    virtual void logout(std::uint32_t sessionId, UserChangeAnswer done = {}) = 0;
    // Creates or changes a user on behalf of the user logged in on the
    // operator session; NotPermitted when that user may not.
    virtual void addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId, UserChangeAnswer done) = 0;
    virtual void deleteUserDefinitionById(std::string const& userId, std::uint32_t sessionId,
                                          UserChangeAnswer done) = 0;
    // Asked on the operator session `sessionId`: the user's logins on every
    // other session end with the change.
    virtual void changeUserPassword(std::string const& userName, std::string const& oldPassword,
                                    std::string const& newPassword, std::uint32_t sessionId,
                                    UserChangeAnswer done) = 0;
    virtual std::vector<UserGroup> getUserGroupsByUserId(std::string const& userId) = 0;
    // Stores a value of the per-user data. Answered Ok once the file that
    // holds it is synced; InvalidData when it would pass a bound of the data
    // (nothing changed); NotAvailable when the service does not run or the
    // file could not be written (the value is then not reported as stored,
    // though the service may still hold it and write it with a later save).
    virtual void setUserData(std::uint32_t sessionId, std::string const& key, std::string const& value,
                             bool respectUser, bool respectDevice, UserChangeAnswer done) = 0;
    virtual std::string getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                                    bool respectDevice) = 0;
    virtual UserSession getCurrentUserSession(std::uint32_t sessionId) = 0;
};

}  // namespace OstrelIot
