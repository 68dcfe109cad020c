// The user store on real files in a temporary folder: the merge of the
// project's users with the runtime user file, user changes, logins with the
// current-user variables, and the per-user data.
#include "Policies.hpp"
#include "UserFiles.hpp"
#include "UserManagementStore.hpp"

#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <future>
#include <optional>

using namespace OstrelIot;
using namespace OstrelIot::UserManagement;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;
using testing::ElementsAre;

namespace {

UserDefinition user(std::string id, std::string name, std::vector<std::string> groups = {}) {
    UserDefinition result;
    result.ID = std::move(id);
    result.Name = std::move(name);
    result.Password = passwordDigest(result.Name);
    result.AssignedGroups = std::move(groups);
    return result;
}

// A store without loops answers a change before it returns.
template <class Change>
UserServerError answerOf(Change&& change) {
    std::optional<UserServerError> answer;
    change([&answer](UserServerError code) { answer = code; });
    EXPECT_TRUE(answer.has_value()) << "answered before the change returned";
    return answer.value_or(UserServerError::NotAvailable);
}

UserServerError addOrUpdateUserDefinition(UserManagementStore& store, UserDefinition user, std::uint32_t sessionId) {
    return answerOf([&](auto done) { store.addOrUpdateUserDefinition(std::move(user), sessionId, done); });
}

UserServerError deleteUserDefinitionById(UserManagementStore& store, std::string const& id, std::uint32_t sessionId) {
    return answerOf([&](auto done) { store.deleteUserDefinitionById(id, sessionId, done); });
}

UserServerError changeUserPassword(UserManagementStore& store, std::string const& name, std::string const& oldPassword,
                                   std::string const& newPassword) {
    return answerOf([&](auto done) { store.changeUserPassword(name, oldPassword, newPassword, done); });
}

UserServerError setUserData(UserManagementStore& store, std::uint32_t sessionId, std::string const& key,
                            std::string const& value, bool respectUser, bool respectDevice) {
    return answerOf([&](auto done) { store.setUserData(sessionId, key, value, respectUser, respectDevice, done); });
}

std::vector<std::string> namesOf(std::vector<UserDefinition> const& users) {
    std::vector<std::string> names;
    for (auto const& entry : users) names.push_back(entry.ID + ":" + entry.Name);
    return names;
}

TEST(UserMerge, Table) {
    auto runtimeCopy = [](UserDefinition entry, bool isRuntime) {
        entry.IsRuntimeUser = isRuntime;
        entry.FailedLoginCount = 2;
        entry.IsDisabled = true;
        entry.PasswordHistory = {"h"};
        entry.LastLogin = TimePoint{std::chrono::milliseconds(5)};
        return entry;
    };
    struct Case {
        char const* what;
        std::vector<UserDefinition> project;
        std::vector<UserDefinition> runtime;
        std::vector<std::string> expected;
    };
    std::vector<Case> const cases{
        {"the first of two equal ids", {user("1", "a"), user("1", "b")}, {}, {"1:a"}},
        {"a project user only used at run time keeps his project fields",
         {user("1", "a")},
         {runtimeCopy(user("1", "renamed"), false)},
         {"1:a"}},
        {"a runtime user wins whole", {user("1", "a")}, {runtimeCopy(user("1", "renamed"), true)}, {"1:renamed"}},
        {"a runtime user the project no longer has stays", {}, {runtimeCopy(user("2", "new"), true)}, {"2:new"}},
        {"a used project user the project no longer has goes", {}, {runtimeCopy(user("2", "old"), false)}, {}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(namesOf(mergeUserDefinitions(c.project, c.runtime)), c.expected) << c.what;
    }

    // A lock from run time is lifted by the next start; the count, history
    // and times come back.
    auto const merged = mergeUserDefinitions({user("1", "a")}, {runtimeCopy(user("1", "a"), false)});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_FALSE(merged[0].IsDisabled);
    EXPECT_EQ(merged[0].FailedLoginCount, 2);
    EXPECT_EQ(merged[0].PasswordHistory, std::vector<std::string>{"h"});
    EXPECT_EQ(merged[0].LastLogin, TimePoint{std::chrono::milliseconds(5)});
    auto const whole = mergeUserDefinitions({user("1", "a")}, {runtimeCopy(user("1", "a"), true)});
    EXPECT_TRUE(whole[0].IsDisabled);
}

struct TagWrite {
    std::string tagId;
    TagValue value;
    std::uint32_t session;
    bool operator==(TagWrite const&) const = default;
};

class UserStore : public ::testing::Test {
protected:
    OstrelIot::Testing::TempDirectory folder;
    UserFilePaths paths{folder / "db" / "UserManagementConfigRuntime.json", folder / "UserManagementConfig.json",
                        folder / "UserData.json"};
    std::vector<TagWrite> writes;
    // The tag service refuses every write (its queue full).
    bool refuseWrites = false;
    TimePoint clock{std::chrono::hours(24 * 20000)};

    std::vector<UserGroup> const groups{
        {.ID = "g-admin",
         .Name = "Administrators",
         .AssignedRights = {{"1", "Granted"}, {" +7x", "Granted"}, {"oops", "Granted"}, {"3", "Denied"}},
         .AssignedAreas = {{"10", "Granted"}},
         .TagID = 1010},
        {.ID = "g-ops", .Name = "Operators", .AssignedRights = {{"1", "Granted"}}, .TagID = 1011},
        {.ID = "g-ops", .Name = "second of the same id"},
    };

    std::unique_ptr<UserManagementStore> makeStore(std::vector<UserDefinition> const& projectUsers,
                                                   std::size_t maxUsers = 3, StoreLoops loops = {}) {
        auto store = std::make_unique<UserManagementStore>(
            ConfigurationMap{}, paths,
            [this](std::string const& tagId, TagValue const& value, std::uint32_t session) {
                writes.push_back({tagId, value, session});
                return !refuseWrites;
            },
            [this] { return clock; }, maxUsers, std::move(loops));
        store->setUserDefinitions(projectUsers);
        store->setUserGroups(groups);
        store->setUserAccountPolicies({{static_cast<UserAccountPolicyType>(1), "", 3}});
        store->setUserPasswordPolicies(
            {{static_cast<UserPasswordPolicyType>(7), "", 1}, {static_cast<UserPasswordPolicyType>(8), "", 6}});
        store->onTagDefinitionsUpdated({
            {.id = "3_1", .name = "__CurrentUser_FullName"},
            {.id = "1_2", .name = "__CurrentUser_IsOnline"},
            {.id = "1_10", .name = "AdminFlag", .designerTagId = 1010},
            {.id = "1_11", .name = "OperatorFlag", .designerTagId = 1011},
        });
        return store;
    }
    std::vector<UserDefinition> projectUsers() const {
        auto ada = user("u-ada", "ada", {"g-admin", "g-ops"});
        ada.FullName = "Ada Admin";
        return {ada, user("u-bob", "bob", {"g-ops"})};
    }
    nlohmann::json runtimeFile() const { return nlohmann::json::parse(readTextFile(paths.runtimeUsers)); }
    UserSession login(UserManagementStore& store, std::string const& name, std::string const& password,
                      std::uint32_t session) {
        return store.login({name, passwordDigest(password), session});
    }
};

TEST_F(UserStore, LoginAnswersRightsAndAreasAndWritesTheVariablesOfItsSessionOnly) {
    OstrelIot::Testing::LogCapture log;
    auto store = makeStore(projectUsers());
    auto const session = login(*store, "ADA", "ada", 7);
    EXPECT_EQ(session.errorCode, 0);
    EXPECT_EQ(session.userSessionId, "u-ada");
    EXPECT_EQ(session.fullName, "Ada Admin");
    // " +7x" reads as 7 as it always has; "oops" is skipped with a warning.
    EXPECT_THAT(session.rights, ElementsAre(1, 7, 1));
    EXPECT_THAT(session.areas, ElementsAre(10));
    EXPECT_TRUE(log.contains("user-management: Right \"oops\" granted to user \"ada\" is no number; skipped"));
    EXPECT_EQ(writes, (std::vector<TagWrite>{{"1_10", TagValue(true), 7},
                                             {"1_11", TagValue(true), 7},
                                             {"3_1", TagValue("Ada Admin"), 7},
                                             {"1_2", TagValue(true), 7}}));
    EXPECT_EQ(store->getCurrentUserSession(7).name, "ada");
    EXPECT_EQ(store->getCurrentUserSession(8), UserSession{});
    EXPECT_EQ(runtimeFile()[0]["LastLogin"], "2024-10-04T00:00:00.000");

    // The same session as bob: the flag ada's login set that bob's does not
    // goes false first, bob has no full name.
    writes.clear();
    EXPECT_EQ(login(*store, "bob", "bob", 7).errorCode, 0);
    EXPECT_EQ(writes, (std::vector<TagWrite>{{"1_10", TagValue(false), 7},
                                             {"1_11", TagValue(true), 7},
                                             {"3_1", TagValue("bob"), 7},
                                             {"1_2", TagValue(true), 7}}));
    writes.clear();
    store->onSessionClosed(7);
    EXPECT_EQ(writes, (std::vector<TagWrite>{
                          {"1_11", TagValue(false), 7}, {"3_1", TagValue(""), 7}, {"1_2", TagValue(false), 7}}));
    writes.clear();
    EXPECT_TRUE(store->logout(7)) << "nobody logged in: nothing to write";
    EXPECT_TRUE(writes.empty());
}

// A login notes its time in memory; the file is written only when the
// login changed what it keeps for a reason of its own (the failure count,
// the password's first date): logins every second must not rewrite every
// user every second.
TEST_F(UserStore, ALoginWritesTheUserFileOnlyWhenItChangedMoreThanItsTime) {
    auto store = makeStore(projectUsers());
    struct Step {
        char const* what;
        char const* password;
        bool written;
    };
    auto const fileText = [&] {
        return std::filesystem::exists(paths.runtimeUsers) ? readTextFile(paths.runtimeUsers) : std::string();
    };
    for (auto const& step : std::initializer_list<Step>{
             {"the first login dates the password", "bob", true},
             {"a second login", "bob", false},
             {"a wrong password", "wrong", true},
             {"the right one resets the count", "bob", true},
             {"a third login", "bob", false},
         }) {
        auto const before = fileText();
        clock += std::chrono::minutes(1);
        login(*store, "bob", step.password, 7);
        EXPECT_EQ(fileText() != before, step.written) << step.what;
    }
}

// A logout says whether the tag service took the writes of the session's
// current-user tags: a logout answered as done has them queued. The user is
// logged out whether or not they were taken.
TEST_F(UserStore, ALogoutSaysWhetherItsTagWritesWereTaken) {
    auto store = makeStore(projectUsers());
    for (bool const refused : {false, true}) {
        ASSERT_EQ(login(*store, "ada", "ada", 7).errorCode, 0);
        writes.clear();
        refuseWrites = refused;
        EXPECT_EQ(store->logout(7), !refused) << refused;
        EXPECT_EQ(writes.size(), 4u) << "every write tried: " << refused;
        EXPECT_EQ(store->getCurrentUserSession(7), UserSession{}) << refused;
        refuseWrites = false;
    }
}

TEST_F(UserStore, LockoutOnTheThirdFailureThenDisabledWhateverThePassword) {
    auto store = makeStore(projectUsers());
    EXPECT_EQ(login(*store, "bob", "x", 1).errorCode, 2);
    EXPECT_EQ(login(*store, "bob", "x", 1).errorCode, 2);
    EXPECT_EQ(login(*store, "bob", "x", 1).errorCode, 3);
    EXPECT_EQ(login(*store, "bob", "bob", 1).errorCode, 4);
    EXPECT_EQ(login(*store, "nobody", "bob", 1).errorCode, 2);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(runtimeFile()[1]["FailedLoginCount"], 3);
    EXPECT_EQ(runtimeFile()[1]["IsDisabled"], true);

    // The next start lifts the lock but keeps the count: one more failure locks again.
    store = makeStore(projectUsers());
    EXPECT_EQ(login(*store, "bob", "x", 1).errorCode, 3);
}

TEST_F(UserStore, CreateChangeAndDeleteUsers) {
    // The project's file as the engineering tool wrote it: its digests stay
    // as they are, and no digest of the running users is ever added.
    auto const projectFile = nlohmann::json::parse(R"({"Users": [
        {"ID": "u-ada", "Name": "ada", "Password": "project-digest-ada"},
        {"ID": "u-bob", "Name": "bob", "Password": "project-digest-bob"}],
        "Groups": [{"ID": "kept"}], "AccountPolicies": [1], "PasswordPolicies": [2]})");
    writeTextFile(paths.projectUsers, projectFile.dump());
    auto store = makeStore(projectUsers());
    // Ada, an administrator, changes the users from session 9.
    ASSERT_EQ(login(*store, "ada", "ada", 9).errorCode, 0);
    auto carl = user("", "Carl");
    carl.Password = "carl-secret";
    EXPECT_EQ(addOrUpdateUserDefinition(*store, user("", "ADA"), 9), UserServerError::UserExists);
    auto shortPassword = carl;
    shortPassword.Password = "short";
    EXPECT_EQ(addOrUpdateUserDefinition(*store, shortPassword, 9), UserServerError::PasswordRuleBroken);
    EXPECT_EQ(addOrUpdateUserDefinition(*store, carl, 9), UserServerError::Ok);
    EXPECT_EQ(addOrUpdateUserDefinition(*store, user("", "dora"), 9), UserServerError::InvalidData)
        << "the store of this test takes three users";
    auto const users = store->getUserDefinitions();
    ASSERT_EQ(users.size(), 3u);
    auto const carlId = users[2].ID;
    EXPECT_THAT(carlId, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(users[2].Password, passwordDigest("carl-secret"));
    EXPECT_TRUE(users[2].IsRuntimeUser);
    struct stat status {};
    ASSERT_EQ(::stat(paths.runtimeUsers.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // An update of an unknown id, then of carl while he is logged in.
    EXPECT_EQ(addOrUpdateUserDefinition(*store, user("no-such-id", "x"), 9), UserServerError::NotAvailable);
    EXPECT_EQ(login(*store, "carl", "carl-secret", 4).errorCode, 0);
    writes.clear();
    auto renamed = user(carlId, "carl");
    renamed.FullName = "Carl Renamed";
    renamed.Password = "";
    EXPECT_EQ(addOrUpdateUserDefinition(*store, renamed, 9), UserServerError::Ok);
    EXPECT_EQ(writes, (std::vector<TagWrite>{{"3_1", TagValue("Carl Renamed"), 4}}));
    EXPECT_EQ(login(*store, "carl", "carl-secret", 4).errorCode, 0) << "an empty password keeps the stored one";

    EXPECT_EQ(deleteUserDefinitionById(*store, "no-such-id", 4), UserServerError::UnknownUserId);
    EXPECT_EQ(deleteUserDefinitionById(*store, carlId, 4), UserServerError::OwnUserNotDeletable);
    EXPECT_EQ(setUserData(*store, 4, "k", "v", true, false), UserServerError::Ok);
    EXPECT_EQ(deleteUserDefinitionById(*store, carlId, 9), UserServerError::Ok);
    EXPECT_EQ(nlohmann::json::parse(readTextFile(paths.userData)), nlohmann::json::object());
    EXPECT_EQ(nlohmann::json::parse(readTextFile(paths.projectUsers)), projectFile)
        << "carl was never in the project's file";

    // Bob's password changed at run time; deleting bob takes his entry out
    // of the project's file and leaves ada's as it was.
    ASSERT_EQ(changeUserPassword(*store, "bob", "bob", "changed-at-run-time"), UserServerError::Ok);
    EXPECT_EQ(deleteUserDefinitionById(*store, "u-bob", 9), UserServerError::Ok);
    auto expected = projectFile;
    expected["Users"].erase(1);
    EXPECT_EQ(nlohmann::json::parse(readTextFile(paths.projectUsers)), expected);
    EXPECT_EQ(readTextFile(paths.projectUsers).find(passwordDigest("changed-at-run-time")), std::string::npos);
    EXPECT_EQ(runtimeFile().size(), 1u);
}

// Who may change whom: the acting user must hold every right and area the
// changed user holds before and after; the built-in accounts only change
// themselves; an own password changes only with the old one.
TEST_F(UserStore, NoAccountGainsMoreThanTheUserWhoChangesIt) {
    auto admin = user(std::string(BUILT_IN_ADMINISTRATOR_ID), "admin", {"g-admin"});
    auto service = user(std::string(BUILT_IN_SERVICE_ID), "service", {"g-admin"});
    auto ada = user("u-ada", "ada", {"g-admin", "g-ops"});
    auto bob = user("u-bob", "bob", {"g-ops"});
    auto nil = user("u-nil", "nil");
    struct Case {
        char const* what;
        char const* actor;  // logged in on session 1, or nobody
        std::function<UserServerError(UserManagementStore&)> change;
        UserServerError expected;
    };
    auto update = [](UserDefinition changed) {
        changed.Password.clear();
        return [changed](UserManagementStore& store) { return addOrUpdateUserDefinition(store, changed, 1); };
    };
    auto withGroups = [](UserDefinition changed, std::vector<std::string> groups) {
        changed.AssignedGroups = std::move(groups);
        return changed;
    };
    auto disabled = [](UserDefinition changed) {
        changed.IsDisabled = true;
        return changed;
    };
    auto remove = [](std::string id) {
        return [id](UserManagementStore& store) { return deleteUserDefinitionById(store, id, 1); };
    };
    auto create = [](std::vector<std::string> groups) {
        return [groups](UserManagementStore& store) {
            return addOrUpdateUserDefinition(store, user("", "new", groups), 1);
        };
    };
    auto const ok = UserServerError::Ok;
    auto const notPermitted = UserServerError::NotPermitted;
    std::vector<Case> const cases{
        {"nobody logged in creates", nullptr, create({}), notPermitted},
        {"nobody logged in deletes", nullptr, remove("u-nil"), notPermitted},
        {"an operator makes himself an administrator", "bob", update(withGroups(bob, {"g-ops", "g-admin"})),
         notPermitted},
        {"an operator makes another an administrator", "bob", update(withGroups(nil, {"g-admin"})), notPermitted},
        {"an operator creates an administrator", "bob", create({"g-admin"}), notPermitted},
        {"an operator creates an operator", "bob", create({"g-ops"}), ok},
        {"an operator creates a user in a group that does not exist", "bob", create({"g-later"}), notPermitted},
        {"an operator disables an administrator", "bob", update(disabled(ada)), notPermitted},
        {"an operator deletes an administrator", "bob", remove("u-ada"), notPermitted},
        {"an operator deletes the service account", "bob", remove(std::string(BUILT_IN_SERVICE_ID)), notPermitted},
        {"a user without rights deletes one without rights", "nil", remove("u-nil2"), ok},
        {"an operator changes his own name", "bob", update(user("u-bob", "robert", {"g-ops"})), ok},
        {"an operator sets his own password without the old one", "bob",
         [&](UserManagementStore& store) { return addOrUpdateUserDefinition(store, bob, 1); }, notPermitted},
        {"an administrator sets an operator's password", "ada",
         [&](UserManagementStore& store) { return addOrUpdateUserDefinition(store, bob, 1); }, ok},
        {"an administrator makes an operator an administrator", "ada", update(withGroups(bob, {"g-admin"})), ok},
        {"an administrator deletes an operator", "ada", remove("u-bob"), ok},
        {"an administrator changes the built-in admin", "ada", update(admin), notPermitted},
        {"an administrator deletes the built-in service account", "ada", remove(std::string(BUILT_IN_SERVICE_ID)),
         notPermitted},
        {"the built-in admin changes himself", "admin", update(user(admin.ID, "admin", {"g-admin"})), ok},
        {"the built-in admin disables himself", "admin", update(disabled(admin)), notPermitted},
        // Rights and areas are sets: a right that two groups grant counts once.
        {"an administrator creates a user in two groups that grant one right both", "admin",
         create({"g-admin", "g-ops"}), ok},
        {"an administrator puts an operator in two groups that grant one right both", "admin",
         update(withGroups(bob, {"g-ops", "g-admin"})), ok},
        // A name a login would match belongs to one user only.
        {"an operator renames himself to an administrator's name", "bob", update(user("u-bob", "ADA", {"g-ops"})),
         UserServerError::UserExists},
        {"an administrator renames an operator to another user's name", "ada", update(user("u-bob", "Nil", {"g-ops"})),
         UserServerError::UserExists},
        {"an operator renames himself in other case", "bob", update(user("u-bob", "BOB", {"g-ops"})), ok},
    };
    for (auto const& c : cases) {
        auto nil2 = user("u-nil2", "nil2");
        std::filesystem::remove(paths.runtimeUsers);  // each case from the project's users
        auto store = makeStore({admin, service, ada, bob, nil, nil2}, 100);
        if (c.actor) {
            ASSERT_EQ(login(*store, c.actor, c.actor, 1).errorCode, 0) << c.what;
        }
        OstrelIot::Testing::LogCapture log;
        auto const before = store->getUserDefinitions();
        EXPECT_EQ(c.change(*store), c.expected) << c.what;
        if (c.expected == notPermitted) {
            EXPECT_EQ(store->getUserDefinitions(), before) << c.what << ": a refusal changes nothing";
            EXPECT_TRUE(log.contains("user-management: User ")) << c.what << ": the refusal is logged";
        }
        if (c.expected == UserServerError::UserExists) {
            EXPECT_EQ(store->getUserDefinitions(), before) << c.what << ": a refusal changes nothing";
            EXPECT_EQ(login(*store, "ada", "ada", 2).userSessionId, "u-ada") << c.what << ": ada logs in as herself";
        }
    }
}

// A new name (or a changed one) that hides a character or shows as another
// user's is refused: 400 when it holds what no name should (a control
// character anywhere, a line break, a writing direction control, a format
// character the comparison keeps, a blank that is no white space, text that
// is no UTF-8, a name that shows no character), 6 when it looks
// like an existing name once folded by compatibility and case. A name
// stored before keeps loading, logs in and may be left as it is.
TEST_F(UserStore, ANewNameThatHidesACharacterOrShowsAsAnotherIsRefused) {
    auto admin = user(std::string(BUILT_IN_ADMINISTRATOR_ID), "admin", {"g-admin"});
    auto ada = user("u-ada", "ada", {"g-admin", "g-ops"});
    auto bob = user("u-bob", "bob", {"g-ops"});
    auto eve = user("u-eve", std::string("eve\a", 4), {"g-ops"});  // the project's, as it was
    auto const invalid = UserServerError::InvalidData;
    auto const exists = UserServerError::UserExists;
    auto const ok = UserServerError::Ok;
    auto renamed = [](UserDefinition changed, std::string name) {
        changed.Name = std::move(name);
        changed.Password.clear();
        return changed;
    };
    struct Case {
        char const* what;
        UserDefinition change;  // by ada, logged in on session 1
        UserServerError expected;
    };
    std::vector<Case> const cases{
        {"a NUL at the end", user("", std::string("admin\0", 6)), invalid},
        {"a NUL inside", user("", std::string("ad\0min", 6)), invalid},
        {"a DEL at the end", user("", "carl\x7f"), invalid},
        {"an escape sequence at the start", user("", "\x1b[0mcarl"), invalid},
        {"a tab inside", user("", "car\tl"), invalid},
        {"a C1 control inside", user("", "ca\u0085rl"), invalid},
        {"a C1 control at the end", user("", "carl\u009b"), invalid},
        {"a line separator inside", user("", "ca\u2028rl"), invalid},
        {"a right-to-left override", user("", "\u202enimda"), invalid},
        {"a left-to-right mark", user("", "carl\u200e"), invalid},
        {"an interlinear annotation anchor", user("", "carl\ufff9"), invalid},
        {"bytes that are no UTF-8", user("", "carl\xff"), invalid},
        {"a braille blank at the end", user("", "operator\u2800"), invalid},
        {"a braille blank at the start", user("", "\u2800carl"), invalid},
        {"a braille blank inside", user("", "ca\u2800rl"), invalid},
        {"an empty name", user("", ""), invalid},
        {"only a filler the comparison leaves out", user("", "\u3164"), invalid},
        {"a rename to a NUL at the end", renamed(bob, std::string("bob\0", 4)), invalid},
        {"full-width letters", user("", "\uff41\uff44\uff4d\uff49\uff4e"), exists},
        {"full-width capitals", user("", "\uff21\uff24\uff21"), exists},
        {"a small capital", user("", "\u1d00dmin"), exists},
        {"small capitals only", user("", "\u1d00\u1d05\u1d00"), exists},
        {"a small capital B", user("", "\u0299ob"), exists},
        {"a modifier small capital", user("", "adm\u1da6n"), exists},
        {"a rename to another's name in full width", renamed(bob, "\uff41\uff44\uff41"), exists},
        // Capitals that look like capitals of another script or like
        // another letter: a Greek capital Nu, Greek and Cyrillic capitals,
        // a capital I beside a small l.
        {"a Greek capital Nu", user("", "ADMI\u039d"), exists},
        {"Greek capitals", user("", "\u0391D\u039cI\u039d"), exists},
        {"Cyrillic capitals", user("", "\u0410D\u0410"), exists},
        {"a Cherokee capital", user("", "AD\u13b7IN"), exists},
        {"a private-use character", user("", "carl\ue000"), invalid},
        {"a noncharacter", user("", "carl\uffff"), invalid},
        {"a rename to one's own name in full width", renamed(bob, "\uff42\uff4f\uff42"), ok},
        {"a change of a stored name's user that keeps the name", renamed(eve, eve.Name), ok},
        {"a stored name's user renamed to a clean name", renamed(eve, "eve"), ok},
        {"a name in another script", user("", "\u0437\u043e\u044f"), ok},
        {"a Persian name with a zero-width non-joiner", user("", "\u0645\u06cc\u200c\u0631\u0648"), ok},
    };
    for (auto const& c : cases) {
        std::filesystem::remove(paths.runtimeUsers);  // each case from the project's users
        auto store = makeStore({admin, ada, bob, eve}, 100);
        ASSERT_EQ(login(*store, "ada", "ada", 1).errorCode, 0) << c.what;
        // The stored name logs in as it is.
        EXPECT_EQ(login(*store, eve.Name, eve.Name, 2).errorCode, 0) << c.what;
        OstrelIot::Testing::LogCapture log;
        auto const before = namesOf(store->getUserDefinitions());
        EXPECT_EQ(addOrUpdateUserDefinition(*store, c.change, 1), c.expected) << c.what;
        if (c.expected != ok) {
            EXPECT_EQ(namesOf(store->getUserDefinitions()), before) << c.what << ": a refusal changes nothing";
        }
        if (c.expected == invalid) {
            EXPECT_TRUE(log.contains("user-management: User name ")) << c.what << ": the refusal is logged";
            EXPECT_TRUE(log.contains(" refused: it ")) << c.what << ": with its reason";
        }
    }
    // A capital I beside a small l, both ways.
    std::filesystem::remove(paths.runtimeUsers);
    auto store = makeStore({admin, ada, user("u-lily", "lily", {"g-ops"})}, 100);
    ASSERT_EQ(login(*store, "ada", "ada", 1).errorCode, 0);
    EXPECT_EQ(addOrUpdateUserDefinition(*store, user("", "IiIy"), 1), exists);
    EXPECT_EQ(addOrUpdateUserDefinition(*store, user("", "Iily"), 1), exists);
    EXPECT_EQ(addOrUpdateUserDefinition(*store, user("", "Iockme"), 1), ok);
    EXPECT_EQ(addOrUpdateUserDefinition(*store, user("", "lockme"), 1), exists);
}

TEST_F(UserStore, ChangeUserPassword) {
    auto store = makeStore(projectUsers());
    EXPECT_EQ(changeUserPassword(*store, "nobody", "x", "new-password"), UserServerError::WrongNameOrPassword);
    EXPECT_EQ(changeUserPassword(*store, "Bob", "bob", "short"), UserServerError::PasswordRuleBroken);
    EXPECT_EQ(changeUserPassword(*store, "bob", "bob", "first-new"), UserServerError::Ok);
    EXPECT_EQ(changeUserPassword(*store, "bob", "first-new", "second-new"), UserServerError::Ok);
    EXPECT_EQ(changeUserPassword(*store, "bob", "second-new", "first-new"), UserServerError::PasswordUsedBefore);
    EXPECT_EQ(runtimeFile()[1]["PasswordHistory"].size(), 2u);
    EXPECT_EQ(runtimeFile()[1]["LastPasswordChange"], "2024-10-04T00:00:00.000");
    EXPECT_EQ(login(*store, "bob", "second-new", 1).errorCode, 0);

    // A wrong old password counts toward the lock, and a locked account
    // cannot change its password.
    EXPECT_EQ(changeUserPassword(*store, "bob", "guess1", "whatever1"), UserServerError::WrongNameOrPassword);
    EXPECT_EQ(login(*store, "bob", "guess2", 1).errorCode, 2);
    // The failure that locks answers as a wrong password on this route, once
    // the lock is on disk.
    EXPECT_EQ(changeUserPassword(*store, "bob", "guess3", "whatever1"), UserServerError::WrongNameOrPassword);
    EXPECT_EQ(runtimeFile()[1]["IsDisabled"], true);
    EXPECT_EQ(changeUserPassword(*store, "bob", "second-new", "whatever1"), UserServerError::AccountDisabled);
    EXPECT_EQ(login(*store, "bob", "second-new", 1).errorCode, 4);
}

// A deletion changes two files: the runtime file and the project's own user
// file, from which the user would otherwise come back at the next start.
// When either cannot take it, the deletion answers "not available" and
// neither file nor the users in memory change; the log names the file and
// why, and no digest. A project's user file comes from outside (an upload):
// one nested deeper than the host takes is not read for a deletion, so that
// it is never written back (which recursed once per level and ended the
// process). Once the file is as it should be, the same deletion goes through.
TEST_F(UserStore, ADeletionThatEitherFileCannotTakeIsNotMade) {
    std::string const deep(200'000, '[');
    auto const projectText = R"({"Users": [{"ID": "u-ada", "Name": "ada", "Password": "project-digest-ada"},
        {"ID": "u-bob", "Name": "bob", "Password": "project-digest-bob"}], "Groups": []})";
    auto const deepText = R"({"Users": [{"ID": "u-ada", "Name": "ada", "Password": "project-digest-ada"},
        {"ID": "u-bob", "Name": "bob", "Password": "project-digest-bob"}], "Groups": )" +
                          deep + std::string(deep.size(), ']') + "}";
    auto const folderInPlace = [](std::filesystem::path const& path) {
        std::filesystem::remove(path);
        writeTextFile(path / "inside", "");
    };
    struct Case {
        char const* what;
        std::function<void()> spoil;
        std::string failedFile;
        char const* reason;
    };
    std::vector<Case> const cases{
        {"a project file nested deeper than the host takes", [&] { writeTextFile(paths.projectUsers, deepText); },
         paths.projectUsers.string(), "JSON nested deeper than 64 levels"},
        {"a folder in place of the project file", [&] { folderInPlace(paths.projectUsers); },
         paths.projectUsers.string(), "it is no file"},
        {"a folder in place of the runtime file", [&] { folderInPlace(paths.runtimeUsers); },
         paths.runtimeUsers.string(), "Is a directory"},
    };
    // What stands at a path: a file's text, or a folder.
    auto const standing = [](std::filesystem::path const& path) {
        return std::filesystem::is_directory(path) ? std::string("<folder>") : readTextFile(path);
    };
    for (auto const& c : cases) {
        std::filesystem::remove_all(paths.projectUsers);
        std::filesystem::remove_all(folder / "db");
        writeTextFile(paths.projectUsers, projectText);
        auto store = makeStore(projectUsers());
        ASSERT_EQ(login(*store, "ada", "ada", 9).errorCode, 0);
        ASSERT_EQ(changeUserPassword(*store, "bob", "bob", "bob-at-run-time"), UserServerError::Ok) << c.what;
        c.spoil();
        auto const users = store->getUserDefinitions();
        auto const projectBefore = standing(paths.projectUsers);
        auto const runtimeBefore = standing(paths.runtimeUsers);

        OstrelIot::Testing::LogCapture log;
        EXPECT_EQ(deleteUserDefinitionById(*store, "u-bob", 9), UserServerError::NotAvailable) << c.what;
        EXPECT_EQ(standing(paths.projectUsers), projectBefore) << c.what;
        EXPECT_EQ(standing(paths.runtimeUsers), runtimeBefore) << c.what;
        EXPECT_EQ(store->getUserDefinitions(), users) << c.what;
        EXPECT_EQ(login(*store, "bob", "bob-at-run-time", 1).errorCode, 0) << c.what << ": bob is still there";
        EXPECT_TRUE(log.contains("user-management: Couldn't write user definitions to " + c.failedFile + ": "))
            << c.what << "\n"
            << log.dump();
        EXPECT_TRUE(log.contains(c.reason)) << c.what << "\n" << log.dump();
        for (auto const& digest : {std::string("project-digest-"), passwordDigest("bob-at-run-time")}) {
            EXPECT_FALSE(log.contains(digest)) << c.what << ": a digest in the log\n" << log.dump();
        }

        // Repaired, the deletion goes through and reaches both files.
        std::filesystem::remove_all(paths.projectUsers);
        writeTextFile(paths.projectUsers, projectText);
        std::filesystem::remove_all(paths.runtimeUsers);
        EXPECT_EQ(deleteUserDefinitionById(*store, "u-bob", 9), UserServerError::Ok) << c.what;
        EXPECT_EQ(readTextFile(paths.projectUsers).find("u-bob"), std::string::npos) << c.what;
        EXPECT_EQ(readTextFile(paths.runtimeUsers).find("u-bob"), std::string::npos) << c.what;
    }
}

TEST_F(UserStore, AnUnreadableRuntimeFileIsLoggedAndKeptAsideBeforeTheNextWrite) {
    auto store = makeStore(projectUsers());
    EXPECT_EQ(changeUserPassword(*store, "bob", "bob", "changed-password"), UserServerError::Ok);
    auto const whole = readTextFile(paths.runtimeUsers);
    writeTextFile(paths.runtimeUsers, whole.substr(0, whole.size() / 2));

    OstrelIot::Testing::LogCapture log;
    store = makeStore(projectUsers());
    EXPECT_TRUE(log.containsExactly("user-management: Couldn't read runtime user definitions from " +
                                    paths.runtimeUsers.string()));
    EXPECT_EQ(login(*store, "bob", "bob", 1).errorCode, 0) << "the project's users alone";
    auto const kept = paths.runtimeUsers.string() + ".unreadable-" + std::to_string(clock.time_since_epoch().count());
    EXPECT_EQ(readTextFile(kept), whole.substr(0, whole.size() / 2));
    EXPECT_EQ(runtimeFile().size(), 2u);
}

TEST_F(UserStore, UserDataSlots) {
    auto store = makeStore(projectUsers());
    login(*store, "ada", "ada", 1);
    login(*store, "ada", "ada", 2);
    struct Case {
        std::uint32_t session;
        bool respectUser, respectDevice;
        char const* value;
    };
    // Session 3 is not logged in: with respectUser it shares the slot of all users.
    for (auto const& c : std::vector<Case>{{1, false, false, "everybody"},
                                           {1, true, false, "ada anywhere"},
                                           {1, true, true, "ada on 1"},
                                           {3, false, true, "anybody on 3"}}) {
        EXPECT_EQ(setUserData(*store, c.session, "k", c.value, c.respectUser, c.respectDevice), UserServerError::Ok);
    }
    EXPECT_EQ(store->getUserData(2, "k", false, false), "everybody");
    EXPECT_EQ(store->getUserData(3, "k", true, false), "everybody");
    EXPECT_EQ(store->getUserData(2, "k", true, false), "ada anywhere");
    EXPECT_EQ(store->getUserData(1, "k", true, true), "ada on 1");
    EXPECT_EQ(store->getUserData(2, "k", true, true), "");
    EXPECT_EQ(store->getUserData(3, "k", true, true), "anybody on 3");
    EXPECT_EQ(store->getUserData(1, "never set", false, false), "");

    store->onSessionClosed(1);
    auto const file = nlohmann::json::parse(readTextFile(paths.userData));
    EXPECT_EQ(file["u-ada"], nlohmann::json::parse(R"([[0, {"k": "ada anywhere"}]])"));
    EXPECT_EQ(file[""], nlohmann::json::parse(R"([[0, {"k": "everybody"}], [3, {"k": "anybody on 3"}]])"));

    // Read back by the next store; an unreadable file leaves an empty table.
    store = makeStore(projectUsers());
    EXPECT_EQ(store->getUserData(9, "k", false, false), "everybody");
    writeTextFile(paths.userData, "{\"\": [[0, ");
    OstrelIot::Testing::LogCapture log;
    store = makeStore(projectUsers());
    EXPECT_TRUE(log.containsExactly("user-management: Couldn't read stored user data from " + paths.userData.string()));
    EXPECT_EQ(store->getUserData(9, "k", false, false), "");

    // Bounded: a value beyond the size limit is refused and not kept.
    EXPECT_EQ(setUserData(*store, 9, "big", std::string(UserDataTable::MAX_SLOT_BYTES + 1, 'x'), false, false),
              UserServerError::InvalidData);
    EXPECT_EQ(store->getUserData(9, "big", false, false), "");
}

}  // namespace

namespace {

// Each bound of the per-user data at, below and above its limit: a value is
// stored up to the bound and refused one byte beyond it, nothing of a
// refused value is kept, and removing values makes room again.
TEST(UserDataBounds, Table) {
    using Table = UserDataTable;
    auto const fill = [](Table& table, std::string const& user, std::uint32_t session, std::size_t bytes) {
        // One key of one character and a value of the rest.
        return table.set(user, session, "k", std::string(bytes - 1, 'x'));
    };
    struct Case {
        char const* what;
        std::function<void(Table&)> before;
        std::function<std::optional<std::string_view>(Table&)> attempt;
        std::optional<std::string_view> refusedBy;
    };
    auto const slots = [&](std::string const& user, std::size_t count) {
        return [&, user, count](Table& table) {
            for (std::uint32_t session = 1; session <= count; ++session)
                fill(table, user, session, Table::MAX_SLOT_BYTES);
        };
    };
    auto const users = [&](std::size_t count) {
        return [&, count](Table& table) {
            for (std::size_t user = 0; user < count; ++user) slots("u" + std::to_string(user), 16)(table);
        };
    };
    auto const keys = [](std::size_t count) {
        return [count](Table& table) {
            for (std::size_t key = 0; key < count; ++key) table.set("u", 1, "key" + std::to_string(key), "v");
        };
    };
    // Keys of a few bytes, 100 in a slot (each set copies its slot).
    auto const userKeys = [](std::string const& user, std::size_t count) {
        return [user, count](Table& table) {
            for (std::size_t key = 0; key < count; ++key)
                table.set(user, static_cast<std::uint32_t>(1 + key / 100), std::to_string(key % 100), "");
        };
    };
    auto const nothing = [](Table&) {};
    std::vector<Case> const cases{
        {"a slot just below its bound",
         nothing,
         [&](Table& t) { return fill(t, "", 0, Table::MAX_SLOT_BYTES - 1); },
         {}},
        {"a slot at its bound", nothing, [&](Table& t) { return fill(t, "", 0, Table::MAX_SLOT_BYTES); }, {}},
        {"a slot above its bound", nothing, [&](Table& t) { return fill(t, "", 0, Table::MAX_SLOT_BYTES + 1); },
         "the session's values"},
        {"a full slot takes a replaced value of the same size",
         slots("u", 1),
         [&](Table& t) { return fill(t, "u", 1, Table::MAX_SLOT_BYTES); },
         {}},
        {"the last key of a slot",
         keys(Table::MAX_KEYS_PER_SLOT - 1),
         [](Table& t) { return t.set("u", 1, "last", "v"); },
         {}},
        {"one key more than a slot takes", keys(Table::MAX_KEYS_PER_SLOT),
         [](Table& t) { return t.set("u", 1, "one more", "v"); }, "the session's number of keys"},
        {"a user at his bound", slots("u", 15), [&](Table& t) { return fill(t, "u", 16, Table::MAX_SLOT_BYTES); }, {}},
        {"a user above his bound", slots("u", 16), [&](Table& t) { return fill(t, "u", 17, 2); }, "the user's values"},
        {"all sessions without a login above their bound", slots("", 16), [&](Table& t) { return fill(t, "", 17, 2); },
         "the user's values"},
        {"the table at its bound",
         users(7),
         [&](Table& t) {
             slots("u7", 15)(t);
             return fill(t, "u7", 16, Table::MAX_SLOT_BYTES);
         },
         {}},
        {"the table above its bound", users(8), [&](Table& t) { return fill(t, "u8", 1, 2); }, "all values"},
        {"a slot of control characters at its bound as the file holds them",
         nothing,
         [](Table& t) { return t.set("", 0, "k", std::string((Table::MAX_SLOT_BYTES - 1) / 6, '\x01')); },
         {}},
        {"a slot of control characters above it", nothing,
         [](Table& t) { return t.set("", 0, "k", std::string((Table::MAX_SLOT_BYTES - 1) / 6 + 1, '\x01')); },
         "the session's values"},
        {"a user's last key",
         userKeys("u", Table::MAX_KEYS_PER_USER - 1),
         [](Table& t) { return t.set("u", 999, "last", ""); },
         {}},
        {"one key more than a user takes", userKeys("u", Table::MAX_KEYS_PER_USER),
         [](Table& t) { return t.set("u", 999, "one more", ""); }, "the user's number of keys"},
        {"a user's key replaced when he holds the most",
         userKeys("u", Table::MAX_KEYS_PER_USER),
         [](Table& t) { return t.set("u", 1, "7", "again"); },
         {}},
        {"one key more than the table takes",
         [&](Table& t) {
             for (std::size_t user = 0; user < Table::MAX_KEYS / Table::MAX_KEYS_PER_USER; ++user)
                 userKeys("u" + std::to_string(user), Table::MAX_KEYS_PER_USER)(t);
         },
         [](Table& t) { return t.set("another", 1, "k", ""); }, "the number of all keys"},
    };
    for (auto const& c : cases) {
        Table table;
        c.before(table);
        auto const bytes = table.bytes();
        auto const refused = c.attempt(table);
        EXPECT_EQ(refused, c.refusedBy) << c.what;
        if (refused) {
            EXPECT_EQ(table.bytes(), bytes) << c.what << ": nothing of a refused value is kept";
        }
    }

    // Removing a session or a user gives its keys back.
    Table keyed;
    userKeys("u", Table::MAX_KEYS_PER_USER)(keyed);
    EXPECT_TRUE(keyed.removeSession(1));
    EXPECT_EQ(keyed.keys(), Table::MAX_KEYS_PER_USER - 100);
    EXPECT_EQ(keyed.set("u", 999, "new", ""), std::nullopt);
    EXPECT_TRUE(keyed.removeUser("u"));
    EXPECT_EQ(keyed.keys(), 0u);

    // Removing a session or a user makes room again; a copy keeps its values.
    Table table;
    users(8)(table);
    auto const copy = table;
    EXPECT_TRUE(table.removeSession(3));
    EXPECT_EQ(fill(table, "u9", 1, Table::MAX_SLOT_BYTES), std::nullopt);
    EXPECT_TRUE(table.removeUser("u0"));
    EXPECT_EQ(table.bytes(), (8 * 16 - 8 + 1 - 15) * Table::MAX_SLOT_BYTES);
    EXPECT_EQ(copy.bytes(), Table::MAX_TABLE_BYTES);
    EXPECT_EQ(copy.get("u0", 3, "k")->size(), Table::MAX_SLOT_BYTES - 1);
}

}  // namespace

namespace {

// Only what must survive a restart, or counts toward a lock, reaches the
// runtime user file: an unknown name, a built-in account's wrong password
// and a new password the policies refuse change nothing and write nothing.
TEST_F(UserStore, OnlyChangedRecordsAreWritten) {
    auto users = projectUsers();
    users.push_back(user(std::string(BUILT_IN_SERVICE_ID), "service"));
    auto store = makeStore(users, 10);
    EXPECT_EQ(login(*store, "nobody", "x", 1).errorCode, 2);
    EXPECT_EQ(login(*store, "service", "x", 1).errorCode, 2);
    EXPECT_EQ(changeUserPassword(*store, "bob", "bob", "short"), UserServerError::PasswordRuleBroken);
    EXPECT_FALSE(std::filesystem::exists(paths.runtimeUsers));
    EXPECT_EQ(login(*store, "bob", "x", 1).errorCode, 2);
    EXPECT_EQ(runtimeFile()[1]["FailedLoginCount"], 1);
}

}  // namespace

namespace {

// A user record is bounded field by field: at the limit it is taken, one
// past it refused with the invalid-data code, and a refusal changes nothing.
TEST_F(UserStore, UserRecordsBeyondTheirBoundsAreRefused) {
    using Bounds = DefinitionBounds;
    auto const longText = [](std::size_t characters, char const* character = "x") {
        std::string text;
        for (std::size_t i = 0; i < characters; ++i) text += character;
        return text;
    };
    struct Case {
        char const* what;
        std::function<void(UserDefinition&)> set;
        UserServerError expected;
    };
    std::vector<Case> const cases{
        {"a name at the limit", [&](auto& u) { u.Name = longText(Bounds::MAX_USER_NAME_CHARACTERS); },
         UserServerError::Ok},
        {"a name of four-byte characters at the limit",
         [&](auto& u) { u.Name = longText(Bounds::MAX_USER_NAME_CHARACTERS, "\xF0\x9F\x98\x80"); },
         UserServerError::Ok},
        {"a name past the limit", [&](auto& u) { u.Name = longText(Bounds::MAX_USER_NAME_CHARACTERS + 1); },
         UserServerError::InvalidData},
        {"a full name past the limit", [&](auto& u) { u.FullName = longText(Bounds::MAX_USER_NAME_CHARACTERS + 1); },
         UserServerError::InvalidData},
        {"a description at the limit", [&](auto& u) { u.Description = longText(Bounds::MAX_USER_DESCRIPTION_BYTES); },
         UserServerError::Ok},
        {"a description past the limit",
         [&](auto& u) { u.Description = longText(Bounds::MAX_USER_DESCRIPTION_BYTES + 1); },
         UserServerError::InvalidData},
        {"a description of 200 KiB", [&](auto& u) { u.Description = longText(200 * 1024); },
         UserServerError::InvalidData},
        {"an e-mail past the limit", [&](auto& u) { u.Email = longText(Bounds::MAX_USER_TEXT_CHARACTERS + 1); },
         UserServerError::InvalidData},
        {"a phone number past the limit", [&](auto& u) { u.TelNr = longText(Bounds::MAX_USER_TEXT_CHARACTERS + 1); },
         UserServerError::InvalidData},
        {"a mobile number past the limit", [&](auto& u) { u.CellNr = longText(Bounds::MAX_USER_TEXT_CHARACTERS + 1); },
         UserServerError::InvalidData},
        {"a language past the limit", [&](auto& u) { u.DefLang = longText(Bounds::MAX_USER_TEXT_CHARACTERS + 1); },
         UserServerError::InvalidData},
        {"an ident code past the limit", [&](auto& u) { u.IdentCode = longText(Bounds::MAX_USER_TEXT_CHARACTERS + 1); },
         UserServerError::InvalidData},
        {"a password past the limit", [&](auto& u) { u.Password = longText(Bounds::MAX_USER_TEXT_CHARACTERS + 1); },
         UserServerError::InvalidData},
        {"a group id past the limit",
         [&](auto& u) { u.AssignedGroups = {longText(Bounds::MAX_USER_TEXT_CHARACTERS + 1)}; },
         UserServerError::InvalidData},
        {"too many group ids",
         [&](auto& u) { u.AssignedGroups = std::vector<std::string>(Bounds::MAX_USER_GROUPS + 1, "g-ops"); },
         UserServerError::InvalidData},
    };
    for (auto const& c : cases) {
        for (bool const update : {false, true}) {
            std::filesystem::remove(paths.runtimeUsers);
            auto store = makeStore(projectUsers(), 10);
            ASSERT_EQ(login(*store, "ada", "ada", 1).errorCode, 0);
            auto changed = update ? user("u-bob", "bob", {"g-ops"}) : user("", "carl", {"g-ops"});
            changed.Password = "long-enough";
            c.set(changed);
            auto const before = store->getUserDefinitions();
            EXPECT_EQ(addOrUpdateUserDefinition(*store, changed, 1), c.expected)
                << c.what << (update ? " (update)" : " (create)");
            if (c.expected != UserServerError::Ok) {
                EXPECT_EQ(store->getUserDefinitions(), before) << c.what;
            }
        }
    }

    // The table: one user past the bound is refused the same way.
    std::filesystem::remove(paths.runtimeUsers);
    auto store = makeStore(projectUsers(), 3);
    ASSERT_EQ(login(*store, "ada", "ada", 1).errorCode, 0);
    EXPECT_EQ(addOrUpdateUserDefinition(*store, user("", "carl", {"g-ops"}), 1), UserServerError::Ok);
    EXPECT_EQ(addOrUpdateUserDefinition(*store, user("", "dora", {"g-ops"}), 1), UserServerError::InvalidData);
    EXPECT_EQ(store->getUserDefinitions().size(), 3u);
    EXPECT_EQ(changeUserPassword(*store, "bob", "bob", longText(Bounds::MAX_USER_TEXT_CHARACTERS + 1)),
              UserServerError::InvalidData);
}

// Done means on disk: a change is answered 0 only once the runtime user file
// holds it, and a change that cannot be written answers the failure code and
// leaves the users in memory as they were.
TEST_F(UserStore, AChangeThatCannotBeWrittenIsNotMade) {
    struct Case {
        char const* what;
        std::function<UserServerError(UserManagementStore&)> change;
    };
    std::vector<Case> const cases{
        {"a new user", [](auto& store) { return addOrUpdateUserDefinition(store, user("", "carl", {"g-ops"}), 1); }},
        {"a changed user",
         [](auto& store) { return addOrUpdateUserDefinition(store, user("u-bob", "robert", {"g-ops"}), 1); }},
        {"a deleted user", [](auto& store) { return deleteUserDefinitionById(store, "u-bob", 1); }},
        {"a new password", [](auto& store) { return changeUserPassword(store, "bob", "bob", "new-password"); }},
    };
    for (auto const& c : cases) {
        for (bool const writable : {true, false}) {
            std::filesystem::remove_all(folder / "db");
            auto store = makeStore(projectUsers(), 10);
            ASSERT_EQ(login(*store, "ada", "ada", 1).errorCode, 0);
            std::filesystem::remove_all(folder / "db");
            // A file where the folder should be: no write can land.
            if (!writable) writeTextFile(folder / "db", "");
            auto const before = store->getUserDefinitions();
            OstrelIot::Testing::LogCapture log;
            auto const code = c.change(*store);
            if (writable) {
                EXPECT_EQ(code, UserServerError::Ok) << c.what;
                auto users = store->getUserDefinitions();
                nlohmann::json expected;
                for (auto const& entry : users) expected.push_back(TessalWebUserDefinitionConverter::toJson(entry));
                EXPECT_EQ(runtimeFile(), expected) << c.what << ": on disk when answered";
            } else {
                EXPECT_EQ(code, UserServerError::NotAvailable) << c.what;
                EXPECT_EQ(store->getUserDefinitions(), before) << c.what << ": nothing changed in memory";
                EXPECT_TRUE(log.contains("user-management: Couldn't write user definitions to ")) << c.what;
            }
            std::filesystem::remove_all(folder / "db");
        }
    }
}

// The write of a change runs on the writer's thread. While it is held there
// (here by the test, as by a slow disk) the loop answers logins on the users
// as they were; a second change waits its turn and is decided on the state
// the first one makes; each is answered only once the file holds it; and
// what a login noted meanwhile is kept.
TEST_F(UserStore, ChangesAreWrittenOffTheLoopInTurnAndAnsweredOnceOnDisk) {
    auto const owner = std::make_shared<ServiceAsioHandler>(ServiceName{"user-management"});
    auto const writer = std::make_shared<ServiceAsioHandler>(ServiceName{"user-files"});
    auto store = makeStore(projectUsers(), 10, StoreLoops{owner, writer});
    std::promise<void> release;
    writer->callInContext([held = release.get_future().share()] { held.wait(); });

    std::promise<UserServerError> first;
    std::promise<UserServerError> second;
    auto firstAnswer = first.get_future();
    auto secondAnswer = second.get_future();
    owner->callInContext([&] {
        store->changeUserPassword("bob", "bob", "first-new", [&first](UserServerError code) { first.set_value(code); });
        store->changeUserPassword("bob", "first-new", "second-new",
                                  [&second](UserServerError code) { second.set_value(code); });
    });
    auto const loginOnLoop = [&](std::string const& password, std::uint32_t session) {
        return owner->callInContextReturn<int>([&] { return login(*store, "bob", password, session).errorCode; });
    };
    EXPECT_EQ(loginOnLoop("bob", 5), 0) << "answered while the write is held, on the users as they were";
    EXPECT_EQ(loginOnLoop("wrong", 8), 2);
    EXPECT_EQ(firstAnswer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(secondAnswer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists(paths.runtimeUsers) &&
                 readTextFile(paths.runtimeUsers).find(passwordDigest("first-new")) != std::string::npos);

    release.set_value();
    EXPECT_EQ(firstAnswer.get(), UserServerError::Ok);
    EXPECT_NE(readTextFile(paths.runtimeUsers).find(passwordDigest("first-new")), std::string::npos)
        << "on disk when answered";
    EXPECT_EQ(secondAnswer.get(), UserServerError::Ok) << "decided on the password the first change set";
    auto const bob = owner->callInContextReturn<UserDefinition>([&] {
        for (auto const& entry : store->getUserDefinitions()) {
            if (entry.ID == "u-bob") return entry;
        }
        return UserDefinition{};
    });
    EXPECT_EQ(bob.Password, passwordDigest("second-new"));
    EXPECT_EQ(bob.FailedLoginCount, 1) << "noted by a login during the writes";
    EXPECT_EQ(bob.LastLogin, clock) << "noted by a login during the writes";
    EXPECT_EQ(loginOnLoop("second-new", 6), 0);
    EXPECT_EQ(loginOnLoop("first-new", 7), 2);
    owner->stop();
    store.reset();
    writer->stop();
    auto const stored = readRuntimeUserDefinitions(paths.runtimeUsers);
    auto const written =
        std::find_if(stored.begin(), stored.end(), [](auto const& entry) { return entry.ID == "u-bob"; });
    ASSERT_NE(written, stored.end());
    EXPECT_EQ(written->Password, passwordDigest("second-new"));
    EXPECT_EQ(written->PasswordHistory,
              (std::vector<std::string>{passwordDigest("first-new"), passwordDigest("second-new")}));
}

// A deletion is answered once neither file holds the user: his per-user
// data leaves its file before the answer, also when a save of his is being
// written as he is deleted (that write puts it back first).
TEST_F(UserStore, ADeletedUsersDataHasLeftItsFileWhenTheDeletionIsAnswered) {
    auto const owner = std::make_shared<ServiceAsioHandler>(ServiceName{"user-management"});
    auto const writer = std::make_shared<ServiceAsioHandler>(ServiceName{"user-files"});
    auto store = makeStore(projectUsers(), 10, StoreLoops{owner, writer});
    auto const onLoop = [&](auto change) {
        auto answered = std::make_shared<std::promise<UserServerError>>();
        owner->callInContext([=] { change([answered](UserServerError code) { answered->set_value(code); }); });
        return answered->get_future();
    };
    auto const onDisk = [&](std::string const& value) {
        return std::filesystem::exists(paths.userData) && readTextFile(paths.userData).find(value) != std::string::npos;
    };
    auto const save = [&](std::uint32_t session, std::string const& value) {
        return onLoop([=, &store](auto done) { store->setUserData(session, "k", value, true, false, done); });
    };
    ASSERT_EQ(owner->callInContextReturn<int>([&] { return login(*store, "ada", "ada", 9).errorCode; }), 0);
    ASSERT_EQ(save(9, "ada's screen").get(), UserServerError::Ok);
    auto carl = user("", "carl");
    carl.Password = "carl-secret";
    ASSERT_EQ(onLoop([&](auto done) { store->addOrUpdateUserDefinition(carl, 9, done); }).get(), UserServerError::Ok);
    auto const carlId = owner->callInContextReturn<std::string>([&] { return store->getUserDefinitions().back().ID; });

    struct Case {
        char const* what;
        std::string name;
        std::string id;
        std::uint32_t session;
        bool saveBeingWritten;
    };
    std::vector<Case> const cases{
        {"his data on disk", "bob", "u-bob", 5, false},
        {"a save of his being written", "carl", carlId, 6, true},
    };
    for (auto const& c : cases) {
        auto const value = c.name + "'s screen";
        auto const password = c.name == "carl" ? "carl-secret" : c.name;
        ASSERT_EQ(owner->callInContextReturn<int>([&] { return login(*store, c.name, password, c.session).errorCode; }),
                  0)
            << c.what;
        if (!c.saveBeingWritten) {
            ASSERT_EQ(save(c.session, value).get(), UserServerError::Ok) << c.what;
        }
        std::promise<void> release;
        writer->callInContext([held = release.get_future().share()] { held.wait(); });
        std::future<UserServerError> saved;
        if (c.saveBeingWritten) saved = save(c.session, value);
        auto const onDiskWhenAnswered = std::make_shared<std::promise<bool>>();
        auto deletion = onLoop([&](auto done) {
            store->deleteUserDefinitionById(c.id, 9, [&, done](UserServerError code) {
                onDiskWhenAnswered->set_value(onDisk(value));
                done(code);
            });
        });
        release.set_value();
        if (c.saveBeingWritten) {
            EXPECT_EQ(saved.get(), UserServerError::Ok) << c.what;
        }
        EXPECT_EQ(deletion.get(), UserServerError::Ok) << c.what;
        EXPECT_FALSE(onDiskWhenAnswered->get_future().get()) << c.what << ": on disk when the deletion was answered";
        EXPECT_FALSE(onDisk(value)) << c.what;
        EXPECT_TRUE(onDisk("ada's screen")) << c.what;
        // His session was logged out with the deletion: what it saves next
        // is nobody's, never his again.
        EXPECT_EQ(save(c.session, "saved after").get(), UserServerError::Ok) << c.what;
        EXPECT_FALSE(onDisk(c.id)) << c.what << ": a save under the deleted user";
        EXPECT_TRUE(owner->callInContextReturn<UserSession>([&] { return store->getCurrentUserSession(c.session); })
                        .userSessionId.empty())
            << c.what;
    }
    owner->stop();
    store.reset();
    writer->stop();
}

// No operator session survives a restart: the values bound to one are
// dropped when the file is read, so that they no longer take their user's
// share, and the file is rewritten without them.
TEST_F(UserStore, ValuesOfSessionsThatEndedWithTheLastRunAreDropped) {
    auto const full = std::string(UserDataTable::MAX_SLOT_BYTES - 64, 'x');
    nlohmann::json stale = nlohmann::json::array({nlohmann::json::array({0, {{"shared", "kept"}}})});
    for (std::uint32_t session = 1; session <= 20; ++session) {
        stale.push_back(nlohmann::json::array({session, {{"k", full}}}));
    }
    writeTextFile(paths.userData, nlohmann::json{{"", stale}}.dump());
    auto store = makeStore(projectUsers());
    EXPECT_EQ(store->getUserData(1, "k", false, true), "");
    EXPECT_EQ(store->getUserData(1, "shared", false, false), "kept");
    EXPECT_EQ(setUserData(*store, 1, "screen", "saved", false, false), UserServerError::Ok);
    EXPECT_EQ(store->getUserData(2, "screen", false, false), "saved") << "the share is free again";
    EXPECT_EQ(nlohmann::json::parse(readTextFile(paths.userData)),
              nlohmann::json::parse(R"({"": [[0, {"shared": "kept", "screen": "saved"}]]})"));
}

// The tag store is told which tags the user management writes, whenever
// the definitions or the groups change, and only when that changes.
TEST_F(UserStore, TheTagsItWritesAreClaimedAsTheSystems) {
    auto store = makeStore(projectUsers());
    std::vector<std::vector<std::string>> claims;
    store->setOwnTagsClaim([&claims](std::vector<std::string> const& ids) { claims.push_back(ids); });
    EXPECT_EQ(claims, (std::vector<std::vector<std::string>>{{"1_10", "1_11", "1_2", "3_1"}}));
    store->setUserGroups(groups);
    EXPECT_EQ(claims.size(), 1u) << "nothing changed";
    store->setUserGroups({groups[1]});
    EXPECT_EQ(claims.back(), (std::vector<std::string>{"1_11", "1_2", "3_1"}));
    store->onTagDefinitionsUpdated({{.id = "3_7", .name = "__CurrentUser_FullName"}});
    EXPECT_EQ(claims.back(), (std::vector<std::string>{"3_7"}));
}

}  // namespace

namespace {

// The runtime user file holds every user and must stay under its bound
// with as many users as there may be, each at its bounds: a record that
// keeps every field's bound but is too large as the file holds it (a
// control character takes six bytes there) is refused, and one of the
// largest records admitted, with the password history and dates it gathers
// later, fits a thousand times.
TEST_F(UserStore, AsManyUsersAsThereMayBeAtTheirBoundsFitTheRuntimeUserFile) {
    using Bounds = DefinitionBounds;
    auto store = makeStore(projectUsers(), UserDirectory::MAX_USERS);
    auto const controls = [](std::size_t count) { return std::string(count, '\x01'); };
    UserDefinition atFieldBounds;
    atFieldBounds.Name = controls(Bounds::MAX_USER_NAME_CHARACTERS);
    atFieldBounds.FullName = controls(Bounds::MAX_USER_NAME_CHARACTERS);
    atFieldBounds.Description = controls(Bounds::MAX_USER_DESCRIPTION_BYTES);
    for (auto* text : {&atFieldBounds.Password, &atFieldBounds.Email, &atFieldBounds.TelNr, &atFieldBounds.CellNr,
                       &atFieldBounds.DefLang, &atFieldBounds.IdentCode}) {
        *text = controls(Bounds::MAX_USER_TEXT_CHARACTERS);
    }
    atFieldBounds.AssignedGroups.assign(Bounds::MAX_USER_GROUPS, "g-ops");
    ASSERT_TRUE(Bounds::fault(atFieldBounds).empty());
    EXPECT_GT(UserDirectory::recordBytes(atFieldBounds), UserDirectory::MAX_RECORD_BYTES);
    EXPECT_EQ(answerOf([&](auto done) { store->addOrUpdateUserDefinition(atFieldBounds, 1, done); }),
              UserServerError::InvalidData);

    // One of the largest admitted: groups left out, then its description
    // shortened, until it is.
    auto largest = atFieldBounds;
    while (UserDirectory::recordBytes(largest) > UserDirectory::MAX_RECORD_BYTES && !largest.AssignedGroups.empty()) {
        largest.AssignedGroups.pop_back();
    }
    while (UserDirectory::recordBytes(largest) > UserDirectory::MAX_RECORD_BYTES) {
        largest.Description.resize(largest.Description.size() - 16);
    }
    EXPECT_GT(UserDirectory::recordBytes(largest), UserDirectory::MAX_RECORD_BYTES - 256);
    largest.PasswordHistory.assign(UserManagementStore::MAX_PASSWORD_HISTORY, std::string(28, 'x'));
    largest.LastLogin = clock;
    largest.LastPasswordChange = clock;
    largest.FailedLoginCount = 32767;
    largest.NotificationType = -32768;
    // The array's brackets, each record and the separator between two.
    auto const fileBytes = 4 + UserDirectory::MAX_USERS * (UserDirectory::recordBytes(largest) + 2);
    EXPECT_LT(fileBytes, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
}

}  // namespace

// The user data file names each slot's session; only session 0 lives on.
// A number this table never wrote names an ended session, never the live
// slot by its low 32 bits (4294967296 was read as session 0).
TEST(UserDataFile, OnlyASessionNumberOfExactlyZeroKeepsItsValues) {
    struct Case {
        char const* session;
        bool kept;
    };
    Case const cases[] = {
        {"0", true},           {"-0.0", true},   {"7", false},     {"4294967295", false}, {"4294967296", false},
        {"-1", false},         {"0.5", false},   {"2.9", false},   {"1e300", false},
        {"18446744073709551616", false},
    };
    for (auto const& c : cases) {
        auto const file = nlohmann::json::parse(std::string(R"({"u":[[)") + c.session + R"(,{"k":"v"}]]})");
        std::size_t ended = 0;
        auto const table = UserDataTable::fromJson(file, nullptr, &ended);
        EXPECT_EQ(table.get("u", 0, "k"), c.kept ? std::optional<std::string>("v") : std::nullopt) << c.session;
        EXPECT_EQ(ended, c.kept ? 0u : 1u) << c.session;
    }
    EXPECT_THROW(UserDataTable::fromJson(nlohmann::json::parse(R"({"u":[["0",{"k":"v"}]]})"), nullptr, nullptr),
                 std::runtime_error);
}
