#pragma once

#include "UserDirectory.hpp"

#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/UserSession.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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
    // Empty when nobody is logged in on the session; `changePassword` as
    // the user's record holds it now.
    UserSession getCurrentUserSession(std::uint32_t sessionId) const;
    // The ID of the user logged in on the session; null when nobody is.
    std::string const* userIdOf(std::uint32_t sessionId) const;
    // Shows the user's changed names on every session he is logged in on.
    void userRenamed(UserDefinition const& user);
    // Logs the user out of every session he is logged in on but `keep`
    // (if given): none of them acts or saves as him any more. For a user
    // deleted, disabled, given a new password or stripped of a group: a
    // login's powers end when the account's do.
    void endLoginsOf(std::string const& userId, std::optional<std::uint32_t> keep = std::nullopt);
    // Sets the flags of the user's groups as they are now on every session
    // he is logged in on: those of groups he left go false, those of groups
    // he joined true.
    void userRegrouped(UserDefinition const& user);
    // The tags written here: the current-user variables and the flag tags
    // of all groups, sorted.
    std::vector<std::string> ownTags() const;

    static constexpr char const* FULL_NAME_VARIABLE = "__CurrentUser_FullName";
    static constexpr char const* IS_ONLINE_VARIABLE = "__CurrentUser_IsOnline";
    static constexpr char const* INACTIVE_SECONDS_VARIABLE = "__CurrentUser_InactiveSeconds";

private:
    // A login and the group flag tags it set: those, and only those, are
    // cleared when it ends, whatever became of the user or his groups since.
    struct Login {
        UserSession session;
        std::vector<std::string> flagTags;
    };
    using Logins = std::map<std::uint32_t, Login>;

    // The flag tags of the user's groups as they are now, sorted.
    std::vector<std::string> flagTagsOf(UserDefinition const& user) const;
    // False when a write was refused.
    bool writeFlags(std::vector<std::string> const& tags, std::uint32_t sessionId, bool flag);
    // Resets the session's tags and forgets its user; false when a write
    // was refused.
    bool endLogin(Logins::iterator session);
    bool writeFullNameSystemVariable(std::string const& name, std::string const& fullName, std::uint32_t sessionId);
    bool writeVariable(char const* variable, TagValue const& value, std::uint32_t sessionId);

    UserDirectory const& directory;
    SessionTagWriter const writeTag;
    Logins sessions;
    std::map<std::string, std::string, std::less<>> variableTagIds;
    std::map<std::int32_t, std::string> groupTagIds;
};

}  // namespace OstrelIot::UserManagement
