// A user change is answered once user management has it on disk, which can
// take a while for a large user file, and a logout once user management has
// done it: meanwhile the operator server's loop answers every other request.
#include "OperatorServerFixture.hpp"

#include "ostrel/broker/IUserManagementService.hpp"
#include "ostrel/standins/StandinService.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace OstrelIot::TessalWebserver::Testing {

namespace {

// User management whose changes stay unanswered, as while their write is
// under way, until the test gives the answer; a login of any name succeeds
// at once.
class HeldUserManagement : public Standins::StandinService, public IUserManagementService {
public:
    HeldUserManagement() : StandinService("user-management", "user-management", "User Management") {}

    std::size_t held() const {
        std::lock_guard lock(mutex);
        return waiting.size();
    }
    void answer(UserServerError code) {
        std::vector<UserChangeAnswer> answers;
        {
            std::lock_guard lock(mutex);
            answers.swap(waiting);
        }
        for (auto const& done : answers) done(code);
    }

    void setUserDefinitions(std::vector<UserDefinition> const&) override {}
    std::vector<UserDefinition> getUserDefinitions() override { return {}; }
    std::vector<UserGroup> getUserGroups() override { return {}; }
    void setUserGroups(std::vector<UserGroup> const&) override {}
    void setUserAccountPolicies(std::vector<UserAccountPolicy> const&) override {}
    void setUserPasswordPolicies(std::vector<UserPasswordPolicy> const&) override {}
    UserSession login(UserLoginMessage const& message) override {
        UserSession session{};
        session.userSessionId = "u-" + message.name;
        session.name = message.name;
        return session;
    }
    void logout(std::uint32_t, UserChangeAnswer done) override { hold(done); }
    void addOrUpdateUserDefinition(UserDefinition, std::uint32_t, UserChangeAnswer done) override { hold(done); }
    void deleteUserDefinitionById(std::string const&, std::uint32_t, UserChangeAnswer done) override { hold(done); }
    void changeUserPassword(std::string const&, std::string const&, std::string const&, std::uint32_t,
                            UserChangeAnswer done) override {
        hold(done);
    }
    std::vector<UserGroup> getUserGroupsByUserId(std::string const&) override { return {}; }
    void setUserData(std::uint32_t, std::string const&, std::string const&, bool, bool, UserChangeAnswer) override {}
    std::string getUserData(std::uint32_t, std::string const&, bool, bool) override { return {}; }
    UserSession getCurrentUserSession(std::uint32_t) override { return {}; }

private:
    void hold(UserChangeAnswer done) {
        std::lock_guard lock(mutex);
        waiting.push_back(std::move(done));
    }

    mutable std::mutex mutex;
    std::vector<UserChangeAnswer> waiting;
};

class OperatorUserChanges : public OperatorServerTest {
protected:
    OperatorUserChanges() { alsoLoaded = {users}; }

    std::shared_ptr<HeldUserManagement> users = std::make_shared<HeldUserManagement>();
};

TEST_F(OperatorUserChanges, OtherRequestsAreAnsweredWhileAChangeWaitsForTheDisk) {
    users->start({});
    startServer();
    struct Case {
        char const* route;
        std::string body;
        UserServerError answer;
        int status;
        std::string reply;
    };
    auto const create = OstrelIot::Testing::Program::userChangeBody(nullptr, "carl", "carl-pw", {}).dump();
    std::vector<Case> const cases{
        {"/ChangeUserPassword", R"({"name":"ada","oldPassword":"ada","newPassword":"new-password"})",
         UserServerError::Ok, 200, R"({"d":0})"},
        {"/ChangeUserPassword", R"({"name":"ada","oldPassword":"ada","newPassword":"new-password"})",
         UserServerError::NotAvailable, 200, R"({"d":99})"},
        {"/CreateOrModifyUser", create, UserServerError::Ok, 200,
         nlohmann::json{{"d", R"({"errorCode":0,"userId":""})"}}.dump()},
        {"/CreateOrModifyUser", create, UserServerError::NotPermitted, 403,
         "not changed: the user logged in on this screen may not change users"},
        {"/DeleteUser", R"({"id":"u-bob"})", UserServerError::Ok, 200, R"({"d":0})"},
        {"/DeleteUser", R"({"id":"u-bob"})", UserServerError::OwnUserNotDeletable, 200, R"({"d":13})"},
        // A logout is answered once the user is logged out and the writes of
        // the session's current-user tags are taken, or refused.
        {"/UserLogout", "", UserServerError::Ok, 200, R"({"d":null})"},
        {"/UserLogout", "", UserServerError::NotAvailable, 503,
         "Couldn't log out: user management is not running or refused the current-user tags' writes"},
    };
    for (auto const& c : cases) {
        auto const session = openSession();
        HttpReply changed;
        std::atomic<bool> answered{false};
        std::thread change([&] {
            changed = post(c.route, c.body, session);
            answered = true;
        });
        ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return users->held() == 1; })) << c.route;

        // The loop is free: a login, a tag write and a new session are
        // answered while the change waits.
        auto const other = openSession();
        auto const login = post("/UserLogin", R"({"name":"bob","password":"bob"})", other);
        EXPECT_EQ(login.status, 200) << c.route;
        EXPECT_EQ(nlohmann::json::parse(login.json().at("d").get<std::string>()).at("name"), "bob") << c.route;
        EXPECT_EQ(post("/WriteTag", R"({"tagId":"2_1_0","value":7})", other).status, 200) << c.route;
        EXPECT_FALSE(answered) << c.route << ": answered before user management";

        users->answer(c.answer);
        change.join();
        EXPECT_EQ(changed.status, c.status) << c.route;
        EXPECT_EQ(changed.body, c.reply) << c.route;
    }
}

}  // namespace

}  // namespace OstrelIot::TessalWebserver::Testing
