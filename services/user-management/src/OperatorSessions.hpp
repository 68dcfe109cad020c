#pragma once

#include "UserDirectory.hpp"

#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/UserSession.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace OstrelIot::UserManagement {

// Writes one element 0 of a tag for one operator session; false when the
// write was refused.
using SessionTagWriter = std::function<bool(std::string const& tagId, TagValue const& value, std::uint32_t sessionId)>;

// The users logged in on the operator sessions, and the tags that show it
// per session: the current-user variables and the flag tag of each of the
// user's groups. The password check is not done here.
class OperatorSessions {
public:
    OperatorSessions(UserDirectory const& directory, SessionTagWriter writeTag);

    // Which tags the variables and the groups' flags are.
    void onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions);

    // Logs the user in on the session, in place of whoever was logged in
    // there, and answers the session with the user's rights and areas.
    UserSession login(std::uint32_t sessionId, UserDefinition const& user);
    // False when a write of the session's tags was refused (the user is
    // logged out all the same); true when nobody was logged in there.
    bool logout(std::uint32_t sessionId);
    // Empty when nobody is logged in on the session.
    UserSession getCurrentUserSession(std::uint32_t sessionId) const;
    // The ID of the user logged in on the session; null when nobody is.
    std::string const* userIdOf(std::uint32_t sessionId) const;
    // Shows the user's changed names on every session he is logged in on.
    void userRenamed(UserDefinition const& user);
    // Logs the deleted user (his record as it was) out of every session he
    // is logged in on: none of them acts or saves as him any more.
    void userDeleted(UserDefinition const& user);
    // The tags written here: the current-user variables and the flag tags
    // of all groups, sorted.
    std::vector<std::string> ownTags() const;

    static constexpr char const* FULL_NAME_VARIABLE = "__CurrentUser_FullName";
    static constexpr char const* IS_ONLINE_VARIABLE = "__CurrentUser_IsOnline";
    static constexpr char const* INACTIVE_SECONDS_VARIABLE = "__CurrentUser_InactiveSeconds";

private:
    // Each false when a write was refused.
    bool setActiveFlags(std::string const& userId, std::uint32_t sessionId, bool flag);
    bool setActiveFlags(UserDefinition const& user, std::uint32_t sessionId, bool flag);
    // Resets the session's tags and forgets its user; false when a write
    // was refused.
    bool endLogin(std::map<std::uint32_t, UserSession>::iterator session, UserDefinition const* user);
    bool writeFullNameSystemVariable(std::string const& name, std::string const& fullName, std::uint32_t sessionId);
    bool writeVariable(char const* variable, TagValue const& value, std::uint32_t sessionId);

    UserDirectory const& directory;
    SessionTagWriter const writeTag;
    std::map<std::uint32_t, UserSession> sessions;
    std::map<std::string, std::string, std::less<>> variableTagIds;
    std::map<std::int32_t, std::string> groupTagIds;
};

}  // namespace OstrelIot::UserManagement
