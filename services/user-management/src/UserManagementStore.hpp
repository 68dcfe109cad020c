#pragma once

#include "OperatorSessions.hpp"
#include "PerUserData.hpp"
#include "Policies.hpp"
#include "UserAccountFiles.hpp"
#include "UserDirectory.hpp"
#include "WriteBehind.hpp"

#include "ostrel/broker/UserServerError.hpp"
#include "ostrel/core/ChangesOnDisk.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/UserDefinition.hpp"
#include "ostrel/core/UserGroup.hpp"
#include "ostrel/core/UserPolicy.hpp"
#include "ostrel/core/UserSession.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// All state of the user management, composed of its parts: the users and
// groups (UserDirectory), the logins of the operator sessions
// (OperatorSessions), the policies (Policies), the user files
// (UserAccountFiles) and the per-user data (PerUserData). The store does
// what takes more than one of them: a login checks the password against the
// policies, records the session and writes the user file. Used on the
// service's thread only, so it takes no locks.
class UserManagementStore {
public:
    // Reads the per-user data file. With loops the files are written on the
    // writer's thread; without (tests) before an operation returns.
    UserManagementStore(ConfigurationMap configuration, UserFilePaths const& paths, SessionTagWriter writeTag,
                        Clock now = defaultClock, std::size_t maxUsers = MAX_USERS, StoreLoops loops = {});
    // Stops the writer and writes what it had not written yet.
    ~UserManagementStore();
    UserManagementStore(UserManagementStore const&) = delete;
    UserManagementStore& operator=(UserManagementStore const&) = delete;

    ConfigurationMap const& getConfiguration() const { return configuration; }

    void setUserDefinitions(std::vector<UserDefinition> const& projectUsers);
    void setUserGroups(std::vector<UserGroup> const& groups) {
        directory.setGroups(groups);
        claimOwnTags();
    }
    void setUserAccountPolicies(std::vector<UserAccountPolicy> accountPolicies) {
        policies.account = std::move(accountPolicies);
    }
    void setUserPasswordPolicies(std::vector<UserPasswordPolicy> passwordPolicies) {
        policies.password = std::move(passwordPolicies);
    }
    std::vector<UserDefinition> getUserDefinitions() const { return directory.userList(); }
    std::vector<UserGroup> getUserGroups() const { return directory.groupList(); }
    std::vector<UserGroup> getUserGroupsByUserId(std::string const& id) const;
    std::optional<std::string> getUserIdByName(std::string const& name) const {
        return directory.getUserIdByName(name);
    }

    // The changes answer through `done` once the change is on disk and
    // taken in, refused or failed (with nothing changed): with loops on the
    // loop; without loops before they return. On behalf of the user logged
    // in on the operator session: see mayChange for what that user may do.
    using ChangeAnswer = std::function<void(UserServerError)>;
    void addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId, ChangeAnswer done);
    void deleteUserDefinitionById(std::string const& id, std::uint32_t sessionId, ChangeAnswer done);
    // The user's logins on other sessions than `sessionId` end with it.
    void changeUserPassword(std::string const& name, std::string const& oldPassword, std::string const& newPassword,
                            std::uint32_t sessionId, ChangeAnswer done);
    // Asked on no operator session.
    void changeUserPassword(std::string const& name, std::string const& oldPassword, std::string const& newPassword,
                            ChangeAnswer done) {
        changeUserPassword(name, oldPassword, newPassword, 0, std::move(done));
    }

    // `done` hears the answer: at once, or for a lock once it is on disk
    // (with loops on the loop).
    void login(UserLoginMessage const& message, std::function<void(UserSession)> done);
    // Without loops (tests): answered before it returns.
    UserSession login(UserLoginMessage const& message);
    // False when a write of the session's current-user tags was refused.
    bool logout(std::uint32_t sessionId) { return sessions.logout(sessionId); }
    UserSession getCurrentUserSession(std::uint32_t sessionId) const {
        return sessions.getCurrentUserSession(sessionId);
    }
    void onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) {
        sessions.onTagDefinitionsUpdated(definitions);
        claimOwnTags();
    }
    // Told the tags that the user management writes (the current-user
    // variables, the groups' flags) whenever they change, so that the tag
    // store refuses clients' writes of them.
    using OwnTagsClaim = std::function<void(std::vector<std::string> const& tagIds)>;
    void setOwnTagsClaim(OwnTagsClaim claim) {
        claimTags = std::move(claim);
        claimed.reset();
        claimOwnTags();
    }
    void onSessionClosed(std::uint32_t sessionId);

    // Answered once the value is synced, or refused with nothing changed.
    void setUserData(std::uint32_t sessionId, std::string const& key, std::string const& value, bool respectUser,
                     bool respectDevice, ChangeAnswer done);
    std::string getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                            bool respectDevice) const;

    static TimePoint defaultClock();

    static constexpr std::size_t MAX_USERS = UserDirectory::MAX_USERS;
    // Changes that wait while one is written: each holds a user record
    // within the bounds of a user, and a screen makes one at a time.
    static constexpr std::size_t MAX_WAITING_CHANGES = 64;
    // Digests a user's password history keeps, the newest.
    static constexpr std::size_t MAX_PASSWORD_HISTORY = 64;
    static constexpr char const* FULL_NAME_VARIABLE = OperatorSessions::FULL_NAME_VARIABLE;
    static constexpr char const* IS_ONLINE_VARIABLE = OperatorSessions::IS_ONLINE_VARIABLE;
    static constexpr char const* INACTIVE_SECONDS_VARIABLE = OperatorSessions::INACTIVE_SECONDS_VARIABLE;

private:
    // A change as decided when its turn comes: refused with the code (no
    // apply), or made by apply, which makes the same change on the copy that
    // is written and, once that is on disk, on the users in memory.
    struct ChangeDecision {
        ChangeDecision(UserServerError refusal = UserServerError::NotAvailable) : code(refusal) {}
        explicit ChangeDecision(std::function<void(UserDirectory&)> apply, std::function<void()> afterTakenIn = {},
                                std::optional<std::string> deletedProjectUser = {})
            : apply(std::move(apply)),
              afterTakenIn(std::move(afterTakenIn)),
              deletedProjectUser(std::move(deletedProjectUser)) {}

        UserServerError code = UserServerError::Ok;
        std::function<void(UserDirectory&)> apply;
        std::function<void()> afterTakenIn;
        std::optional<std::string> deletedProjectUser;
        // A write of its own that the change (or the refusal) is answered
        // after, once it is on disk (a deleted user's per-user data, a lock
        // that a wrong password set): given the answer.
        std::function<void(std::function<void()> answer)> beforeAnswer;
    };
    void enqueue(std::function<ChangeDecision()> decide, ChangeAnswer done);
    // Whether the session's user may change any user at all (asked before
    // the target is looked up).
    bool mayAct(std::uint32_t sessionId, std::string_view target) const;
    bool mayChange(std::uint32_t sessionId, UserDefinition const* before, UserDefinition const* after) const;
    void followOnSessions(UserDefinition const& before, UserDefinition const& after, bool passwordSet);
    void claimOwnTags();
    std::string userKey(std::uint32_t sessionId, bool respectUser) const;

    ConfigurationMap const configuration;
    Clock const now;
    Policies policies;
    // Before the parts that refer to it, which go first.
    UserDirectory directory;
    OperatorSessions sessions;
    OwnTagsClaim claimTags;
    std::optional<std::vector<std::string>> claimed;
    // Any session may send records past their bounds, or changes it may
    // not make: a few lines a minute.
    mutable LogRepeatLimiter refusedLines;
    // Changes take their turn and are answered once on disk.
    ChangesOnDisk changes;
    // Last: written out when the store goes, after the writer has stopped.
    UserAccountFiles accountFiles;
    PerUserData userData;
};

}  // namespace OstrelIot::UserManagement
