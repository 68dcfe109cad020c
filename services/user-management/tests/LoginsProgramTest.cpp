// The logins of the running ostrel-iot program, through its operator server:
// what a logged-in session may do follows the account as it is now, the
// flags a login set are the ones its end clears, the rules of a change hold
// for the acting user himself, a lock holds through a SIGKILL, and no log
// line holds a session key.
#include "AccountsProgramFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>

using namespace OstrelIot::Testing::Program;

namespace {

// The groups' flag tags: the element ids of "AdministratorsActive" and
// "OperatorsActive".
constexpr char const* ADMINISTRATORS_FLAG = "1_9_0";
constexpr char const* OPERATORS_FLAG = "1_10_0";

class LoginsProgram : public AccountsProgramFixture {};

// An administrator creates a user in the administrators' group, who logs in
// on a session of his own; then the administrator disables him, gives him a
// new password or demotes him. From that moment his session acts as nobody:
// it cannot create a backdoor user, re-enable him or read the user list.
TEST_F(LoginsProgram, ALoginsPowersEndWhenTheAccountIsDisabledGivenANewPasswordOrDemoted) {
    program = installation.start();
    auto admin = adminSession();
    ASSERT_TRUE(admin) << program->logTail();
    struct Case {
        char const* what;
        std::function<nlohmann::json(std::string const& id, std::string const& name)> changed;
    };
    std::vector<Case> const cases{
        {"disabled",
         [](auto const& id, auto const& name) {
             auto form = userForm(id, name, nullptr, {ADMINISTRATORS_GROUP});
             form["isDisabled"] = true;
             return form;
         }},
        {"given a new password", [](auto const& id, auto const& name) {
             return userForm(id, name, "Reset-1234", {ADMINISTRATORS_GROUP});
         }},
        {"demoted to the operators",
         [](auto const& id, auto const& name) { return userForm(id, name, nullptr, {OPERATORS_GROUP}); }},
    };
    int round = 0;
    for (auto const& c : cases) {
        auto const name = "rogue" + std::to_string(++round);
        auto const id = create(*admin, name, "Rogue-1234", {ADMINISTRATORS_GROUP});
        ASSERT_TRUE(id) << c.what;
        auto const rogue = loggedIn(name, "Rogue-1234");
        ASSERT_TRUE(rogue) << c.what;
        auto const before = rogue->post("/GetUserList", nlohmann::json::object());
        ASSERT_TRUE(before && before->status == 200) << c.what << ": " << describe(before);

        ASSERT_EQ(changeCode(change(*admin, c.changed(*id, name))), 0) << c.what;

        auto const backdoor = change(*rogue, userForm(nullptr, "backdoor-" + name, "Back-1234", {ADMINISTRATORS_GROUP}));
        EXPECT_EQ(changeCode(backdoor), 403) << c.what << ": " << describe(backdoor);
        auto reEnabled = userForm(*id, name, nullptr, {ADMINISTRATORS_GROUP});
        EXPECT_EQ(changeCode(change(*rogue, reEnabled)), 403) << c.what;
        auto const list = rogue->post("/GetUserList", nlohmann::json::object());
        EXPECT_TRUE(list && list->status == 403) << c.what << ": " << describe(list);
        auto const users = admin->post("/GetUserList", nlohmann::json::object());
        ASSERT_TRUE(users && users->status == 200);
        EXPECT_EQ(users->body.find("backdoor-"), std::string::npos) << c.what;
    }
}

// A user's own change of his password, with the old one, keeps the session
// he made it on and ends his logins on every other.
TEST_F(LoginsProgram, AnOwnPasswordChangeKeepsItsSessionAndEndsTheOthers) {
    program = installation.start();
    auto admin = adminSession();
    ASSERT_TRUE(admin) << program->logTail();
    ASSERT_TRUE(create(*admin, "carl", "Carl-1234", {OPERATORS_GROUP}));
    auto const own = loggedIn("carl", "Carl-1234");
    auto const other = loggedIn("carl", "Carl-1234");
    ASSERT_TRUE(own && other);
    auto const changed =
        own->post("/ChangeUserPassword", {{"name", "carl"}, {"oldPassword", "Carl-1234"}, {"newPassword", "Carl-5678"}});
    ASSERT_TRUE(changed && changed->body == R"({"d":0})") << describe(changed);
    auto const ownList = own->post("/GetUserList", nlohmann::json::object());
    EXPECT_TRUE(ownList && ownList->status == 200) << describe(ownList);
    auto const otherList = other->post("/GetUserList", nlohmann::json::object());
    EXPECT_TRUE(otherList && otherList->status == 403) << describe(otherList);
}

// The rules of a change, for the acting user too, as one table: no
// password is no password login, nobody lifts his own password flags, and
// no new name is one that exists once white space and case are set aside.
TEST_F(LoginsProgram, AChangeIsRefusedThatWouldOpenAnAccountOrCopyAName) {
    program = installation.start();
    auto admin = adminSession();
    ASSERT_TRUE(admin) << program->logTail();
    auto const operatorSession = loggedIn("operator", "operator");
    ASSERT_TRUE(operatorSession);
    auto ownFlagsLifted = userForm(OPERATOR_ID, "operator", nullptr, {OPERATORS_GROUP});
    ownFlagsLifted["passwordExpires"] = false;  // the project sets it
    struct Case {
        char const* what;
        OperatorSession const* session;
        nlohmann::json form;
        int code;
    };
    std::vector<Case> const cases{
        {"a new user without password", &*admin, userForm(nullptr, "nopass", nullptr, {OPERATORS_GROUP}), 9},
        {"a new user with the empty password", &*admin, userForm(nullptr, "nopass", "", {OPERATORS_GROUP}), 9},
        {"his own password ageing lifted", &*operatorSession, ownFlagsLifted, 403},
        {"a name with trailing white space", &*admin, userForm(nullptr, "admin ", "Admin-1234", {OPERATORS_GROUP}),
         400},
        {"a name with leading white space", &*admin, userForm(nullptr, " carl", "Carl-1234", {OPERATORS_GROUP}), 400},
        {"an existing name in other case", &*admin, userForm(nullptr, "OPERATOR", "Oper-1234", {OPERATORS_GROUP}), 6},
        {"an existing name with a dotless i", &*admin, userForm(nullptr, "adm\u0131n", "Admin-1234", {OPERATORS_GROUP}),
         6},
        {"an existing name with a German sharp s", &*admin,
         userForm(nullptr, "STRASSE", "Strasse-1234", {OPERATORS_GROUP}), 6},
        {"an existing name with a zero-width joiner", &*admin,
         userForm(nullptr, "admin\u200d", "Admin-1234", {OPERATORS_GROUP}), 6},
        {"an existing name with a zero-width space inside", &*admin,
         userForm(nullptr, "oper\u200bator", "Oper-1234", {OPERATORS_GROUP}), 6},
        {"an existing name with a soft hyphen", &*admin,
         userForm(nullptr, "oper\u00adator", "Oper-1234", {OPERATORS_GROUP}), 6},
        {"an existing name with a capital I with a dot", &*admin,
         userForm(nullptr, "ADM\u0130N", "Admin-1234", {OPERATORS_GROUP}), 6},
        {"an existing name with a combining mark", &*admin,
         userForm(nullptr, "adm\u0069\u0307n", "Admin-1234", {OPERATORS_GROUP}), 6},
        {"an existing name in full-width letters", &*admin,
         userForm(nullptr, "\uff41\uff44\uff4d\uff49\uff4e", "Admin-1234", {OPERATORS_GROUP}), 6},
        {"an existing name with a small capital", &*admin,
         userForm(nullptr, "\u1d00dmin", "Admin-1234", {OPERATORS_GROUP}), 6},
        {"a name with a NUL at the end", &*admin,
         userForm(nullptr, std::string("admin\0", 6), "Admin-1234", {OPERATORS_GROUP}), 400},
        {"a name with an escape sequence", &*admin,
         userForm(nullptr, "service\x1b[0m", "Service-1234", {OPERATORS_GROUP}), 400},
        {"a name with a right-to-left override", &*admin,
         userForm(nullptr, "\u202enimda", "Admin-1234", {OPERATORS_GROUP}), 400},
    };
    ASSERT_TRUE(create(*admin, "stra\u00dfe", "Strasse-1234", {OPERATORS_GROUP}));
    for (auto const& c : cases) {
        EXPECT_EQ(changeCode(change(*c.session, c.form)), c.code) << c.what;
    }
    EXPECT_EQ(loginCode(*admin, "nopass", ""), 2);
    auto const list = admin->post("/GetUserList", nlohmann::json::object());
    ASSERT_TRUE(list && list->status == 200);
    EXPECT_EQ(list->body.find("nopass"), std::string::npos);
    EXPECT_EQ(list->body.find("OPERATOR"), std::string::npos);
}

// A user the administrator flagged to change his password at his next
// login logs in and is told so; until he has changed it, his session holds
// no power of his account: no list, no change of any user, his own
// included. The change on that session lifts the hold at once.
TEST_F(LoginsProgram, AUserWhoHasToChangeHisPasswordMayDoNothingElseUntilHeHas) {
    program = installation.start();
    auto admin = adminSession();
    ASSERT_TRUE(admin) << program->logTail();
    auto form = userForm(nullptr, "wes", "Wes-12345", {ADMINISTRATORS_GROUP});
    form["changePassword"] = true;
    ASSERT_EQ(changeCode(change(*admin, form)), 0);
    OperatorSession wes(*program);
    ASSERT_TRUE(wes);
    auto const login = wes.post("/UserLogin", {{"name", "wes"}, {"password", loginText("Wes-12345")}});
    ASSERT_TRUE(login && login->status == 200) << describe(login);
    auto const answer = nlohmann::json::parse(nlohmann::json::parse(login->body)["d"].get<std::string>());
    ASSERT_EQ(answer["errorCode"], 0) << answer;
    EXPECT_EQ(answer["changePassword"], true) << answer;
    std::string wesId = answer["userSessionId"];

    auto ownRecord = userForm(wesId, "wes", nullptr, {ADMINISTRATORS_GROUP});
    ownRecord["changePassword"] = true;
    ownRecord["fullName"] = "Wes";
    struct Case {
        char const* what;
        char const* path;
        nlohmann::json body;
    };
    std::vector<Case> const held{
        {"the user list", "/GetUserList", nlohmann::json::object()},
        {"the group list", "/GetUserGroupList", nlohmann::json::object()},
        {"a new administrator", "/CreateOrModifyUser",
         userChangeBody(userForm(nullptr, "wes-child", "Child-1234", {ADMINISTRATORS_GROUP}))},
        {"a change of another user", "/CreateOrModifyUser",
         userChangeBody(userForm(GUEST_ID, "guest", nullptr, {OPERATORS_GROUP}, "changed by wes"))},
        {"a change of his own record", "/CreateOrModifyUser", userChangeBody(ownRecord)},
        {"a deletion", "/DeleteUser", {{"id", GUEST_ID}}},
    };
    for (auto const& c : held) {
        auto const refused = wes.post(c.path, c.body);
        EXPECT_TRUE(refused && refused->status == 403) << c.what << ": " << describe(refused);
    }

    auto const changed =
        wes.post("/ChangeUserPassword", {{"name", "wes"}, {"oldPassword", "Wes-12345"}, {"newPassword", "Wes-67890"}});
    ASSERT_TRUE(changed && changed->body == R"({"d":0})") << describe(changed);
    auto const list = wes.post("/GetUserList", nlohmann::json::object());
    EXPECT_TRUE(list && list->status == 200) << describe(list);
    EXPECT_EQ(changeCode(change(wes, userForm(nullptr, "wes-child", "Child-1234", {OPERATORS_GROUP}))), 0);
    auto const users = admin->post("/GetUserList", nlohmann::json::object());
    ASSERT_TRUE(users && users->status == 200);
    EXPECT_EQ(users->body.find("changed by wes"), std::string::npos);
}

// A session that may change no user (nobody logged in, or a user held to
// change his password first) is refused alike whether the id it names
// exists or not: it learns nothing of which users there are.
TEST_F(LoginsProgram, ASessionThatMayChangeNobodyLearnsNothingOfWhichIdsExist) {
    program = installation.start();
    auto admin = adminSession();
    ASSERT_TRUE(admin) << program->logTail();
    auto form = userForm(nullptr, "hal", "Hal-12345", {OPERATORS_GROUP});
    form["changePassword"] = true;
    ASSERT_EQ(changeCode(change(*admin, form)), 0);
    OperatorSession const anonymous(*program);
    ASSERT_TRUE(anonymous);
    auto const held = loggedIn("hal", "Hal-12345");
    ASSERT_TRUE(held);
    constexpr char const* UNKNOWN_ID = "11111111-2222-4333-8444-555555555555";
    for (auto const* session : {&anonymous, &*held}) {
        std::vector<std::string> answers;
        for (auto const* id : {GUEST_ID, UNKNOWN_ID}) {
            auto const deletion = session->post("/DeleteUser", {{"id", id}});
            auto const changed = change(*session, userForm(id, "guest", nullptr, {OPERATORS_GROUP}));
            answers.push_back(describe(deletion) + " / " + describe(changed));
            EXPECT_TRUE(deletion && deletion->status == 403) << id << ": " << describe(deletion);
            EXPECT_EQ(changeCode(changed), 403) << id;
        }
        EXPECT_EQ(answers[0], answers[1]);
    }
    // Whoever may change users is told which id is unknown.
    auto const unknown = admin->post("/DeleteUser", {{"id", UNKNOWN_ID}});
    EXPECT_TRUE(unknown && unknown->body == R"({"d":15})") << describe(unknown);
}

// A built-in account is changed only by itself, and even then keeps its
// name and groups: nobody could give back what it gave up.
TEST_F(LoginsProgram, ABuiltInAccountKeepsItsNameAndGroupsEvenAgainstItself) {
    program = installation.start();
    ASSERT_TRUE(adminSession()) << program->logTail();
    auto const service = loggedIn("service", "service");
    ASSERT_TRUE(service);
    auto const own = [](std::string const& name, std::vector<std::string> const& groups) {
        auto form = userForm(SERVICE_ID, name, nullptr, groups, "Built-in service account");
        form["languageId"] = "en-US";
        return form;
    };
    struct Case {
        char const* what;
        nlohmann::json form;
        int code;
    };
    std::vector<Case> const cases{
        {"renamed", own("service2", {ADMINISTRATORS_GROUP}), 403},
        {"without groups", own("service", {}), 403},
        {"moved to the operators", own("service", {OPERATORS_GROUP}), 403},
        {"its name in other case", own("Service", {ADMINISTRATORS_GROUP}), 403},
        {"the same name and groups", own("service", {ADMINISTRATORS_GROUP}), 0},
    };
    for (auto const& c : cases) EXPECT_EQ(changeCode(change(*service, c.form)), c.code) << c.what;
    EXPECT_EQ(loginCode(*service, "service", "service"), 0);
    auto const list = service->post("/GetUserList", nlohmann::json::object());
    ASSERT_TRUE(list && list->status == 200) << describe(list);
    EXPECT_EQ(list->body.find("service2"), std::string::npos);
}

// A disabled account answers as a wrong password does until the password
// is right; a user the runtime file keeps without a password cannot log in.
TEST_F(LoginsProgram, ALoginTellsADisabledAccountOnlyToWhoeverKnowsItsPassword) {
    auto const runtimeFile = installation.databases / "ExamplePlant" / "UserManagementConfigRuntime.json";
    nlohmann::json noPassword{{"ID", "0f3c1f52-8f0e-4d55-9d6b-3a1f2b9e7c10"},
                              {"Name", "nopass"},
                              {"Password", ""},
                              {"FullName", ""},
                              {"Email", ""},
                              {"TelNr", ""},
                              {"CellNr", ""},
                              {"DefLang", ""},
                              {"Description", ""},
                              {"IdentCode", ""},
                              {"NotificationType", 0},
                              {"FailedLoginCount", 0},
                              {"PasswordAgeing", false},
                              {"IsRuntimeUser", true},
                              {"ChangePasswordOnNextLogin", false},
                              {"IsDisabled", false},
                              {"AssignedGroups", nlohmann::json::array({{{"GroupID", OPERATORS_GROUP}}})},
                              {"PasswordHistory", nlohmann::json::array()},
                              {"LastLogin", ""},
                              {"LastPasswordChange", ""}};
    OstrelIot::Testing::writeTextFile(runtimeFile, nlohmann::json::array({noPassword}).dump(4));
    program = installation.start();
    auto admin = adminSession();
    ASSERT_TRUE(admin) << program->logTail();
    struct Case {
        char const* name;
        char const* password;
        int code;
    };
    for (auto const& c : std::initializer_list<Case>{
             {"guest", "wrong", 2},
             {"nobody", "wrong", 2},
             {"guest", "guest", 4},
             {"nopass", "", 2},
         }) {
        EXPECT_EQ(loginCode(*admin, c.name, c.password), c.code) << c.name << " / " << c.password;
    }
}

// A run-time user locked by wrong passwords is locked on disk when the
// lock is answered: a SIGKILL right after the answer does not open him.
TEST_F(LoginsProgram, ALockIsOnDiskWhenItIsAnswered) {
    program = installation.start({}, "locking");
    auto admin = adminSession();
    ASSERT_TRUE(admin) << program->logTail();
    ASSERT_TRUE(create(*admin, "dora", "Dora-1234", {OPERATORS_GROUP}));
    OperatorSession guesser(*program);
    ASSERT_TRUE(guesser);
    EXPECT_EQ(loginCode(guesser, "dora", "guess-1"), 2);
    EXPECT_EQ(loginCode(guesser, "dora", "guess-2"), 2);
    auto const locked = loginCode(guesser, "dora", "guess-3");
    program->signal(SIGKILL);
    ASSERT_EQ(locked, 3);
    ASSERT_TRUE(program->waitForExit());

    program = installation.start({}, "locked");
    admin = adminSession();
    ASSERT_TRUE(admin) << program->logTail();
    EXPECT_EQ(loginCode(*admin, "dora", "Dora-1234"), 4) << "the lock was lost with the kill";
}

// A user logged in on a screen's session: the flags of his groups show on
// it. A group he joins shows at once; when a group is taken from him his
// login ends and every flag it set goes false, whatever his record says
// now.
TEST_F(LoginsProgram, TheFlagsALoginSetAreTheOnesItsEndClears) {
    program = installation.start();
    auto admin = adminSession();
    ASSERT_TRUE(admin) << program->logTail();
    auto const id = create(*admin, "erin", "Erin-1234", {OPERATORS_GROUP});
    ASSERT_TRUE(id);
    OperatorSession session(*program);
    ASSERT_TRUE(session);
    OperatorScreen screen(session);
    nlohmann::json const ids = nlohmann::json::array({ADMINISTRATORS_FLAG, OPERATORS_FLAG});
    auto const registered = session.post("/RegisterTags", {{"tagIds", ids}});
    ASSERT_TRUE(registered && registered->status == 200) << describe(registered);
    ASSERT_EQ(loginCode(session, "erin", "Erin-1234"), 0);
    auto const flags = [&](bool administrators, bool operators) {
        return screen.shows([&](auto const& elements) {
            return OperatorScreen::is(elements, ADMINISTRATORS_FLAG, administrators) &&
                   OperatorScreen::is(elements, OPERATORS_FLAG, operators);
        });
    };
    ASSERT_TRUE(screen.shows([](auto const& elements) { return OperatorScreen::is(elements, OPERATORS_FLAG, true); }))
        << screen.describe();

    ASSERT_EQ(changeCode(change(*admin, userForm(*id, "erin", nullptr, {OPERATORS_GROUP, ADMINISTRATORS_GROUP}))), 0);
    EXPECT_TRUE(flags(true, true)) << "the group he joined:\n" << screen.describe();

    ASSERT_EQ(changeCode(change(*admin, userForm(*id, "erin", nullptr, {OPERATORS_GROUP}))), 0);
    EXPECT_TRUE(flags(false, false)) << "his login ended:\n" << screen.describe();
    auto const list = session.post("/GetUserList", nlohmann::json::object());
    EXPECT_TRUE(list && list->status == 403) << describe(list);
}

// A refused request names its target in the log without the query, where
// the session key travels.
TEST_F(LoginsProgram, NoLogLineHoldsASessionKey) {
    program = installation.start();
    auto admin = adminSession();
    ASSERT_TRUE(admin) << program->logTail();
    auto const key = "sessionId=" + std::to_string(*admin->id);
    auto const refused = roundTrip(
        admin->port, httpRequest("POST", "/GetUserList?" + key, "{}",
                                 "Content-Type: application/json\r\nOrigin: http://elsewhere.example\r\n"
                                 "Referer: http://elsewhere.example/screen?" + key + "\r\n"));
    ASSERT_TRUE(refused && refused->status == 403) << describe(refused);
    ASSERT_TRUE(program->waitForLog("Refused POST \"/GetUserList\"")) << program->logTail();
    EXPECT_EQ(program->log().find(key), std::string::npos) << program->logTail();
}

}  // namespace
