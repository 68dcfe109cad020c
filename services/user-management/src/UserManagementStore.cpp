#include "UserManagementStore.hpp"

#include "AccountChangeRule.hpp"
#include "UserFiles.hpp"
#include "UserNames.hpp"

#include <fmt/format.h>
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
      changes(loops.owner, loops.writer, "user-management", MAX_WAITING_CHANGES),
      accountFiles(paths.runtimeUsers, paths.projectUsers, directory, this->now, loops),
      userData(paths.userData, loops) {}

// A change on disk whose answer left while the loop was stopping is taken
// in here, so that the last write of the user file does not drop it.
UserManagementStore::~UserManagementStore() { changes.stop(); }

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

bool UserManagementStore::mayAct(std::uint32_t sessionId, std::string_view target) const {
    auto const* actingId = sessions.userIdOf(sessionId);
    return UserManagement::mayAct(actingId ? directory.findUser(*actingId) : nullptr, sessionId, target, refusedLines);
}

bool UserManagementStore::mayChange(std::uint32_t sessionId, UserDefinition const* before,
                                    UserDefinition const* after) const {
    auto const* actingId = sessions.userIdOf(sessionId);
    return UserManagement::mayChange(directory, actingId ? directory.findUser(*actingId) : nullptr, sessionId, before,
                                     after, refusedLines);
}

// A change that takes from the user what his logins were granted on ends
// them, as a deletion does: disabled, a password set by someone else, a
// group or a right or area taken. Otherwise his sessions show his names and
// his groups' flags as they are now.
void UserManagementStore::followOnSessions(UserDefinition const& before, UserDefinition const& after,
                                           bool passwordSet) {
    auto const holdsAll = [](std::vector<std::int32_t> held, std::vector<std::int32_t> wanted) {
        for (auto* ids : {&held, &wanted}) {
            std::sort(ids->begin(), ids->end());
            ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
        }
        return std::includes(held.begin(), held.end(), wanted.begin(), wanted.end());
    };
    bool const groupTaken =
        std::any_of(before.AssignedGroups.begin(), before.AssignedGroups.end(), [&after](auto const& group) {
            return std::find(after.AssignedGroups.begin(), after.AssignedGroups.end(), group) ==
                   after.AssignedGroups.end();
        });
    bool const grantTaken =
        !holdsAll(directory.getUserAssignedRights(after), directory.getUserAssignedRights(before)) ||
        !holdsAll(directory.getUserAssignedAreas(after), directory.getUserAssignedAreas(before));
    if (after.IsDisabled || passwordSet || groupTaken || grantTaken) return sessions.endLoginsOf(after.ID);
    sessions.userRenamed(after);
    sessions.userRegrouped(after);
}

// A record beyond the bounds is refused before it waits its turn, so that
// what waits is bounded too.
void UserManagementStore::addOrUpdateUserDefinition(UserDefinition user, std::uint32_t sessionId, ChangeAnswer done) {
    auto fault = DefinitionBounds::fault(user);
    if (fault.empty()) {
        if (auto const bytes = UserDirectory::recordBytes(user); bytes > UserDirectory::MAX_RECORD_BYTES) {
            fault = fmt::format("as the user file holds it, it takes {} bytes, more than {}", bytes,
                                UserDirectory::MAX_RECORD_BYTES);
        }
    }
    if (!fault.empty()) {
        if (auto const note = refusedLines.admit("refused")) {
            spdlog::warn("user-management: User {:?} refused: {}{}", std::string_view(user.Name).substr(0, 64), fault,
                         *note);
        }
        return done(UserServerError::InvalidData);
    }
    enqueue(
        [this, user = std::move(user), sessionId]() -> ChangeDecision {
            if (!mayAct(sessionId, user.Name)) return {UserServerError::NotPermitted};
            auto const* stored = user.ID.empty() ? nullptr : directory.findUser(user.ID);
            if (!user.ID.empty() && !stored) return {UserServerError::NotAvailable};
            if (!mayChange(sessionId, stored, &user)) return {UserServerError::NotPermitted};
            if (!user.Password.empty()) {
                if (auto const code = checkPasswordRules(policies.password, user.Password);
                    code != UserServerError::Ok) {
                    return {code};
                }
            }
            // A login takes the user whose name matches: a second user of the same
            // name would take the first one's logins, or lock him out.
            if (auto const holder = directory.getUserIdByName(user.Name); holder && *holder != user.ID) {
                return {UserServerError::UserExists};
            }
            // A new name must not pass for another; the names a project
            // brings, or stored before, are kept as they are.
            if (!stored || stored->Name != user.Name) {
                if (auto const fault = nameFault(user.Name); !fault.empty()) {
                    if (auto const note = refusedLines.admit("name refused")) {
                        spdlog::warn("user-management: User name {} refused: {}{}", quotedForLog(user.Name), fault,
                                     *note);
                    }
                    return {UserServerError::InvalidData};
                }
                if (directory.nameLooksTaken(user.Name, user.ID)) return {UserServerError::UserExists};
            }
            if (stored) {
                return ChangeDecision{[user](UserDirectory& users) {
                                          if (auto* target = users.changeUser(user.ID))
                                              UserDirectory::updateUserDefinition(*target, user);
                                      },
                                      [this, before = *stored, passwordSet = !user.Password.empty()] {
                                          if (auto const* changed = directory.findUser(before.ID))
                                              followOnSessions(before, *changed, passwordSet);
                                      }};
            }
            // No password, no password login: a user created without one
            // could be logged in to with an empty text.
            if (user.Password.empty()) return {UserServerError::PasswordRuleBroken};
            if (auto const code = directory.admits(user); code != UserServerError::Ok) return {code};
            return ChangeDecision{
                [created = UserDirectory::newRuntimeUser(user)](UserDirectory& users) { users.putUser(created); }};
        },
        std::move(done));
}

void UserManagementStore::deleteUserDefinitionById(std::string const& id, std::uint32_t sessionId, ChangeAnswer done) {
    enqueue(
        [this, id, sessionId]() -> ChangeDecision {
            if (!mayAct(sessionId, id)) return {UserServerError::NotPermitted};
            auto const* user = directory.findUser(id);
            if (!user) return {UserServerError::UnknownUserId};
            if (auto const* own = sessions.userIdOf(sessionId); own && *own == id) {
                return {UserServerError::OwnUserNotDeletable};
            }
            if (!mayChange(sessionId, user, nullptr)) return {UserServerError::NotPermitted};
            // His sessions are logged out once the deletion is in force, so
            // that none saves data as him after it has gone. Answered once
            // neither file holds him: his per-user data goes after the user
            // records are synced. Should its write fail (logged), the
            // deletion stands, as the user records hold it, and is answered
            // done; no read sees his data, and the next write of the data
            // file leaves it out.
            ChangeDecision deletion{[id](UserDirectory& users) { users.removeUser(id); },
                                    [this, id] { sessions.endLoginsOf(id); }, id};
            deletion.beforeAnswer = [this, id](std::function<void()> answer) {
                userData.removeUser(id, [answer = std::move(answer)](bool) { answer(); });
            };
            return deletion;
        },
        std::move(done));
}

void UserManagementStore::changeUserPassword(std::string const& name, std::string const& oldPassword,
                                             std::string const& newPassword, std::uint32_t sessionId,
                                             ChangeAnswer done) {
    enqueue(
        [this, name, oldPassword, newPassword, sessionId]() -> ChangeDecision {
            auto const id = directory.getUserIdByName(name);
            if (!id) {
                // The digest and comparison a known name costs, as at a login.
                [[maybe_unused]] auto const same = sameDigest(UNKNOWN_USER_DIGEST, passwordDigest(oldPassword));
                return {UserServerError::WrongNameOrPassword};
            }
            auto const& user = *directory.findUser(*id);
            // A locked account stays locked: its password cannot be changed past
            // the lock, as it cannot log in. Told only to whoever knows the
            // password, as at a login.
            if (user.IsDisabled) {
                return {sameDigest(user.Password, passwordDigest(oldPassword)) ? UserServerError::AccountDisabled
                                                                               : UserServerError::WrongNameOrPassword};
            }
            if (!sameDigest(user.Password, passwordDigest(oldPassword))) {
                // Counted like a failed login, or the route would let anybody try
                // passwords without ever being locked out.
                // The failure that locks the account answers as any wrong
                // password on this route (the lock is told at a login), and
                // only once the lock is on disk, as at a login.
                auto const failuresBefore = user.FailedLoginCount;
                auto& counted = *directory.changeUser(*id);
                ChangeDecision wrong{UserServerError::WrongNameOrPassword};
                if (recordFailedLogin(counted, policies.account) == UserServerError::AccountDisabledNow) {
                    spdlog::warn("user-management: User {:?} is disabled (too many failed logins)",
                                 std::string_view(counted.Name).substr(0, 64));
                    wrong.beforeAnswer = [this](std::function<void()> answer) {
                        accountFiles.changed(WriteBehind::Urgency::Now,
                                             [answer = std::move(answer)](bool) { answer(); });
                    };
                } else if (counted.FailedLoginCount != failuresBefore) {
                    accountFiles.changed(WriteBehind::Urgency::MayWait);
                }
                return wrong;
            }
            if (DefinitionBounds::characters(newPassword) > DefinitionBounds::MAX_USER_TEXT_CHARACTERS)
                return {UserServerError::InvalidData};
            auto code = checkPasswordRules(policies.password, newPassword);
            auto const digest = passwordDigest(newPassword);
            if (code == UserServerError::Ok &&
                std::any_of(user.PasswordHistory.begin(), user.PasswordHistory.end(),
                            [&digest](auto const& used) { return sameDigest(used, digest); })) {
                code = UserServerError::PasswordUsedBefore;
            }
            if (code != UserServerError::Ok) return {code};
            return ChangeDecision{
                [id = *id, digest, changedAt = now()](UserDirectory& users) {
                auto* changed = users.changeUser(id);
                if (!changed) return;
                changed->Password = digest;
                changed->ChangePasswordOnNextLogin = false;
                changed->PasswordHistory.push_back(digest);
                // Every change adds a digest: the oldest go, so that changing a
                // password over and over does not grow the record without bound.
                if (changed->PasswordHistory.size() > MAX_PASSWORD_HISTORY) {
                    changed->PasswordHistory.erase(changed->PasswordHistory.begin(),
                                                   changed->PasswordHistory.end() - MAX_PASSWORD_HISTORY);
                }
                changed->IsRuntimeUser = true;
                changed->LastPasswordChange = changedAt;
            },
                                  // Whoever knew the old password is logged
                                  // out; the session that set the new one, if
                                  // logged in as him, stays.
                                  [this, id = *id, sessionId] {
                                      auto const* own = sessions.userIdOf(sessionId);
                                      sessions.endLoginsOf(id, own && *own == id ? std::optional(sessionId)
                                                                                 : std::nullopt);
                                  }};
        },
        std::move(done));
}

// Changes take their turn: each is decided on the users as the changes
// before it left them, so none is decided on a state that a write still
// under way would change. A flood of changes waits in a bounded queue.
//
// Done means on disk: the change is made on a copy of the users, which is
// written and synced away from the loop; the loop takes the change in, and
// only then the answer goes out (logins and reads go on meanwhile, on the
// users as they were). A change that cannot be written is not made.
void UserManagementStore::enqueue(std::function<ChangeDecision()> decide, ChangeAnswer done) {
    auto decideInTurn = [this, decide = std::move(decide), done]() -> std::optional<ChangesOnDisk::Change> {
        auto decision = decide();
        if (!decision.apply) {
            if (decision.beforeAnswer) {
                decision.beforeAnswer([done, code = decision.code] { done(code); });
            } else {
                done(decision.code);
            }
            return std::nullopt;
        }
        auto changed = directory;
        decision.apply(changed);
        ChangesOnDisk::Change change;
        change.write = accountFiles.changeWrite(changed.records(), decision.deletedProjectUser);
        change.answer = [done, beforeAnswer = std::move(decision.beforeAnswer)](bool written) {
            if (written && beforeAnswer) return beforeAnswer([done] { done(UserServerError::Ok); });
            done(written ? UserServerError::Ok : UserServerError::NotAvailable);
        };
        // What logins noted meanwhile stays: the change is made again on the
        // users in memory, not copied over them.
        change.takeIn = [this, decision = std::move(decision)](bool written) {
            if (written) {
                decision.apply(directory);
                if (decision.afterTakenIn) decision.afterTakenIn();
            }
            accountFiles.settled();
        };
        return change;
    };
    changes.enqueue(std::move(decideInTurn), [done] { done(UserServerError::NotAvailable); });
}

// --- login ---

UserSession UserManagementStore::login(UserLoginMessage const& message) {
    UserSession answer;
    login(message, [&answer](UserSession session) { answer = std::move(session); });
    return answer;
}

// A lock is answered once it is on disk: answered before, a kill would
// let the locked user in again after the restart.
void UserManagementStore::login(UserLoginMessage const& message, std::function<void(UserSession)> done) {
    auto const id = directory.getUserIdByName(message.name);
    if (!id) {
        // The comparison a known name costs, so that the time of the answer
        // does not tell which names exist.
        [[maybe_unused]] auto const same = sameDigest(UNKNOWN_USER_DIGEST, message.password);
        return done(refusedSession(UserServerError::WrongNameOrPassword));
    }
    auto const failuresBefore = directory.findUser(*id)->FailedLoginCount;
    // A disabled account answers as a wrong password does until the
    // password is right: the answer does not tell which names exist and
    // are disabled. Nothing is counted, as nothing more can be locked.
    if (auto const& stored = *directory.findUser(*id); stored.IsDisabled) {
        return done(refusedSession(rightPassword(stored, message.password) ? UserServerError::AccountDisabled
                                                                           : UserServerError::WrongNameOrPassword));
    }
    bool const hadPasswordChange = directory.findUser(*id)->LastPasswordChange.has_value();
    // Every checked login notes something (a failure, the login's time).
    auto& user = *directory.changeUser(*id);
    auto const code = checkUserLoginPassword(user, message.password, policies, now());
    if (code != UserServerError::Ok) {
        if (code == UserServerError::AccountDisabledNow || code == UserServerError::PasswordExpired) {
            spdlog::warn("user-management: User {:?} is disabled ({})", std::string_view(user.Name).substr(0, 64),
                         code == UserServerError::PasswordExpired ? "password expired" : "too many failed logins");
            // Should the write fail (logged), the lock holds in memory all
            // the same: answered as it is.
            return accountFiles.changed(WriteBehind::Urgency::Now,
                                        [done = std::move(done), code](bool) { done(refusedSession(code)); });
        }
        if (user.FailedLoginCount != failuresBefore) accountFiles.changed(WriteBehind::Urgency::MayWait);
        return done(refusedSession(code));
    }
    auto session = sessions.login(message.sessionId, user);
    // The login's time is noted in memory with every login, but written
    // only with the next write that has a reason of its own (a failure
    // count reset, a change): a login every second must not rewrite the
    // whole file every second.
    user.LastLogin = now();
    if (failuresBefore != 0 || !hadPasswordChange) {
        accountFiles.changed(WriteBehind::Urgency::MayWait);
    }
    done(std::move(session));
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
                                      bool respectUser, bool respectDevice, ChangeAnswer done) {
    userData.setUserData(userKey(sessionId, respectUser), respectDevice ? sessionId : 0, key, value, sessionId,
                         std::move(done));
}

std::string UserManagementStore::getUserData(std::uint32_t sessionId, std::string const& key, bool respectUser,
                                             bool respectDevice) const {
    return userData.getUserData(userKey(sessionId, respectUser), respectDevice ? sessionId : 0, key);
}

}  // namespace OstrelIot::UserManagement
