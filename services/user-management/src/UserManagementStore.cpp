#include "UserManagementStore.hpp"

#include "UserFiles.hpp"

#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/StringHelper.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <utility>

namespace OstrelIot::UserManagement {

namespace {

// A right or area id read the way the engineering tool's numbers have always
// been read: leading blanks and a sign allowed, trailing text ignored.
std::optional<std::int32_t> parseId(std::string const& text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at < text.size() && text[at] == '+') ++at;
    long long value = 0;
    auto const [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + at || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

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

UserManagementStore::UserManagementStore(ConfigurationMap configuration, UserFilePaths paths, SessionTagWriter writeTag,
                                         Clock now, std::size_t maxUsers, StoreLoops loops)
    : configuration(std::move(configuration)),
      paths(std::move(paths)),
      writeTag(std::move(writeTag)),
      now(std::move(now)),
      maxUsers(maxUsers),
      writer(loops.writer),
      runtimeUsersFile(loops.owner, loops.writer, [this] { return runtimeUsersWrite(); }),
      userDataFile(loops.owner, loops.writer, [this] { return userDataWrite(); }) {
    loadUserData();
}

UserManagementStore::~UserManagementStore() {
    if (writer) writer->stop();
}

// --- users and groups ---

void UserManagementStore::setUserDefinitions(std::vector<UserDefinition> const& projectUsers) {
    std::vector<UserDefinition> runtimeUsers;
    try {
        runtimeUsers = readRuntimeUserDefinitions(paths.runtimeUsers);
    } catch (std::exception const&) {
        spdlog::error("user-management: Couldn't read runtime user definitions from {}", paths.runtimeUsers.string());
        runtimeFileUnreadable = true;
    }
    users = mergeUserDefinitions(projectUsers, runtimeUsers);
}

void UserManagementStore::setUserGroups(std::vector<UserGroup> const& newGroups) {
    groups.clear();
    for (auto const& group : newGroups) {
        if (!findGroup(group.ID)) groups.push_back(group);
    }
}

UserDefinition* UserManagementStore::findUser(std::string const& id) {
    auto const found = std::find_if(users.begin(), users.end(), [&id](auto const& user) { return user.ID == id; });
    return found == users.end() ? nullptr : &*found;
}

UserDefinition const* UserManagementStore::findUser(std::string const& id) const {
    return const_cast<UserManagementStore*>(this)->findUser(id);
}

UserGroup const* UserManagementStore::findGroup(std::string const& id) const {
    auto const found = std::find_if(groups.begin(), groups.end(), [&id](auto const& group) { return group.ID == id; });
    return found == groups.end() ? nullptr : &*found;
}

std::vector<UserGroup> UserManagementStore::getUserGroupsByUserId(std::string const& id) const {
    auto const* user = findUser(id);
    return user ? groupsOf(*user) : std::vector<UserGroup>{};
}

std::vector<UserGroup> UserManagementStore::groupsOf(UserDefinition const& user) const {
    std::vector<UserGroup> result;
    for (auto const& groupId : user.AssignedGroups) {
        if (auto const* group = findGroup(groupId)) result.push_back(*group);
    }
    return result;
}

std::optional<std::string> UserManagementStore::getUserIdByName(std::string const& name) const {
    for (auto const& user : users) {
        if (StringHelper::equalIgnoreCase(user.Name, name)) return user.ID;
    }
    return std::nullopt;
}

// Whether the user logged in on the session may turn `before` into `after`
// (null: the user does not exist before, or no longer after). An account
// can never be used to gain more than it holds: the acting user must hold
// every right and area that the changed user holds before and after the
// change, so nobody can make an account stronger than his own, nor change
// one that is stronger. The built-in accounts are changed only by
// themselves, and nobody sets his own password here without the old one
// ("/ChangeUserPassword"), so that a session left open does not give the
// account away. A refusal is logged with both names.
bool UserManagementStore::mayChange(std::uint32_t sessionId, UserDefinition const* before,
                                    UserDefinition const* after) {
    auto const& target = after ? *after : *before;
    auto const session = sessions.find(sessionId);
    auto const* acting = session == sessions.end() ? nullptr : findUser(session->second.userSessionId);
    auto const refuse = [&](std::string_view why) {
        spdlog::warn("user-management: User {} may not change user {:?}: {}",
                     acting ? fmt::format("{:?}", std::string_view(acting->Name).substr(0, 64))
                            : fmt::format("(nobody logged in on session {})", sessionId),
                     std::string_view(target.Name).substr(0, 64), why);
        return false;
    };
    if (!acting) return refuse("no user is logged in");
    bool const self = acting->ID == target.ID;
    if (isBuiltInAccount(target.ID) && !self) return refuse("a built-in account is changed only by itself");
    if (self && after && !after->Password.empty()) return refuse("an own password is changed with the old one");
    if (isBuiltInAccount(target.ID) && after && after->IsDisabled) return refuse("a built-in account stays enabled");

    // A group that does not exist (yet) grants nothing now, but would once
    // it came: nobody is put into one.
    if (after && !std::all_of(after->AssignedGroups.begin(), after->AssignedGroups.end(),
                              [this](auto const& group) { return findGroup(group) != nullptr; })) {
        return refuse("it names a group that does not exist");
    }
    auto const holds = [](std::vector<std::int32_t> held, std::vector<std::int32_t> wanted) {
        std::sort(held.begin(), held.end());
        std::sort(wanted.begin(), wanted.end());
        return std::includes(held.begin(), held.end(), wanted.begin(), wanted.end());
    };
    auto const rights = getUserAssignedRights(*acting);
    auto const areas = getUserAssignedAreas(*acting);
    for (auto const* version : {before, after}) {
        if (version &&
            !(holds(rights, getUserAssignedRights(*version)) && holds(areas, getUserAssignedAreas(*version)))) {
            return refuse("it would hold a right or area that the acting user does not");
        }
    }
    return true;
}

UserServerError UserManagementStore::addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId) {
    auto const* stored = user.ID.empty() ? nullptr : findUser(user.ID);
    if (!user.ID.empty() && !stored) return UserServerError::NotAvailable;
    if (!mayChange(sessionId, stored, &user)) return UserServerError::NotPermitted;
    if (!user.Password.empty()) {
        if (auto const code = checkPasswordRules(policies_.password, user.Password); code != UserServerError::Ok) {
            return code;
        }
    }
    if (!user.ID.empty()) {
        updateUserDefinition(*findUser(user.ID), user);
    } else {
        if (getUserIdByName(user.Name)) return UserServerError::UserExists;
        if (users.size() >= maxUsers) {
            spdlog::warn("user-management: User {:?} not created: there are {} users already",
                         std::string_view(user.Name).substr(0, 64), users.size());
            return UserServerError::NotAvailable;
        }
        user.ID = boost::uuids::to_string(boost::uuids::random_generator()());
        user.IsRuntimeUser = true;
        if (!user.Password.empty()) user.Password = passwordDigest(user.Password);
        users.push_back(std::move(user));
    }
    runtimeUsersFile.changed(WriteBehind::Urgency::Now);
    return UserServerError::Ok;
}

void UserManagementStore::updateUserDefinition(UserDefinition& stored, UserDefinition const& incoming) {
    stored.Name = incoming.Name;
    stored.Description = incoming.Description;
    stored.FullName = incoming.FullName;
    stored.IsDisabled = incoming.IsDisabled;
    stored.AssignedGroups = incoming.AssignedGroups;
    stored.ChangePasswordOnNextLogin = incoming.ChangePasswordOnNextLogin;
    stored.NotificationType = incoming.NotificationType;
    stored.CellNr = incoming.CellNr;
    stored.TelNr = incoming.TelNr;
    stored.PasswordAgeing = incoming.PasswordAgeing;
    stored.Email = incoming.Email;
    stored.DefLang = incoming.DefLang;
    stored.IsRuntimeUser = true;
    if (!incoming.Password.empty()) stored.Password = passwordDigest(incoming.Password);
    for (auto const& [sessionId, session] : sessions) {
        if (session.userSessionId == incoming.ID) {
            writeFullNameSystemVariable(stored.Name, stored.FullName, sessionId);
        }
    }
}

UserServerError UserManagementStore::deleteUserDefinitionById(std::string const& id, std::uint32_t sessionId) {
    auto const found = std::find_if(users.begin(), users.end(), [&id](auto const& user) { return user.ID == id; });
    if (found == users.end()) return UserServerError::UnknownUserId;
    if (auto const session = sessions.find(sessionId);
        session != sessions.end() && session->second.userSessionId == id) {
        return UserServerError::OwnUserNotDeletable;
    }
    if (!mayChange(sessionId, &*found, nullptr)) return UserServerError::NotPermitted;
    if (userData.removeUser(id)) userDataFile.changed(WriteBehind::Urgency::Now);
    users.erase(found);
    runtimeUsersFile.changed(WriteBehind::Urgency::Now);
    writeProjectUserFile(id);
    return UserServerError::Ok;
}

UserServerError UserManagementStore::changeUserPassword(std::string const& name, std::string const& oldPassword,
                                                        std::string const& newPassword) {
    auto const id = getUserIdByName(name);
    if (!id) return UserServerError::WrongNameOrPassword;
    auto& user = *findUser(*id);
    // A locked account stays locked: its password cannot be changed past
    // the lock, as it cannot log in.
    if (user.IsDisabled) return UserServerError::AccountDisabled;
    if (!sameDigest(user.Password, passwordDigest(oldPassword))) {
        // Counted like a failed login, or the route would let anybody try
        // passwords without ever being locked out.
        auto const failuresBefore = user.FailedLoginCount;
        auto const code = recordFailedLogin(user, policies_.account);
        if (code == UserServerError::AccountDisabledNow) {
            runtimeUsersFile.changed(WriteBehind::Urgency::Now);
        } else if (user.FailedLoginCount != failuresBefore) {
            runtimeUsersFile.changed(WriteBehind::Urgency::MayWait);
        }
        return code;
    }
    auto code = checkPasswordRules(policies_.password, newPassword);
    auto const digest = passwordDigest(newPassword);
    if (code == UserServerError::Ok && std::any_of(user.PasswordHistory.begin(), user.PasswordHistory.end(),
                                                   [&digest](auto const& used) { return sameDigest(used, digest); })) {
        code = UserServerError::PasswordUsedBefore;
    }
    if (code == UserServerError::Ok) {
        user.Password = digest;
        user.ChangePasswordOnNextLogin = false;
        user.PasswordHistory.push_back(digest);
        user.IsRuntimeUser = true;
        user.LastPasswordChange = now();
        runtimeUsersFile.changed(WriteBehind::Urgency::Now);
    }
    return code;
}

// --- login and the current-user variables ---

UserSession UserManagementStore::login(UserLoginMessage const& message) {
    auto const id = getUserIdByName(message.name);
    if (!id) {
        // The comparison a known name costs, so that the time of the answer
        // does not tell which names exist.
        [[maybe_unused]] auto const same = sameDigest(UNKNOWN_USER_DIGEST, message.password);
        return refusedSession(UserServerError::WrongNameOrPassword);
    }
    auto& user = *findUser(*id);
    if (user.IsDisabled) return refusedSession(UserServerError::AccountDisabled);
    auto const failuresBefore = user.FailedLoginCount;
    auto const code = checkUserLoginPassword(user, message.password, policies_, now());
    if (code != UserServerError::Ok) {
        if (code == UserServerError::AccountDisabledNow || code == UserServerError::PasswordExpired) {
            spdlog::warn("user-management: User {:?} is disabled ({})", std::string_view(user.Name).substr(0, 64),
                         code == UserServerError::PasswordExpired ? "password expired" : "too many failed logins");
            runtimeUsersFile.changed(WriteBehind::Urgency::Now);
        } else if (user.FailedLoginCount != failuresBefore) {
            runtimeUsersFile.changed(WriteBehind::Urgency::MayWait);
        }
        return refusedSession(code);
    }

    UserSession session;
    session.userSessionId = user.ID;
    session.name = user.Name;
    session.fullName = user.FullName;
    session.changePassword = user.ChangePasswordOnNextLogin;
    session.language = user.DefLang;
    session.areas = getUserAssignedAreas(user);
    session.rights = getUserAssignedRights(user);

    if (auto const previous = sessions.find(message.sessionId); previous != sessions.end()) {
        setActiveFlags(previous->second.userSessionId, message.sessionId, false);
    }
    setActiveFlags(user.ID, message.sessionId, true);
    writeFullNameSystemVariable(user.Name, user.FullName, message.sessionId);
    writeVariable(IS_ONLINE_VARIABLE, TagValue(true), message.sessionId);
    sessions[message.sessionId] = session;
    user.LastLogin = now();
    runtimeUsersFile.changed(WriteBehind::Urgency::MayWait);
    return session;
}

void UserManagementStore::logout(std::uint32_t sessionId) {
    auto const session = sessions.find(sessionId);
    if (session == sessions.end()) return;
    setActiveFlags(session->second.userSessionId, sessionId, false);
    writeFullNameSystemVariable({}, {}, sessionId);
    writeVariable(IS_ONLINE_VARIABLE, TagValue(false), sessionId);
    sessions.erase(session);
}

UserSession UserManagementStore::getCurrentUserSession(std::uint32_t sessionId) const {
    auto const session = sessions.find(sessionId);
    return session == sessions.end() ? UserSession{} : session->second;
}

void UserManagementStore::onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) {
    variableTagIds.clear();
    groupTagIds.clear();
    for (auto const& definition : definitions) {
        if (definition.designerTagId != -1) groupTagIds[definition.designerTagId] = definition.id;
        if (definition.name == FULL_NAME_VARIABLE || definition.name == IS_ONLINE_VARIABLE ||
            definition.name == INACTIVE_SECONDS_VARIABLE) {
            variableTagIds[definition.name] = definition.id;
        }
    }
}

void UserManagementStore::onSessionClosed(std::uint32_t sessionId) {
    logout(sessionId);
    if (userData.removeSession(sessionId)) userDataFile.changed(WriteBehind::Urgency::MayWait);
}

std::vector<std::int32_t> UserManagementStore::getUserAssignedRights(UserDefinition const& user) const {
    std::vector<std::int32_t> rights;
    for (auto const& group : groupsOf(user)) {
        for (auto const& right : group.AssignedRights) {
            if (right.Status != "Granted") continue;
            if (auto const id = parseId(right.RightID)) {
                rights.push_back(*id);
            } else {
                spdlog::warn("user-management: Right {:?} granted to user {:?} is no number; skipped", right.RightID,
                             user.Name);
            }
        }
    }
    return rights;
}

std::vector<std::int32_t> UserManagementStore::getUserAssignedAreas(UserDefinition const& user) const {
    std::vector<std::int32_t> areas;
    for (auto const& group : groupsOf(user)) {
        for (auto const& area : group.AssignedAreas) {
            if (area.Status != "Granted") continue;
            if (auto const id = parseId(area.AreaID)) {
                areas.push_back(*id);
            } else {
                spdlog::warn("user-management: Area {:?} granted to user {:?} is no number; skipped", area.AreaID,
                             user.Name);
            }
        }
    }
    return areas;
}

void UserManagementStore::setActiveFlags(std::string const& userId, std::uint32_t sessionId, bool flag) {
    auto const* user = findUser(userId);
    if (!user) return;
    for (auto const& groupId : user->AssignedGroups) {
        auto const* group = findGroup(groupId);
        if (!group || group->TagID == -1) continue;
        if (auto const tag = groupTagIds.find(group->TagID); tag != groupTagIds.end()) {
            writeTag(tag->second, TagValue(flag), sessionId);
        }
    }
}

void UserManagementStore::writeFullNameSystemVariable(std::string const& name, std::string const& fullName,
                                                      std::uint32_t sessionId) {
    writeVariable(FULL_NAME_VARIABLE, TagValue(fullName.empty() ? name : fullName), sessionId);
}

void UserManagementStore::writeVariable(char const* variable, TagValue const& value, std::uint32_t sessionId) {
    if (auto const tag = variableTagIds.find(std::string_view(variable)); tag != variableTagIds.end()) {
        writeTag(tag->second, value, sessionId);
    }
}

// --- files ---

// A copy of the users, taken on the service's thread; converted and written
// on the writer's.
WriteBehind::Write UserManagementStore::runtimeUsersWrite() {
    return [users = users, path = paths.runtimeUsers, keepAside = std::exchange(runtimeFileUnreadable, false),
            stamp = std::to_string(now().time_since_epoch().count())] {
        try {
            if (keepAside && std::filesystem::exists(path)) {
                auto const kept = keepUnreadableFile(path, stamp);
                spdlog::warn("user-management: Kept the unreadable runtime user definitions as {}", kept.string());
            }
            nlohmann::json json;  // null when there is no user
            for (auto const& user : users) json.push_back(TessalWebUserDefinitionConverter::toJson(user));
            writePrivateJsonFile(json, path);
        } catch (std::exception const&) {
            spdlog::error("user-management: Couldn't write user definitions to {}", path.string());
        }
    };
}

// So that a deleted project user does not come back at the next start, his
// entry leaves the project's file; every other entry stays as the file has
// it. Nothing of the running users is copied in: the project's file is
// readable by everyone, and a password digest is the credential itself, so
// digests set at run time live in the runtime user file alone (whose users
// come back from there).
void UserManagementStore::writeProjectUserFile(std::string const& deletedId) {
    auto const& path = paths.projectUsers;
    try {
        std::ifstream in(path);
        auto project = nlohmann::json::parse(in);
        in.close();
        auto& projectUsers = project.at("Users");
        if (!projectUsers.is_array()) return;
        auto const before = projectUsers.size();
        std::erase_if(projectUsers.get_ref<nlohmann::json::array_t&>(), [&deletedId](nlohmann::json const& user) {
            return user.is_object() && user.value("ID", nlohmann::json()) == deletedId;
        });
        if (projectUsers.size() == before) return;
        // The project's own file keeps its mode.
        FileHandling().writeJson(project, path);
    } catch (std::exception const&) {
        spdlog::error("user-management: Couldn't write user definitions to {}", path.string());
    }
}

// --- per-user data ---

void UserManagementStore::loadUserData() {
    if (!std::filesystem::exists(paths.userData)) return;
    try {
        std::ifstream in(paths.userData);
        std::size_t skipped = 0;
        userData = UserDataTable::fromJson(nlohmann::json::parse(in), &skipped);
        if (skipped > 0) {
            spdlog::warn("user-management: Left out {} stored user data values beyond the bounds of {}", skipped,
                         paths.userData.string());
        }
    } catch (std::exception const&) {
        spdlog::error("user-management: Couldn't read stored user data from {}", paths.userData.string());
        userData = {};
    }
}

WriteBehind::Write UserManagementStore::userDataWrite() const {
    return [table = userData, path = paths.userData] {
        try {
            writePrivateJsonFile(table.toJson(), path);
        } catch (std::exception const& error) {
            spdlog::error("user-management: Couldn't write user data to {}: {}", path.string(), error.what());
        }
    };
}

std::string UserManagementStore::userKey(std::uint32_t sessionId, bool respectUser) const {
    if (!respectUser) return {};
    auto const session = sessions.find(sessionId);
    return session == sessions.end() ? std::string() : session->second.userSessionId;
}

void UserManagementStore::setUserData(std::uint32_t sessionId, std::string const& key, std::string const& value,
                                      bool respectUser, bool respectDevice) {
    auto const user = userKey(sessionId, respectUser);
    if (auto const full = userData.set(user, respectDevice ? sessionId : 0, key, value)) {
        if (!std::exchange(userDataRefusalLogged, true)) {
            spdlog::warn("user-management: User data {:?} of session {} not stored: {} would pass their bound",
                         std::string_view(key).substr(0, 64), sessionId, *full);
        }
        return;
    }
    userDataRefusalLogged = false;
    userDataFile.changed(WriteBehind::Urgency::MayWait);
}

std::string UserManagementStore::getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                                             bool respectDevice) const {
    return userData.get(userKey(sessionId, respectUser), respectDevice ? sessionId : 0, key).value_or("");
}

}  // namespace OstrelIot::UserManagement
