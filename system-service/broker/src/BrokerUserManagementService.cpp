/*
 * Passes user management calls on to the loaded targets. Lists are set in every live target and
 * joined from all of them in load order, while a login, a change of one user and a read of one
 * session's data go to the first target only, so that they get one answer. When a login, logout or
 * change reaches no target, the caller hears NotAvailable, either in the session's error code or
 * through done before the call returns.
 */
#include "ostrel/host/broker/BrokerUserManagementService.hpp"

namespace OstrelIot::SystemService {

using Target = IUserManagementService;

namespace {

// Only the error code is set. The name and the session id stay empty, so a caller has to look at
// the code to learn why there is no user.
UserSession notAvailableSession() {
    UserSession session{};
    session.errorCode = static_cast<std::int32_t>(UserServerError::NotAvailable);
    return session;
}

}  // namespace

void BrokerUserManagementService::setUserDefinitions(std::vector<UserDefinition> const& users) {
    callAll([&](Target& target) { target.setUserDefinitions(users); });
}

std::vector<UserDefinition> BrokerUserManagementService::getUserDefinitions() {
    return getAllVector([](Target& target) { return target.getUserDefinitions(); });
}

std::vector<UserGroup> BrokerUserManagementService::getUserGroups() {
    return getAllVector([](Target& target) { return target.getUserGroups(); });
}

void BrokerUserManagementService::setUserGroups(std::vector<UserGroup> const& groups) {
    callAll([&](Target& target) { target.setUserGroups(groups); });
}

void BrokerUserManagementService::setUserAccountPolicies(std::vector<UserAccountPolicy> const& policies) {
    callAll([&](Target& target) { target.setUserAccountPolicies(policies); });
}

void BrokerUserManagementService::setUserPasswordPolicies(std::vector<UserPasswordPolicy> const& policies) {
    callAll([&](Target& target) { target.setUserPasswordPolicies(policies); });
}

// The fallback is used when the list is empty and also when its first entry has expired. A live
// second target is not tried: with an expired first one the login fails although the second could
// have answered.
UserSession BrokerUserManagementService::login(UserLoginMessage const& message) {
    return getFirstOr(notAvailableSession(), [&](Target& target) { return target.login(message); });
}

// Unlike a login this goes to every live target, each with the same done, so several targets can
// give several answers. An empty done is accepted when there is no target to ask.
void BrokerUserManagementService::logout(std::uint32_t sessionId, UserChangeAnswer done) {
    bool asked = false;
    callAll([&](Target& target) {
        asked = true;
        target.logout(sessionId, done);
    });
    if (!asked && done) done(UserServerError::NotAvailable);
}

// A change that reaches no user management is answered "not available" at
// once. The target receives a copy of the proxy's own user, so nothing it
// does reaches the caller's object.
void BrokerUserManagementService::addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId,
                                                            UserChangeAnswer done) {
    // The true only says that a target was reached; getFirstOr gives false when there was none.
    // How the change itself went is told through done.
    bool const asked = getFirstOr(false, [&](Target& target) {
        target.addOrUpdateUserDefinition(user, sessionId, done);
        return true;
    });
    if (!asked) done(UserServerError::NotAvailable);
}

void BrokerUserManagementService::deleteUserDefinitionById(std::string const& userId, std::uint32_t sessionId,
                                                           UserChangeAnswer done) {
    bool const asked = getFirstOr(false, [&](Target& target) {
        target.deleteUserDefinitionById(userId, sessionId, done);
        return true;
    });
    if (!asked) done(UserServerError::NotAvailable);
}

// Nothing is compared here: both passwords go on as given, and the target's verdict comes through
// done.
void BrokerUserManagementService::changeUserPassword(std::string const& userName, std::string const& oldPassword,
                                                     std::string const& newPassword, std::uint32_t sessionId,
                                                     UserChangeAnswer done) {
    bool const asked = getFirstOr(false, [&](Target& target) {
        target.changeUserPassword(userName, oldPassword, newPassword, sessionId, done);
        return true;
    });
    if (!asked) done(UserServerError::NotAvailable);
}

std::vector<UserGroup> BrokerUserManagementService::getUserGroupsByUserId(std::string const& userId) {
    return getAllVector([&](Target& target) { return target.getUserGroupsByUserId(userId); });
}

// The first target only, like the other changes: one answer per save.
void BrokerUserManagementService::setUserData(std::uint32_t sessionId, std::string const& key, std::string const& value,
                                              bool respectUser, bool respectDevice, UserChangeAnswer done) {
    bool const asked = getFirstOr(false, [&](Target& target) {
        target.setUserData(sessionId, key, value, respectUser, respectDevice, done);
        return true;
    });
    if (!asked) done(UserServerError::NotAvailable);
}

// Without a live first target the answer is the empty string, which a caller cannot tell from a
// stored value that is empty.
std::string BrokerUserManagementService::getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                                                     bool respectDevice) {
    return getFirst([&](Target& target) { return target.getUserData(sessionId, key, respectUser, respectDevice); });
}

// Not a login: a session nobody is logged in on is the empty session.
UserSession BrokerUserManagementService::getCurrentUserSession(std::uint32_t sessionId) {
    return getFirst([&](Target& target) { return target.getCurrentUserSession(sessionId); });
}

}  // namespace OstrelIot::SystemService
