/*
 * Answers user management requests as if the user store were empty, unless a test has set another
 * answer. Setters and notifications are only recorded, so users passed to setUserDefinitions do
 * not show up in getUserDefinitions and do not let login succeed. Changes to a user or its data
 * report their result through a callback that runs before the method returns, with NotAvailable as
 * the default code; logout differs and defaults to Ok.
 */
#pragma once

#include "ostrel/broker/ISessionClosedHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/IUserManagementService.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the user management: knows no user, so no login and no
// user change succeeds (result code "not available").
class UserManagementStandin : public StandinService,
                              public IUserManagementService,
                              public ITagDefinitionUpdatedHandler,
                              public ISessionClosedHandler {
public:
    static std::shared_ptr<IService> create() {
        return std::shared_ptr<UserManagementStandin>(new UserManagementStandin);
    }

    void setUserDefinitions(std::vector<UserDefinition> const& users) override {
        calls.call("setUserDefinitions", users);
    }
    std::vector<UserDefinition> getUserDefinitions() override {
        return calls.answer("getUserDefinitions", std::vector<UserDefinition>{});
    }
    std::vector<UserGroup> getUserGroups() override { return calls.answer("getUserGroups", std::vector<UserGroup>{}); }
    void setUserGroups(std::vector<UserGroup> const& groups) override { calls.call("setUserGroups", groups); }
    void setUserAccountPolicies(std::vector<UserAccountPolicy> const& policies) override {
        calls.call("setUserAccountPolicies", policies);
    }
    void setUserPasswordPolicies(std::vector<UserPasswordPolicy> const& policies) override {
        calls.call("setUserPasswordPolicies", policies);
    }
    UserSession login(UserLoginMessage const& message) override {
        // The refusal is carried in errorCode, an integer field, hence the cast from the enum. The
        // other fields keep their initial values, so a caller has to look at errorCode to tell a
        // refusal from a session.
        UserSession refused{};
        refused.errorCode = static_cast<std::int32_t>(UserServerError::NotAvailable);
        // An answer set for login replaces the whole session, errorCode included, so a test that
        // wants a successful login has to supply a complete UserSession.
        return calls.answer("login", refused, message);
    }
    // Done unless the test's answer says otherwise.
    void logout(std::uint32_t sessionId, UserChangeAnswer done = {}) override {
        auto const code = calls.answer("logout", UserServerError::Ok, sessionId);
        // A caller may log out without passing a callback, so an empty one is skipped.
        if (done) done(code);
    }
    void addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId, UserChangeAnswer done) override {
        // Unlike in logout, done has no default and is called unconditionally, so callers must
        // pass a real callback. The definition is moved into the call and must not be read
        // afterwards.
        done(calls.answer("addOrUpdateUserDefinition", UserServerError::NotAvailable, std::move(user), sessionId));
    }
    void deleteUserDefinitionById(std::string const& userId, std::uint32_t sessionId, UserChangeAnswer done) override {
        done(calls.answer("deleteUserDefinitionById", UserServerError::NotAvailable, userId, sessionId));
    }
    // The unnamed number is not recorded, unlike the session ids in the neighbouring methods: a
    // test reads back three strings, in the order user name, old password, new password.
    void changeUserPassword(std::string const& userName, std::string const& oldPassword, std::string const& newPassword,
                            std::uint32_t, UserChangeAnswer done) override {
        done(calls.answer("changeUserPassword", UserServerError::NotAvailable, userName, oldPassword, newPassword));
    }
    std::vector<UserGroup> getUserGroupsByUserId(std::string const& userId) override {
        return calls.answer("getUserGroupsByUserId", std::vector<UserGroup>{}, userId);
    }
    void setUserData(std::uint32_t sessionId, std::string const& key, std::string const& value, bool respectUser,
                     bool respectDevice, UserChangeAnswer done) override {
        done(calls.answer("setUserData", UserServerError::NotAvailable, sessionId, key, value, respectUser,
                          respectDevice));
    }
    std::string getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                            bool respectDevice) override {
        // A value given to setUserData does not come back here, because nothing is stored; a test
        // has to set it as the answer to getUserData.
        return calls.answer("getUserData", std::string{}, sessionId, key, respectUser, respectDevice);
    }
    UserSession getCurrentUserSession(std::uint32_t sessionId) override {
        // The default session is left as UserSession{} makes it, whereas login puts NotAvailable
        // into errorCode.
        return calls.answer("getCurrentUserSession", UserSession{}, sessionId);
    }
    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override {
        calls.call("tagDefinitionsUpdated", definitions);
    }
    void onSessionClosed(std::uint32_t sessionId) override { calls.call("onSessionClosed", sessionId); }

private:
    UserManagementStandin() : StandinService("user-management", "user-management", "User Management") {}
};

}  // namespace OstrelIot::Standins
