/*
 * Stands in for user management: accounts, groups, policies, logins and per-user data. Its targets
 * come from Broker::start as weak references, so a call may find no service, and the answer must
 * then show that nothing was done.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IUserManagementService.hpp"

namespace OstrelIot::SystemService {

// Logins and user changes that reach no user management are answered with
// the "not available" code, never with success: a front end must not take
// an unsaved user or an unchecked login for done.
class BrokerUserManagementService : public BrokerServiceBase<IUserManagementService, IUserManagementService> {
public:
    void setUserDefinitions(std::vector<UserDefinition> const& users) override;
    std::vector<UserDefinition> getUserDefinitions() override;
    std::vector<UserGroup> getUserGroups() override;
    void setUserGroups(std::vector<UserGroup> const& groups) override;
    void setUserAccountPolicies(std::vector<UserAccountPolicy> const& policies) override;
    void setUserPasswordPolicies(std::vector<UserPasswordPolicy> const& policies) override;
    UserSession login(UserLoginMessage const& message) override;
    // The default for done holds only for calls through this class; the interface's own default
    // applies to its callers.
    void logout(std::uint32_t sessionId, UserChangeAnswer done = {}) override;
    // Without a default for done, the caller has to supply one and so cannot overlook a refusal by
    // accident.
    void addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId, UserChangeAnswer done) override;
    void deleteUserDefinitionById(std::string const& userId, std::uint32_t sessionId, UserChangeAnswer done) override;
    void changeUserPassword(std::string const& userName, std::string const& oldPassword, std::string const& newPassword,
                            std::uint32_t sessionId, UserChangeAnswer done) override;
    std::vector<UserGroup> getUserGroupsByUserId(std::string const& userId) override;
    void setUserData(std::uint32_t sessionId, std::string const& key, std::string const& value, bool respectUser,
                     bool respectDevice, UserChangeAnswer done) override;
    // A plain string has no separate form for a missing value, so an empty result does not tell a
    // missing key from an empty value.
    std::string getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                            bool respectDevice) override;
    UserSession getCurrentUserSession(std::uint32_t sessionId) override;
};

}  // namespace OstrelIot::SystemService
