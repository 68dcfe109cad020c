#pragma once

#include "ostrel/broker/UserServerError.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/UserDefinition.hpp"
#include "ostrel/core/UserGroup.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::UserManagement {

// The users (the project's and those created at run time) and the groups,
// and what a user's groups grant him. Knows nothing of files or sessions.
// A change is made on a copy that is written, and made again on the
// original once that copy is on disk.
class UserDirectory {
public:
    explicit UserDirectory(std::size_t maxUsers) : maxUsers(maxUsers) {}

    // The table as it is now, for a writer on another thread: the records
    // are shared, never changed once made.
    using Records = std::vector<std::shared_ptr<UserDefinition const>>;

    void setUsers(std::vector<UserDefinition> merged);
    // Of groups with equal IDs the first is kept.
    void setGroups(std::vector<UserGroup> const& newGroups);
    std::vector<UserDefinition> userList() const;
    Records const& records() const { return users; }
    std::vector<UserGroup> const& groupList() const { return groups; }

    UserDefinition const* findUser(std::string const& id) const;
    // The user's record to change: a copy that takes the place of the
    // shared one, valid until the table changes otherwise. Null when there
    // is no such user.
    UserDefinition* changeUser(std::string const& id);
    UserGroup const* findGroup(std::string const& id) const;
    // Names are matched without regard to case.
    std::optional<std::string> getUserIdByName(std::string const& name) const;
    // Whether a user other than `exceptId` has a name that looks like this
    // one (lookAlikeKey).
    bool nameLooksTaken(std::string const& name, std::string const& exceptId) const;
    // The groups the record names, in its order; unknown ones skipped.
    std::vector<UserGroup> groupsOf(UserDefinition const& user) const;
    // The numbers of the rights and areas that the user's groups grant.
    std::vector<std::int32_t> getUserAssignedRights(UserDefinition const& user) const;
    std::vector<std::int32_t> getUserAssignedAreas(UserDefinition const& user) const;

    // Whether a new user of this record may be added: Ok, UserExists for a
    // name taken, InvalidData past the bound.
    UserServerError admits(UserDefinition const& user) const;
    // The record as a new run-time user: a new ID, the digest of his password.
    static UserDefinition newRuntimeUser(UserDefinition user);
    // Adds the user, or replaces the one with his ID.
    void putUser(UserDefinition user);
    // Takes over what a change at run time may change of a stored user.
    static void updateUserDefinition(UserDefinition& stored, UserDefinition const& incoming);
    // Whether there was such a user.
    bool removeUser(std::string const& id);

    // Users created at run time live as long as the project and every one
    // makes each later write of the runtime user file longer.
    static constexpr std::size_t MAX_USERS = DefinitionBounds::MAX_USERS;
    // A user record as the runtime user file holds it (indented JSON, a
    // control character escaped in six bytes): the fields' bounds alone let
    // one take about 60 KB, and 1,000 of them would pass the file's bound
    // of 32 MiB, after which no change could be written, a new password
    // included. At this bound, with the password history a record gathers
    // later (64 digests, about 3 KB) and its dates, 1,000 users take at
    // most about 27 MiB.
    static constexpr std::size_t MAX_RECORD_BYTES = 24 * 1024;
    // The bytes of the user's record in the runtime user file, as an
    // element of its array (without the ",\n" between two records).
    static std::size_t recordBytes(UserDefinition const& user);

private:
    std::size_t maxUsers;
    // The project's order, then users created at run time. Few enough that
    // a search by ID or name costs less than keeping an index. A copy of the
    // table (a change's, a write's) costs a pointer per user, however large
    // the records: the loop never copies megabytes of them.
    Records users;
    std::vector<UserGroup> groups;
};

}  // namespace OstrelIot::UserManagement
