// The user routes through the ostrel-iot program on a copy of the example
// project: real HTTP requests with curl, the websockets of the operator
// sessions with the npm ws client, restarts of the program.
#include "OperatorTestSupport.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

using namespace OstrelIot::TessalWebserver::Testing;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;
using OstrelIot::Testing::Program::RunningProgramTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the front end sends as a password: the Base64 text of its SHA-1 digest.
std::string digest(std::string const& password) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(password.data(), password.size(), value, &length, EVP_sha1(), nullptr);
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), value, static_cast<int>(length))));
    return text;
}

// The tag elements of the example that follow the login of a session: the
// full name, the online flag and the two group tags.
constexpr char const* FULL_NAME = "3_2_0";
constexpr char const* ONLINE = "1_3_0";
constexpr char const* ADMINISTRATORS = "1_9_0";
constexpr char const* OPERATORS = "1_10_0";

class OperatorUserRoutes : public RunningProgramTest {
public:
    fs::path runtimeUserFile() const {
        return installation.databases / "ExamplePlant" / "UserManagementConfigRuntime.json";
    }

    // Starts the program and waits until the user management holds the
    // project's users.
    void start() {
        startProgram();
        // The host starts the drivers once every subscriber has taken the tag
        // definitions, the user management among them: from then on a login
        // finds the tags of the current-user variables.
        ASSERT_TRUE(outputContains("system: Started service driver-")) << program->logTail();
        // The lists answer logged-in users only; the login polls from an
        // address of its own, so that its failures while the users are not
        // there yet count against none of the test's requests.
        auto const session = openSession();
        EXPECT_TRUE(OstrelIot::Testing::eventually(
            [&] { return login("admin", "admin", session, "127.0.0.9")["errorCode"] == 0; }, 20s))
            << "the users never arrived";
        post("/UserLogout", "", session);
    }
    // Whether a line of the program's output since its start holds the
    // text; waits for it while none does.
    bool outputContains(std::string const& text) { return program->waitForLog(text); }
    void stop() { stopProgram(); }

    // From the given loopback address: failed logins are counted per address.
    HttpReply post(std::string const& path, std::string const& body, std::uint64_t session,
                   std::string const& from = "127.0.0.1") {
        return request("POST", "http://127.0.0.1:" + std::to_string(port) + path, body,
                       {"-H", "sessionid: " + std::to_string(session), "--interface", from});
    }
    // The value of "d", decoded once more where it holds a JSON text.
    nlohmann::json answer(std::string const& path, nlohmann::json const& body, std::uint64_t session,
                          std::string const& from = "127.0.0.1") {
        auto const reply = post(path, body.dump(), session, from);
        EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
        if (reply.status != 200) return {};
        auto const whole = nlohmann::json::parse(reply.body, nullptr, false);
        if (whole.is_discarded() || !whole.contains("d")) {
            ADD_FAILURE() << path << " answered 200 with " << reply.head << reply.body;
            return {};
        }
        auto d = whole.at("d");
        if (!d.is_string() || path == "/GetUserData") return d;
        auto inner = nlohmann::json::parse(d.get<std::string>(), nullptr, false);
        if (inner.is_discarded()) ADD_FAILURE() << path << " answered 200 with " << reply.head << reply.body;
        return inner.is_discarded() ? nlohmann::json{} : inner;
    }
    std::uint64_t openSession() {
        auto const reply = request("POST", "http://127.0.0.1:" + std::to_string(port) + "/OpenSession", "{}");
        EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
        if (reply.status != 200) return 0;
        return nlohmann::json::parse(reply.json().at("d").get<std::string>()).at("sessionId").get<std::uint64_t>();
    }
    nlohmann::json login(std::string const& name, std::string const& password, std::uint64_t session,
                         std::string const& from = "127.0.0.1") {
        return answer("/UserLogin", {{"name", name}, {"password", digest(password)}}, session, from);
    }
    nlohmann::json userList(std::uint64_t session) { return answer("/GetUserList", nlohmann::json::object(), session); }
    std::string userId(std::string const& name, std::uint64_t session) {
        for (auto const& user : userList(session)) {
            if (user.at("name") == name) return user.at("id");
        }
        return {};
    }
};

// The websocket of one operator session, showing the login's tag elements.
class Screen {
public:
    Screen(OperatorUserRoutes& test, std::uint16_t port, std::uint64_t session)
        : socket("ws://127.0.0.1:" + std::to_string(port) + "/?sessionId=" + std::to_string(session)) {
        EXPECT_EQ(socket.next()["event"], "open");
        auto const registered =
            test.post("/RegisterTags",
                      nlohmann::json{{"tagIds", {FULL_NAME, ONLINE, ADMINISTRATORS, OPERATORS}}}.dump(), session);
        EXPECT_EQ(registered.status, 200) << registered.head << registered.body;
        // The values the session shows before anybody logs in.
        EXPECT_TRUE(waitFor(FULL_NAME, ""));
    }
    // Reads pushed values until the element shows the value; every value
    // seen on the way is kept.
    bool waitFor(std::string const& element, nlohmann::json const& value) {
        for (int messages = 0; messages < 100; ++messages) {
            if (auto const shown = current.find(element); shown != current.end() && shown->second == value) return true;
            auto const event = socket.next();
            if (!event.is_object() || event["event"] != "message") return false;
            auto const message = nlohmann::json::parse(event["data"].get<std::string>());
            for (auto const& pushed : message["options"]["tagValues"]) {
                seen.push_back(pushed);
                current[pushed["UniqueId"].get<std::string>()] = pushed["Value"];
            }
        }
        return false;
    }
    bool sawValue(nlohmann::json const& value) const {
        return std::any_of(seen.begin(), seen.end(), [&](auto const& pushed) { return pushed["Value"] == value; });
    }

private:
    OperatorWebsocket socket;
    std::vector<nlohmann::json> seen;
    std::map<std::string, nlohmann::json> current;
};

TEST_F(OperatorUserRoutes, LoginsOfTwoSessionsLockoutPasswordChangeAndUserChanges) {
    start();
    auto const a = openSession();
    auto const b = openSession();
    Screen screenA(*this, port, a);
    Screen screenB(*this, port, b);

    nlohmann::json const carl{{"id", nullptr},
                              {"name", "carl"},
                              {"fullName", "Carl Clerk"},
                              {"description", ""},
                              {"email", ""},
                              {"phoneNr", ""},
                              {"mobileNr", ""},
                              {"notificationType", 0},
                              {"password", "Carl-2024"},
                              {"changePassword", false},
                              {"passwordExpires", false},
                              {"isDisabled", false},
                              {"groups", {{{"id", "f8cfbf3b-a717-4147-853b-4b3b192d239f"}}}},
                              {"identCode", ""}};
    auto const create = nlohmann::json{{"userJson", carl.dump()}}.dump();
    EXPECT_EQ(post("/CreateOrModifyUser", create, a).status, 403) << "nobody is logged in on the session";
    EXPECT_EQ(post("/DeleteUser", R"({"id": "9df6ff91-e90b-4f4d-86f2-0c4a4728bccd"})", a).status, 403);

    // Malformed requests and unknown names.
    EXPECT_EQ(post("/UserLogin", R"({"name": "operator", "password": 5})", a).status, 400);
    EXPECT_EQ(post("/UserLogin", "not json", a).status, 400);
    EXPECT_EQ(post("/UserLogin", R"({"name": "operator"})", a).status, 400);
    EXPECT_EQ(login("nobody", "x", a), nlohmann::json::parse(R"({"userSessionId": "", "name": "", "fullName": "",
        "expireDays": 0, "changePassword": false, "errorCode": 2, "language": "", "areas": [], "rights": []})"));
    EXPECT_EQ(post("/GetUserData", R"({"key": "never", "respectUser": true, "respectDevice": true})", a).body,
              R"({"d":null})");

    auto const operatorSession = login("operator", "operator", a);
    EXPECT_EQ(operatorSession, nlohmann::json::parse(R"({"userSessionId": "9df6ff91-e90b-4f4d-86f2-0c4a4728bccd",
        "name": "operator", "fullName": "Olivia Operator", "expireDays": 0, "changePassword": false, "errorCode": 0,
        "language": "de-DE", "areas": [1], "rights": [1, 2]})"));
    EXPECT_TRUE(screenA.waitFor(FULL_NAME, "Olivia Operator"));
    EXPECT_TRUE(screenA.waitFor(OPERATORS, true));
    EXPECT_EQ(login("admin", "admin", b)["errorCode"], 0);
    EXPECT_TRUE(screenB.waitFor(FULL_NAME, "Administrator"));
    EXPECT_TRUE(screenB.waitFor(ADMINISTRATORS, true));
    // Session a's pushes come in order: its logout shows after b's login.
    EXPECT_EQ(post("/UserLogout", "", a).body, R"({"d":null})");
    EXPECT_TRUE(screenA.waitFor(FULL_NAME, ""));
    EXPECT_FALSE(screenA.sawValue("Administrator"));

    // Users are changed from a session with a logged-in user.
    EXPECT_EQ(answer("/CreateOrModifyUser", {{"userJson", carl.dump()}}, b),
              nlohmann::json::parse(R"({"errorCode": 0, "userId": ""})"));
    EXPECT_EQ(answer("/CreateOrModifyUser", {{"userJson", carl.dump()}}, b)["errorCode"], 6);
    auto const carlId = userId("carl", b);
    ASSERT_FALSE(carlId.empty());
    EXPECT_EQ(answer("/GetUserGroupList", nlohmann::json::object(), b).size(), 2u);

    // The example's account policy locks after 3 failures (from an address
    // of their own: the operator server shuts an address out after 5).
    auto const c = openSession();
    EXPECT_EQ(login("carl", "guess-1", c, "127.0.0.2")["errorCode"], 2);
    EXPECT_EQ(login("CARL", "guess-2", c, "127.0.0.2")["errorCode"], 2);
    EXPECT_EQ(login("carl", "guess-3", c, "127.0.0.2")["errorCode"], 3);
    auto const locked = login("carl", "Carl-2024", c, "127.0.0.2");
    EXPECT_EQ(locked["errorCode"], 4);
    EXPECT_EQ(locked["name"], "");
    EXPECT_TRUE(outputContains("tessal-webserver: Failed login of user \"CARL\" from 127.0.0.2 (code 2)"));
    EXPECT_TRUE(outputContains("user-management: User \"carl\" is disabled (too many failed logins)"));

    // Password change: the old password as typed, the new one under the policies.
    auto change = [&](std::string const& oldPassword, std::string const& newPassword) {
        return answer("/ChangeUserPassword",
                      {{"name", "operator"}, {"oldPassword", oldPassword}, {"newPassword", newPassword}}, a);
    };
    EXPECT_EQ(change("wrong", "Better-Pass1"), 2);
    EXPECT_EQ(change("operator", "short"), 9);
    EXPECT_EQ(change("operator", "Better-Pass1"), 0);
    EXPECT_EQ(login("operator", "operator", a)["errorCode"], 2);
    EXPECT_EQ(login("operator", "Better-Pass1", a)["errorCode"], 0);
    EXPECT_EQ(change("Better-Pass1", "Another-Pass2"), 0);
    EXPECT_EQ(change("Another-Pass2", "Better-Pass1"), 10);

    // A session cannot delete its own user; another may.
    auto const adminId = userId("admin", b);
    EXPECT_EQ(answer("/DeleteUser", {{"id", adminId}}, b), 13);
    EXPECT_EQ(answer("/DeleteUser", {{"id", carlId}}, b), 0);
    EXPECT_EQ(answer("/DeleteUser", {{"id", carlId}}, b), 15);
    EXPECT_TRUE(userId("carl", b).empty());
    EXPECT_FALSE(userId("admin", b).empty());
}

// Failed logins are logged, but a guesser with many addresses cannot grow
// the log with them: the lines keep to the budget of warnings clients can
// set off (10 a minute, then one a minute that counts those left out).
TEST_F(OperatorUserRoutes, FailedLoginsFromManyAddressesKeepToTheLogsBudget) {
    start();
    auto const session = openSession();
    for (int i = 0; i < 30; ++i) {
        // One failure an address and a name: no address nor name is slowed.
        auto const from = "127.0.3." + std::to_string(i + 1);
        EXPECT_EQ(login("ghost-" + std::to_string(i), "guess", session, from)["errorCode"], 2);
    }
    // A line of another cause, written after every one of them.
    EXPECT_EQ(answer("/ChangeUserPassword", {{"name", "sentinel"}, {"oldPassword", "a"}, {"newPassword", "b"}},
                     session, "127.0.4.1"),
              2);
    ASSERT_TRUE(outputContains("tessal-webserver: Failed password change of user \"sentinel\""));
    std::size_t failedLines = 0;
    std::size_t ghostLines = 0;
    for (auto const& line : program->lines()) {
        if (line.find("tessal-webserver: Failed login of user ") == std::string::npos) continue;
        ++failedLines;
        if (line.find("\"ghost-") != std::string::npos) ++ghostLines;
    }
    // The start's own polling login may have failed while the users were
    // not there yet; it shares the budget. The period may turn once.
    EXPECT_LE(failedLines, OstrelIot::LogRepeatLimiter::MAX_LINES + 1) << program->logTail();
    EXPECT_GE(ghostLines, 1u);
    EXPECT_LT(ghostLines, 30u);
}

TEST_F(OperatorUserRoutes, UserDataAndChangedPasswordsSurviveARestartAndABrokenRuntimeFileIsKeptAside) {
    start();
    auto session = openSession();
    EXPECT_EQ(login("operator", "operator", session)["errorCode"], 0);
    auto save = [&](std::string const& key, std::string const& value, bool respectUser) {
        return post(
            "/SaveUserData",
            nlohmann::json{{"key", key}, {"value", value}, {"respectUser", respectUser}, {"respectDevice", false}}
                .dump(),
            session);
    };
    EXPECT_EQ(save("layout", "olivia's layout", true).body, R"({"d":null})");
    EXPECT_EQ(save("shift", "early", false).status, 200);
    // A body short of a field is a bad request like any other, answered
    // so, and stores nothing.
    EXPECT_EQ(post("/SaveUserData", R"({"key": "layout", "value": "x"})", session).status, 400);
    auto get = [&](std::string const& key, bool respectUser) {
        return answer("/GetUserData", {{"key", key}, {"respectUser", respectUser}, {"respectDevice", false}}, session);
    };
    EXPECT_EQ(get("layout", true), "olivia's layout");
    EXPECT_EQ(get("layout", false), nullptr);
    EXPECT_EQ(answer("/ChangeUserPassword",
                     {{"name", "operator"}, {"oldPassword", "operator"}, {"newPassword", "Changed-Pass1"}}, session),
              0);
    stop();

    start();
    session = openSession();
    EXPECT_EQ(login("operator", "operator", session)["errorCode"], 2);
    EXPECT_EQ(login("operator", "Changed-Pass1", session)["errorCode"], 0);
    EXPECT_EQ(get("layout", true), "olivia's layout");
    EXPECT_EQ(get("shift", false), "early");
    stop();

    auto const whole = readTextFile(runtimeUserFile());
    auto const half = whole.substr(0, whole.size() / 2);
    writeTextFile(runtimeUserFile(), half);
    start();
    EXPECT_TRUE(
        outputContains("user-management: Couldn't read runtime user definitions from " + runtimeUserFile().string()));
    // The project's users alone; the first write keeps the broken file beside the new one.
    session = openSession();
    EXPECT_EQ(login("operator", "operator", session)["errorCode"], 0);
    // The write that keeps the broken file aside runs beside the answer:
    // the file is moved aside first, then the new one written whole.
    std::vector<fs::path> kept;
    auto const keptAside = [&] {
        kept.clear();
        for (auto const& entry : fs::directory_iterator(runtimeUserFile().parent_path())) {
            if (entry.path().filename().string().starts_with("UserManagementConfigRuntime.json.unreadable-")) {
                kept.push_back(entry.path());
            }
        }
        return !kept.empty();
    };
    ASSERT_TRUE(OstrelIot::Testing::eventually(keptAside));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readTextFile(kept[0]), half);
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] {
        auto const written = nlohmann::json::parse(readTextFile(runtimeUserFile()), nullptr, false);
        return !written.is_discarded() && written.is_array();
    }));
}

// The login box of the example's screen in headless Chromium.
TEST_F(OperatorUserRoutes, TheExampleScreenLogsInAndShowsTheUsersName) {
    start();
    auto const result = OstrelIot::Testing::runCommand(
        "node " + shellQuoted(OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-login.js") +
        " http://127.0.0.1:" + std::to_string(port) + "/ operator operator 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<nlohmann::json> events;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        events.push_back(event.is_discarded() ? nlohmann::json{{"event", "output"}, {"text", line}} : event);
    }
    EXPECT_EQ(nlohmann::json(events), nlohmann::json::parse(R"([{"event": "online"},
        {"event": "refused", "result": "unknown user or wrong password"},
        {"event": "logged-in", "user": "Olivia Operator"}, {"event": "logged-out"}])"));
}

}  // namespace
