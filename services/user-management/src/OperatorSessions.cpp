/*
 * Keeps one login per operator session and mirrors it into tags through the writeTag callback. The
 * tag definitions supply the tag ids, so a variable or flag whose definition has not arrived is
 * passed over without an error. A login stores the flag tags it set beside the session data; later
 * changes compare against that stored list, and the end of the login clears exactly it. These
 * lists stay sorted and free of duplicates, which the set differences rely on. Nothing here locks,
 * so calls must not overlap.
 */
#include "OperatorSessions.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace OstrelIot::UserManagement {

// The directory is kept by reference and asked anew on each call, so it must outlive this object.
OperatorSessions::OperatorSessions(UserDirectory const& directory, SessionTagWriter writeTag)
    : directory(directory), writeTag(std::move(writeTag)) {}

// Both maps are rebuilt from nothing, so a tag missing from the new list is no longer found.
// Logins keep the flag tag ids they stored, and no tag is written here.
void OperatorSessions::onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) {
    variableTagIds.clear();
    groupTagIds.clear();
    for (auto const& definition : definitions) {
        // -1 means no designer id. If two definitions share an id, the later one wins.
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
        // Groups without a known tag are left out, whether or not a user of theirs is logged in.
        if (auto const tag = groupTagIds.find(group.TagID); group.TagID != -1 && tag != groupTagIds.end()) {
            ids.push_back(tag->second);
        }
    }
    // Two groups may share one tag; std::unique drops only neighbours, hence the sort first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Refused tag writes do not stop the login; the user counts as logged in either way.
UserSession OperatorSessions::login(std::uint32_t sessionId, UserDefinition const& user) {
    UserSession session;
    session.userSessionId = user.ID;
    session.name = user.Name;
    session.fullName = user.FullName;
    session.changePassword = user.ChangePasswordOnNextLogin;
    session.language = user.DefLang;
    session.areas = directory.getUserAssignedAreas(user);
    session.rights = directory.getUserAssignedRights(user);

    auto flagTags = flagTagsOf(user);
    if (auto const previous = sessions.find(sessionId); previous != sessions.end()) {
        // The previous user's flags that the new one does not share go false.
        std::vector<std::string> left;
        // With t1 and t2 set before and t2 and t3 now, only t1 goes false, so t2 does not drop in
        // between.
        std::set_difference(previous->second.flagTags.begin(), previous->second.flagTags.end(), flagTags.begin(),
                            flagTags.end(), std::back_inserter(left));
        writeFlags(left, sessionId, false);
    }
    writeFlags(flagTags, sessionId, true);
    writeFullNameSystemVariable(user.Name, user.FullName, sessionId);
    writeVariable(IS_ONLINE_VARIABLE, TagValue(true), sessionId);
    // Replaces the previous login only after its flags were compared above.
    sessions[sessionId] = Login{session, std::move(flagTags)};
    return session;
}

bool OperatorSessions::logout(std::uint32_t sessionId) {
    auto const session = sessions.find(sessionId);
    if (session == sessions.end()) return true;
    return endLogin(session);
}

bool OperatorSessions::endLogin(Logins::iterator session) {
    // Copied because the entry is erased below, which also makes the caller's iterator invalid.
    auto const sessionId = session->first;
    bool written = writeFlags(session->second.flagTags, sessionId, false);
    // The write stands left of && so that it runs even after an earlier one was refused; otherwise
    // one refusal would leave the remaining tags showing the old user.
    written = writeFullNameSystemVariable({}, {}, sessionId) && written;
    written = writeVariable(IS_ONLINE_VARIABLE, TagValue(false), sessionId) && written;
    sessions.erase(session);
    return written;
}

// userId must not refer into a stored login, such as the text userIdOf points to: that entry is
// erased while later sessions are still compared with it.
void OperatorSessions::endLoginsOf(std::string const& userId, std::optional<std::uint32_t> keep) {
    for (auto session = sessions.begin(); session != sessions.end();) {
        // Taken before endLogin erases the entry; erasing from a std::map leaves the other
        // iterators valid.
        auto const next = std::next(session);
        // An empty keep is unequal to every session id, so no session is spared then.
        if (session->second.session.userSessionId == userId && session->first != keep) endLogin(session);
        session = next;
    }
}

void OperatorSessions::userRegrouped(UserDefinition const& user) {
    auto const now = flagTagsOf(user);
    for (auto& [sessionId, login] : sessions) {
        // A plain comparison is enough, as both lists are sorted and without duplicates.
        if (login.session.userSessionId != user.ID || login.flagTags == now) continue;
        std::vector<std::string> left;
        std::set_difference(login.flagTags.begin(), login.flagTags.end(), now.begin(), now.end(),
                            std::back_inserter(left));
        writeFlags(left, sessionId, false);
        writeFlags(now, sessionId, true);
        login.flagTags = now;
        login.session.areas = directory.getUserAssignedAreas(user);
        login.session.rights = directory.getUserAssignedRights(user);
    }
}

// Whether the user still has to change his password is his record's now:
// the change on this session lifts it without a new login.
UserSession OperatorSessions::getCurrentUserSession(std::uint32_t sessionId) const {
    auto const session = sessions.find(sessionId);
    if (session == sessions.end()) return UserSession{};
    // A copy, so the stored login stays as it was. If the user is no longer in the directory, the
    // flag from the login is answered.
    auto current = session->second.session;
    if (auto const* user = directory.findUser(current.userSessionId)) {
        current.changePassword = user->ChangePasswordOnNextLogin;
    }
    return current;
}

// The pointer leads into the stored login: it is dangling once that login ends, and its text
// changes when another user logs in on the session.
std::string const* OperatorSessions::userIdOf(std::uint32_t sessionId) const {
    auto const session = sessions.find(sessionId);
    return session == sessions.end() ? nullptr : &session->second.session.userSessionId;
}

void OperatorSessions::userRenamed(UserDefinition const& user) {
    for (auto& [sessionId, login] : sessions) {
        if (login.session.userSessionId != user.ID) continue;
        login.session.name = user.Name;
        login.session.fullName = user.FullName;
        writeFullNameSystemVariable(user.Name, user.FullName, sessionId);
    }
}

// Passes over groups that do not exist, have no tag (-1) or whose tag has no definition. Groups
// sharing a tag give one entry.
std::vector<std::string> OperatorSessions::flagTagsOf(UserDefinition const& user) const {
    std::vector<std::string> tags;
    for (auto const& groupId : user.AssignedGroups) {
        auto const* group = directory.findGroup(groupId);
        if (!group || group->TagID == -1) continue;
        if (auto const tag = groupTagIds.find(group->TagID); tag != groupTagIds.end()) tags.push_back(tag->second);
    }
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

bool OperatorSessions::writeFlags(std::vector<std::string> const& tags, std::uint32_t sessionId, bool flag) {
    bool written = true;
    // Each tag is tried even after a refusal; an empty list counts as written.
    for (auto const& tag : tags) written = writeTag(tag, TagValue(flag), sessionId) && written;
    return written;
}

bool OperatorSessions::writeFullNameSystemVariable(std::string const& name, std::string const& fullName,
                                                   std::uint32_t sessionId) {
    // A user without a full name is shown by his name; at logout both are empty, which blanks the
    // variable.
    return writeVariable(FULL_NAME_VARIABLE, TagValue(fullName.empty() ? name : fullName), sessionId);
}

bool OperatorSessions::writeVariable(char const* variable, TagValue const& value, std::uint32_t sessionId) {
    if (auto const tag = variableTagIds.find(std::string_view(variable)); tag != variableTagIds.end()) {
        return writeTag(tag->second, value, sessionId);
    }
    // A variable without a tag is no refusal, so a logout does not report failure because of it.
    return true;
}

}  // namespace OstrelIot::UserManagement
