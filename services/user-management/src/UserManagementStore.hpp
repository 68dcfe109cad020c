#pragma once

#include "Policies.hpp"
#include "UserDataTable.hpp"
#include "WriteBehind.hpp"

#include "ostrel/broker/UserServerError.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/UserDefinition.hpp"
#include "ostrel/core/UserGroup.hpp"
#include "ostrel/core/UserPolicy.hpp"
#include "ostrel/core/UserSession.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::UserManagement {

// Where the store keeps its files; fixed for the life of a store, which is
// rebuilt at every start (so also after a project switch).
struct UserFilePaths {
    // <databases>/<project>/"UserManagementConfigRuntime.json"
    std::filesystem::path runtimeUsers;
    // <project>/"UserManagementConfig.json"
    std::filesystem::path projectUsers;
    // <project>/"UserData.json"
    std::filesystem::path userData;
};

// Writes one element 0 of a tag for one operator session.
using SessionTagWriter = std::function<void(std::string const& tagId, TagValue const& value, std::uint32_t sessionId)>;
using Clock = std::function<TimePoint()>;

// The service's loop, on which the store lives, and the thread that writes
// its files, so that no request waits for the disk. Without them (tests)
// every change is written before the operation returns.
struct StoreLoops {
    std::shared_ptr<ServiceAsioHandler> owner;
    std::shared_ptr<ServiceAsioHandler> writer;
};

// All state of the user management: users, groups, policies, the logins of
// the operator sessions and the per-user data. Used on the service's thread
// only, so it takes no locks.
class UserManagementStore {
public:
    // Reads the per-user data file.
    UserManagementStore(ConfigurationMap configuration, UserFilePaths paths, SessionTagWriter writeTag,
                        Clock now = defaultClock, std::size_t maxUsers = MAX_USERS, StoreLoops loops = {});
    // Stops the writer and writes what it had not written yet.
    ~UserManagementStore();
    UserManagementStore(UserManagementStore const&) = delete;
    UserManagementStore& operator=(UserManagementStore const&) = delete;

    ConfigurationMap const& getConfiguration() const { return configuration; }

    void setUserDefinitions(std::vector<UserDefinition> const& projectUsers);
    void setUserGroups(std::vector<UserGroup> const& groups);
    void setUserAccountPolicies(std::vector<UserAccountPolicy> policies) { policies_.account = std::move(policies); }
    void setUserPasswordPolicies(std::vector<UserPasswordPolicy> policies) { policies_.password = std::move(policies); }
    std::vector<UserDefinition> getUserDefinitions() const { return users; }
    std::vector<UserGroup> getUserGroups() const { return groups; }
    std::vector<UserGroup> getUserGroupsByUserId(std::string const& id) const;
    std::optional<std::string> getUserIdByName(std::string const& name) const;

    // On behalf of the user logged in on the operator session: see
    // mayChange for what that user may do.
    UserServerError addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId);
    UserServerError deleteUserDefinitionById(std::string const& id, std::uint32_t sessionId);
    UserServerError changeUserPassword(std::string const& name, std::string const& oldPassword,
                                       std::string const& newPassword);

    UserSession login(UserLoginMessage const& message);
    void logout(std::uint32_t sessionId);
    UserSession getCurrentUserSession(std::uint32_t sessionId) const;
    void onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions);
    void onSessionClosed(std::uint32_t sessionId);

    void setUserData(std::uint32_t sessionId, std::string const& key, std::string const& value, bool respectUser,
                     bool respectDevice);
    std::string getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                            bool respectDevice) const;

    static TimePoint defaultClock();

    // Users created at run time live as long as the project and every one
    // makes each later write of the runtime user file longer.
    static constexpr std::size_t MAX_USERS = 10000;

    static constexpr char const* FULL_NAME_VARIABLE = "__CurrentUser_FullName";
    static constexpr char const* IS_ONLINE_VARIABLE = "__CurrentUser_IsOnline";
    static constexpr char const* INACTIVE_SECONDS_VARIABLE = "__CurrentUser_InactiveSeconds";

private:
    UserDefinition* findUser(std::string const& id);
    UserDefinition const* findUser(std::string const& id) const;
    UserGroup const* findGroup(std::string const& id) const;
    // The groups the record names, in its order; unknown ones skipped.
    std::vector<UserGroup> groupsOf(UserDefinition const& user) const;
    void updateUserDefinition(UserDefinition& stored, UserDefinition const& incoming);
    bool mayChange(std::uint32_t sessionId, UserDefinition const* before, UserDefinition const* after);
    std::vector<std::int32_t> getUserAssignedRights(UserDefinition const& user) const;
    std::vector<std::int32_t> getUserAssignedAreas(UserDefinition const& user) const;
    void setActiveFlags(std::string const& userId, std::uint32_t sessionId, bool flag);
    void writeFullNameSystemVariable(std::string const& name, std::string const& fullName, std::uint32_t sessionId);
    void writeVariable(char const* variable, TagValue const& value, std::uint32_t sessionId);
    WriteBehind::Write runtimeUsersWrite();
    WriteBehind::Write userDataWrite() const;
    void writeProjectUserFile(std::string const& deletedId);
    void loadUserData();
    std::string userKey(std::uint32_t sessionId, bool respectUser) const;

    ConfigurationMap const configuration;
    UserFilePaths const paths;
    SessionTagWriter const writeTag;
    Clock const now;
    std::size_t const maxUsers;
    Policies policies_;
    UserDataTable userData;
    // The project's order, then users created at run time. Few enough that
    // a search by ID or name costs less than keeping an index.
    std::vector<UserDefinition> users;
    std::vector<UserGroup> groups;
    std::map<std::uint32_t, UserSession> sessions;
    std::map<std::string, std::string, std::less<>> variableTagIds;
    std::map<std::int32_t, std::string> groupTagIds;
    // The runtime user file could not be read at the start: it is moved
    // aside before the first write, so that what it held is not lost.
    bool runtimeFileUnreadable = false;
    // A refused save is logged once until a save succeeds again.
    bool userDataRefusalLogged = false;
    std::shared_ptr<ServiceAsioHandler> const writer;
    // Last: written out when the store goes, after the writer has stopped.
    // A lock, a password or a changed user is written at once; failure
    // counts, login times and per-user data at most once a second.
    WriteBehind runtimeUsersFile;
    WriteBehind userDataFile;
};

}  // namespace OstrelIot::UserManagement
