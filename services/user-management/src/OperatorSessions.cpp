#include "OperatorSessions.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace OstrelIot::UserManagement {

OperatorSessions::OperatorSessions(UserDirectory const& directory, SessionTagWriter writeTag)
    : directory(directory), writeTag(std::move(writeTag)) {}

void OperatorSessions::onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) {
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

std::vector<std::string> OperatorSessions::ownTags() const {
    std::vector<std::string> ids;
    for (auto const& [name, id] : variableTagIds) ids.push_back(id);
    for (auto const& group : directory.groupList()) {
        if (auto const tag = groupTagIds.find(group.TagID); group.TagID != -1 && tag != groupTagIds.end()) {
            ids.push_back(tag->second);
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

UserSession OperatorSessions::login(std::uint32_t sessionId, UserDefinition const& user) {
    UserSession session;
    session.userSessionId = user.ID;
    session.name = user.Name;
    session.fullName = user.FullName;
    session.changePassword = user.ChangePasswordOnNextLogin;
    session.language = user.DefLang;
    session.areas = directory.getUserAssignedAreas(user);
    session.rights = directory.getUserAssignedRights(user);

    if (auto const previous = sessions.find(sessionId); previous != sessions.end()) {
        setActiveFlags(previous->second.userSessionId, sessionId, false);
    }
    setActiveFlags(user.ID, sessionId, true);
    writeFullNameSystemVariable(user.Name, user.FullName, sessionId);
    writeVariable(IS_ONLINE_VARIABLE, TagValue(true), sessionId);
    sessions[sessionId] = session;
    return session;
}

bool OperatorSessions::logout(std::uint32_t sessionId) {
    auto const session = sessions.find(sessionId);
    if (session == sessions.end()) return true;
    return endLogin(session, directory.findUser(session->second.userSessionId));
}

bool OperatorSessions::endLogin(std::map<std::uint32_t, UserSession>::iterator session, UserDefinition const* user) {
    auto const sessionId = session->first;
    bool written = !user || setActiveFlags(*user, sessionId, false);
    written = writeFullNameSystemVariable({}, {}, sessionId) && written;
    written = writeVariable(IS_ONLINE_VARIABLE, TagValue(false), sessionId) && written;
    sessions.erase(session);
    return written;
}

void OperatorSessions::userDeleted(UserDefinition const& user) {
    for (auto session = sessions.begin(); session != sessions.end();) {
        auto const next = std::next(session);
        if (session->second.userSessionId == user.ID) endLogin(session, &user);
        session = next;
    }
}

UserSession OperatorSessions::getCurrentUserSession(std::uint32_t sessionId) const {
    auto const session = sessions.find(sessionId);
    return session == sessions.end() ? UserSession{} : session->second;
}

std::string const* OperatorSessions::userIdOf(std::uint32_t sessionId) const {
    auto const session = sessions.find(sessionId);
    return session == sessions.end() ? nullptr : &session->second.userSessionId;
}

void OperatorSessions::userRenamed(UserDefinition const& user) {
    for (auto const& [sessionId, session] : sessions) {
        if (session.userSessionId == user.ID) writeFullNameSystemVariable(user.Name, user.FullName, sessionId);
    }
}

bool OperatorSessions::setActiveFlags(std::string const& userId, std::uint32_t sessionId, bool flag) {
    auto const* user = directory.findUser(userId);
    return !user || setActiveFlags(*user, sessionId, flag);
}

bool OperatorSessions::setActiveFlags(UserDefinition const& user, std::uint32_t sessionId, bool flag) {
    bool written = true;
    for (auto const& groupId : user.AssignedGroups) {
        auto const* group = directory.findGroup(groupId);
        if (!group || group->TagID == -1) continue;
        if (auto const tag = groupTagIds.find(group->TagID); tag != groupTagIds.end()) {
            written = writeTag(tag->second, TagValue(flag), sessionId) && written;
        }
    }
    return written;
}

bool OperatorSessions::writeFullNameSystemVariable(std::string const& name, std::string const& fullName,
                                                   std::uint32_t sessionId) {
    return writeVariable(FULL_NAME_VARIABLE, TagValue(fullName.empty() ? name : fullName), sessionId);
}

bool OperatorSessions::writeVariable(char const* variable, TagValue const& value, std::uint32_t sessionId) {
    if (auto const tag = variableTagIds.find(std::string_view(variable)); tag != variableTagIds.end()) {
        return writeTag(tag->second, value, sessionId);
    }
    return true;
}

}  // namespace OstrelIot::UserManagement
