#include "UserManagementStore.hpp"

#include "AccountChangeRule.hpp"
#include "UserFiles.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace OstrelIot::UserManagement {

namespace {

// Compared with the password of a login for a name that no user has.
constexpr std::string_view UNKNOWN_USER_DIGEST = "2jmj7l5rSw0yVb/vlWAYkK/YBwk=";

UserSession refusedSession(UserServerError code) {
    UserSession session;
    session.errorCode = static_cast<std::int32_t>(code);
    return session;
}

}  // namespace

TimePoint UserManagementStore::defaultClock() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

UserManagementStore::UserManagementStore(ConfigurationMap configuration, UserFilePaths const& paths,
                                         SessionTagWriter writeTag, Clock now, std::size_t maxUsers, StoreLoops loops)
    : configuration(std::move(configuration)),
      now(std::move(now)),
      directory(maxUsers),
      sessions(directory, std::move(writeTag)),
      writer(loops.writer),
      accountFiles(paths.runtimeUsers, paths.projectUsers, directory, this->now, loops),
      userData(paths.userData, loops) {}

UserManagementStore::~UserManagementStore() {
    if (writer) writer->stop();
}

// --- users and groups ---

void UserManagementStore::claimOwnTags() {
    if (!claimTags) return;
    auto own = sessions.ownTags();
    if (claimed == own) return;
    claimTags(own);
    claimed = std::move(own);
}

void UserManagementStore::setUserDefinitions(std::vector<UserDefinition> const& projectUsers) {
    directory.setUsers(mergeUserDefinitions(projectUsers, accountFiles.readRuntimeUsers()));
}

std::vector<UserGroup> UserManagementStore::getUserGroupsByUserId(std::string const& id) const {
    auto const* user = directory.findUser(id);
    return user ? directory.groupsOf(*user) : std::vector<UserGroup>{};
}

bool UserManagementStore::mayChange(std::uint32_t sessionId, UserDefinition const* before,
                                    UserDefinition const* after) const {
    auto const* actingId = sessions.userIdOf(sessionId);
    return UserManagement::mayChange(directory, actingId ? directory.findUser(*actingId) : nullptr, sessionId, before,
                                     after);
}

UserServerError UserManagementStore::addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId) {
    if (auto const fault = DefinitionBounds::fault(user); !fault.empty()) {
        spdlog::warn("user-management: User {:?} refused: {}", std::string_view(user.Name).substr(0, 64), fault);
        return UserServerError::InvalidData;
    }
    auto const* stored = user.ID.empty() ? nullptr : directory.findUser(user.ID);
    if (!user.ID.empty() && !stored) return UserServerError::NotAvailable;
    if (!mayChange(sessionId, stored, &user)) return UserServerError::NotPermitted;
    if (!user.Password.empty()) {
        if (auto const code = checkPasswordRules(policies.password, user.Password); code != UserServerError::Ok) {
            return code;
        }
    }
    // A login takes the user whose name matches: a second user of the same
    // name would take the first one's logins, or lock him out.
    if (auto const holder = directory.getUserIdByName(user.Name); holder && *holder != user.ID) {
        return UserServerError::UserExists;
    }
    auto changed = directory;
    auto const id = user.ID;
    bool const update = stored != nullptr;
    if (update) {
        UserDirectory::updateUserDefinition(*changed.findUser(id), user);
    } else if (auto const code = changed.addUser(std::move(user)); code != UserServerError::Ok) {
        return code;
    }
    if (!takeOver(std::move(changed))) return UserServerError::NotAvailable;
    if (update) sessions.userRenamed(*directory.findUser(id));
    return UserServerError::Ok;
}

// Done means on disk: the changed users are written and synced first, and
// only then take the place of the ones in memory, so that a change that
// cannot be written is not made at all.
bool UserManagementStore::takeOver(UserDirectory changed) {
    if (!accountFiles.writeNow(changed.userList())) return false;
    directory = std::move(changed);
    return true;
}

UserServerError UserManagementStore::deleteUserDefinitionById(std::string const& id, std::uint32_t sessionId) {
    auto const* user = directory.findUser(id);
    if (!user) return UserServerError::UnknownUserId;
    if (auto const* own = sessions.userIdOf(sessionId); own && *own == id) return UserServerError::OwnUserNotDeletable;
    if (!mayChange(sessionId, user, nullptr)) return UserServerError::NotPermitted;
    auto changed = directory;
    changed.removeUser(id);
    if (!takeOver(std::move(changed))) return UserServerError::NotAvailable;
    userData.removeUser(id);
    accountFiles.writeProjectUserFile(id);
    return UserServerError::Ok;
}

UserServerError UserManagementStore::changeUserPassword(std::string const& name, std::string const& oldPassword,
                                                        std::string const& newPassword) {
    auto const id = directory.getUserIdByName(name);
    if (!id) return UserServerError::WrongNameOrPassword;
    auto& user = *directory.findUser(*id);
    // A locked account stays locked: its password cannot be changed past
    // the lock, as it cannot log in.
    if (user.IsDisabled) return UserServerError::AccountDisabled;
    if (!sameDigest(user.Password, passwordDigest(oldPassword))) {
        // Counted like a failed login, or the route would let anybody try
        // passwords without ever being locked out.
        auto const failuresBefore = user.FailedLoginCount;
        auto const code = recordFailedLogin(user, policies.account);
        if (code == UserServerError::AccountDisabledNow) {
            accountFiles.changed(WriteBehind::Urgency::Now);
        } else if (user.FailedLoginCount != failuresBefore) {
            accountFiles.changed(WriteBehind::Urgency::MayWait);
        }
        return code;
    }
    if (DefinitionBounds::characters(newPassword) > DefinitionBounds::MAX_USER_TEXT_CHARACTERS)
        return UserServerError::InvalidData;
    auto code = checkPasswordRules(policies.password, newPassword);
    auto const digest = passwordDigest(newPassword);
    if (code == UserServerError::Ok && std::any_of(user.PasswordHistory.begin(), user.PasswordHistory.end(),
                                                   [&digest](auto const& used) { return sameDigest(used, digest); })) {
        code = UserServerError::PasswordUsedBefore;
    }
    if (code != UserServerError::Ok) return code;
    auto changed = directory;
    auto& changedUser = *changed.findUser(*id);
    changedUser.Password = digest;
    changedUser.ChangePasswordOnNextLogin = false;
    changedUser.PasswordHistory.push_back(digest);
    // Every change adds a digest: the oldest go, so that changing a password
    // over and over does not grow the record without bound.
    if (changedUser.PasswordHistory.size() > MAX_PASSWORD_HISTORY) {
        changedUser.PasswordHistory.erase(changedUser.PasswordHistory.begin(),
                                          changedUser.PasswordHistory.end() - MAX_PASSWORD_HISTORY);
    }
    changedUser.IsRuntimeUser = true;
    changedUser.LastPasswordChange = now();
    return takeOver(std::move(changed)) ? UserServerError::Ok : UserServerError::NotAvailable;
}

// --- login ---

UserSession UserManagementStore::login(UserLoginMessage const& message) {
    auto const id = directory.getUserIdByName(message.name);
    if (!id) {
        // The comparison a known name costs, so that the time of the answer
        // does not tell which names exist.
        [[maybe_unused]] auto const same = sameDigest(UNKNOWN_USER_DIGEST, message.password);
        return refusedSession(UserServerError::WrongNameOrPassword);
    }
    auto& user = *directory.findUser(*id);
    if (user.IsDisabled) return refusedSession(UserServerError::AccountDisabled);
    auto const failuresBefore = user.FailedLoginCount;
    auto const code = checkUserLoginPassword(user, message.password, policies, now());
    if (code != UserServerError::Ok) {
        if (code == UserServerError::AccountDisabledNow || code == UserServerError::PasswordExpired) {
            spdlog::warn("user-management: User {:?} is disabled ({})", std::string_view(user.Name).substr(0, 64),
                         code == UserServerError::PasswordExpired ? "password expired" : "too many failed logins");
            accountFiles.changed(WriteBehind::Urgency::Now);
        } else if (user.FailedLoginCount != failuresBefore) {
            accountFiles.changed(WriteBehind::Urgency::MayWait);
        }
        return refusedSession(code);
    }
    auto session = sessions.login(message.sessionId, user);
    user.LastLogin = now();
    accountFiles.changed(WriteBehind::Urgency::MayWait);
    return session;
}

void UserManagementStore::onSessionClosed(std::uint32_t sessionId) {
    sessions.logout(sessionId);
    userData.removeSession(sessionId);
}

// --- per-user data ---

std::string UserManagementStore::userKey(std::uint32_t sessionId, bool respectUser) const {
    if (!respectUser) return {};
    auto const* id = sessions.userIdOf(sessionId);
    return id ? *id : std::string();
}

void UserManagementStore::setUserData(std::uint32_t sessionId, std::string const& key, std::string const& value,
                                      bool respectUser, bool respectDevice) {
    userData.setUserData(userKey(sessionId, respectUser), respectDevice ? sessionId : 0, key, value, sessionId);
}

std::string UserManagementStore::getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                                             bool respectDevice) const {
    return userData.getUserData(userKey(sessionId, respectUser), respectDevice ? sessionId : 0, key);
}

}  // namespace OstrelIot::UserManagement
