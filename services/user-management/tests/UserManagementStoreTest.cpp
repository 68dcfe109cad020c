// The user store on real files in a temporary folder: the merge of the
// project's users with the runtime user file, user changes, logins with the
// current-user variables, and the per-user data.
#include "Policies.hpp"
#include "UserFiles.hpp"
#include "UserManagementStore.hpp"

#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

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

    std::unique_ptr<UserManagementStore> makeStore(std::vector<UserDefinition> const& projectUsers) {
        auto store = std::make_unique<UserManagementStore>(
            ConfigurationMap{}, paths,
            [this](std::string const& tagId, TagValue const& value, std::uint32_t session) {
                writes.push_back({tagId, value, session});
            },
            [this] { return clock; }, 3);
        store->setUserDefinitions(projectUsers);
        store->setUserGroups(groups);
        store->setUserAccountPolicies({{static_cast<UserAccountPolicyType>(1), "", 3}});
        store->setUserPasswordPolicies({{static_cast<UserPasswordPolicyType>(7), "", 1},
                                        {static_cast<UserPasswordPolicyType>(8), "", 6}});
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

    // The same session as bob: ada's group flags go false first, bob has no full name.
    writes.clear();
    EXPECT_EQ(login(*store, "bob", "bob", 7).errorCode, 0);
    EXPECT_EQ(writes, (std::vector<TagWrite>{{"1_10", TagValue(false), 7},
                                             {"1_11", TagValue(false), 7},
                                             {"1_11", TagValue(true), 7},
                                             {"3_1", TagValue("bob"), 7},
                                             {"1_2", TagValue(true), 7}}));
    writes.clear();
    store->onSessionClosed(7);
    EXPECT_EQ(writes, (std::vector<TagWrite>{{"1_11", TagValue(false), 7},
                                             {"3_1", TagValue(""), 7},
                                             {"1_2", TagValue(false), 7}}));
    writes.clear();
    store->logout(7);
    EXPECT_TRUE(writes.empty());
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
    writeTextFile(paths.projectUsers, R"({"Users": [], "Groups": [{"ID": "kept"}], "AccountPolicies": [1],
                                          "PasswordPolicies": [2]})");
    auto store = makeStore(projectUsers());
    auto carl = user("", "Carl");
    carl.Password = "carl-secret";
    EXPECT_EQ(store->addOrUpdateUserDefinition(user("", "ADA")), UserServerError::UserExists);
    auto shortPassword = carl;
    shortPassword.Password = "short";
    EXPECT_EQ(store->addOrUpdateUserDefinition(shortPassword), UserServerError::PasswordRuleBroken);
    EXPECT_EQ(store->addOrUpdateUserDefinition(carl), UserServerError::Ok);
    EXPECT_EQ(store->addOrUpdateUserDefinition(user("", "dora")), UserServerError::NotAvailable)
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
    EXPECT_EQ(store->addOrUpdateUserDefinition(user("no-such-id", "x")), UserServerError::NotAvailable);
    EXPECT_EQ(login(*store, "carl", "carl-secret", 4).errorCode, 0);
    writes.clear();
    auto renamed = user(carlId, "carl");
    renamed.FullName = "Carl Renamed";
    renamed.Password = "";
    EXPECT_EQ(store->addOrUpdateUserDefinition(renamed), UserServerError::Ok);
    EXPECT_EQ(writes, (std::vector<TagWrite>{{"3_1", TagValue("Carl Renamed"), 4}}));
    EXPECT_EQ(login(*store, "carl", "carl-secret", 4).errorCode, 0) << "an empty password keeps the stored one";

    EXPECT_EQ(store->deleteUserDefinitionById("no-such-id", 4), UserServerError::UnknownUserId);
    EXPECT_EQ(store->deleteUserDefinitionById(carlId, 4), UserServerError::OwnUserNotDeletable);
    store->setUserData(4, "k", "v", true, false);
    EXPECT_EQ(store->deleteUserDefinitionById(carlId, 5), UserServerError::Ok);
    EXPECT_EQ(nlohmann::json::parse(readTextFile(paths.userData)), nlohmann::json::object());
    auto const project = nlohmann::json::parse(readTextFile(paths.projectUsers));
    EXPECT_EQ(project["Users"].size(), 2u);
    EXPECT_EQ(project["Groups"], nlohmann::json::parse(R"([{"ID": "kept"}])"));
    EXPECT_EQ(project["AccountPolicies"], nlohmann::json::parse("[1]"));
    EXPECT_EQ(project["PasswordPolicies"], nlohmann::json::parse("[2]"));

    EXPECT_EQ(store->deleteUserDefinitionById("u-ada", 5), UserServerError::Ok);
    EXPECT_EQ(store->deleteUserDefinitionById("u-bob", 5), UserServerError::Ok);
    EXPECT_TRUE(runtimeFile().is_null());
}

TEST_F(UserStore, ChangeUserPassword) {
    auto store = makeStore(projectUsers());
    EXPECT_EQ(store->changeUserPassword("nobody", "x", "new-password"), UserServerError::WrongNameOrPassword);
    EXPECT_EQ(store->changeUserPassword("Bob", "bob", "short"), UserServerError::PasswordRuleBroken);
    EXPECT_EQ(store->changeUserPassword("bob", "bob", "first-new"), UserServerError::Ok);
    EXPECT_EQ(store->changeUserPassword("bob", "first-new", "second-new"), UserServerError::Ok);
    EXPECT_EQ(store->changeUserPassword("bob", "second-new", "first-new"), UserServerError::PasswordUsedBefore);
    EXPECT_EQ(runtimeFile()[1]["PasswordHistory"].size(), 2u);
    EXPECT_EQ(runtimeFile()[1]["LastPasswordChange"], "2024-10-04T00:00:00.000");
    EXPECT_EQ(login(*store, "bob", "second-new", 1).errorCode, 0);

    // A wrong old password counts toward the lock, and a locked account
    // cannot change its password.
    EXPECT_EQ(store->changeUserPassword("bob", "guess1", "whatever1"), UserServerError::WrongNameOrPassword);
    EXPECT_EQ(login(*store, "bob", "guess2", 1).errorCode, 2);
    EXPECT_EQ(store->changeUserPassword("bob", "guess3", "whatever1"), UserServerError::AccountDisabledNow);
    EXPECT_EQ(store->changeUserPassword("bob", "second-new", "whatever1"), UserServerError::AccountDisabled);
    EXPECT_EQ(login(*store, "bob", "second-new", 1).errorCode, 4);
}

TEST_F(UserStore, AnUnreadableRuntimeFileIsLoggedAndKeptAsideBeforeTheNextWrite) {
    auto store = makeStore(projectUsers());
    EXPECT_EQ(store->changeUserPassword("bob", "bob", "changed-password"), UserServerError::Ok);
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
        store->setUserData(c.session, "k", c.value, c.respectUser, c.respectDevice);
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

    // Bounded: a value beyond the size limit is not kept.
    store->setUserData(9, "big", std::string(UserDataTable::MAX_TEXT_SIZE + 1, 'x'), false, false);
    EXPECT_EQ(store->getUserData(9, "big", false, false), "");
}

}  // namespace
