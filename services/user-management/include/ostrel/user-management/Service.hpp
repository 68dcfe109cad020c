#pragma once

#include "ostrel/broker/ISessionClosedHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/IUserManagementService.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <memory>

namespace OstrelIot::UserManagement {

class UserManagementStore;

// The user management service "user-management": users, groups, policies,
// the logins of the operator sessions and per-user data. It only moves calls
// onto its own thread, where the store lives. While it is not running, the
// operations that answer a result code answer "not available" (99), never
// "done", and a login answers that code with no user.
class Service : public ServiceBase,
                public TagDefinitionListHandler,
                public ISessionClosedHandler,
                public IUserManagementService {
public:
    static std::shared_ptr<IService> create();
    ~Service() override;

    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string serviceName() const override { return "user-management"; }
    std::string moduleName() const override { return "User Management"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override;

    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override;
    void onSessionClosed(std::uint32_t sessionId) override;

    void setUserDefinitions(std::vector<UserDefinition> const& users) override;
    std::vector<UserDefinition> getUserDefinitions() override;
    std::vector<UserGroup> getUserGroups() override;
    void setUserGroups(std::vector<UserGroup> const& groups) override;
    void setUserAccountPolicies(std::vector<UserAccountPolicy> const& policies) override;
    void setUserPasswordPolicies(std::vector<UserPasswordPolicy> const& policies) override;
    UserSession login(UserLoginMessage const& message) override;
    void logout(std::uint32_t sessionId, UserChangeAnswer done = {}) override;
    void addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId, UserChangeAnswer done) override;
    void deleteUserDefinitionById(std::string const& userId, std::uint32_t sessionId, UserChangeAnswer done) override;
    void changeUserPassword(std::string const& userName, std::string const& oldPassword, std::string const& newPassword,
                            std::uint32_t sessionId, UserChangeAnswer done) override;
    std::vector<UserGroup> getUserGroupsByUserId(std::string const& userId) override;
    void setUserData(std::uint32_t sessionId, std::string const& key, std::string const& value, bool respectUser,
                     bool respectDevice, UserChangeAnswer done) override;
    std::string getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                            bool respectDevice) override;
    UserSession getCurrentUserSession(std::uint32_t sessionId) override;

private:
    template <class T, class Fn>
    T query(Fn&& fn, T const& unavailable);
    // Hands a change to the store on its thread; answers "not available"
    // at once while the service does not run, and from its stop when that
    // leaves the change unrun.
    template <class Fn>
    void change(Fn&& fn, UserChangeAnswer done);

    // The newest definitions not yet taken by the loop: a change that comes
    // meanwhile replaces them (declared before the runtime, whose loop it
    // outlives).
    NewestWaiting<TagDefinitionList> definitionsWaiting;
    ServiceRuntime<UserManagementStore> runtime;
};

// The composition root of the user management.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::UserManagement
