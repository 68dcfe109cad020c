// The script routes through the ostrel-iot program on a copy of the example
// project: the cyclic task's tag ticks on a session's websocket, a function
// call carries a text with a quote and a line break as a value, a script
// name that is code loads nothing, and a script's picture change reaches the
// session's websocket.
#include "OperatorTestSupport.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace OstrelIot::TessalWebserver::Testing;
using OstrelIot::Testing::Program::RunningProgramTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr char const* SCRIPT_CYCLES = "2_12_0";
constexpr char const* BATCH_NAME = "3_7_0";

class OperatorScriptRoutes : public RunningProgramTest {
public:
    void start() {
        startProgram();
        ASSERT_TRUE(outputContains("scripter: run cyclic scripts with")) << program->logTail();
    }

    bool outputContains(std::string const& text) { return program->waitForLog(text); }

    HttpReply post(std::string const& path, nlohmann::json const& body, std::uint64_t session) {
        return request("POST", "http://127.0.0.1:" + std::to_string(port) + path, body.dump(),
                       {"-H", "sessionid: " + std::to_string(session)});
    }

    std::uint64_t openSession() {
        auto const reply = request("POST", "http://127.0.0.1:" + std::to_string(port) + "/OpenSession", "{}");
        EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
        if (reply.status != 200) return 0;
        return nlohmann::json::parse(reply.json().at("d").get<std::string>()).at("sessionId").get<std::uint64_t>();
    }
};

// The messages of one session's websocket: pushed tag values by element, and
// every other message as it came.
class Screen {
public:
    Screen(std::uint16_t port, std::uint64_t session)
        : socket("ws://127.0.0.1:" + std::to_string(port) + "/?sessionId=" + std::to_string(session)) {
        EXPECT_EQ(socket.next()["event"], "open");
    }

    // Reads messages until the condition holds on what was seen.
    template <class Condition>
    bool waitUntil(Condition condition) {
        for (int messages = 0; messages < 200; ++messages) {
            if (condition()) return true;
            auto const event = socket.next();
            if (!event.is_object() || event["event"] != "message") return false;
            auto const message = nlohmann::json::parse(event["data"].get<std::string>());
            if (message.value("type", "") != "tagValuesChanged" && !message["options"].contains("tagValues")) {
                others.push_back(message);
                continue;
            }
            for (auto const& pushed : message["options"]["tagValues"]) {
                values[pushed["UniqueId"].get<std::string>()].push_back(pushed["Value"]);
            }
        }
        return false;
    }

    std::map<std::string, std::vector<nlohmann::json>> values;
    std::vector<nlohmann::json> others;

private:
    OperatorWebsocket socket;
};

TEST_F(OperatorScriptRoutes, ScriptsOfTheExampleProjectRunForTheOperator) {
    start();
    auto const session = openSession();
    Screen screen(port, session);
    ASSERT_EQ(post("/RegisterTags", {{"tagIds", {SCRIPT_CYCLES, BATCH_NAME}}}, session).status, 200);

    // The cyclic task counts once a second.
    EXPECT_TRUE(screen.waitUntil([&] { return screen.values[SCRIPT_CYCLES].size() >= 3; }));

    std::string const typed = "say \"hi\"\nthen ');alert(1)//";
    auto const called =
        post("/ExecuteScriptFunction", {{"functionName", "Counter.nameBatch"}, {"paramArray", {typed}}}, session);
    EXPECT_EQ(called.status, 200);
    EXPECT_EQ(called.body, R"({"d":null})");
    EXPECT_TRUE(screen.waitUntil([&] {
        auto const& seen = screen.values[BATCH_NAME];
        return std::find(seen.begin(), seen.end(), nlohmann::json(typed)) != seen.end();
    }));

    // A script name that is code is refused before anything is loaded.
    auto const refused = post("/StartScript", {{"pictureName", "Start"}, {"scriptName", "x';alert(1)//"}}, session);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "script not run: not a valid script name x';alert(1)//");
    EXPECT_TRUE(outputContains("scripter: script \"x';alert(1)//\" refused: it is not a valid script name"));

    // Malformed calls never reach the engine.
    for (auto const& body : {nlohmann::json{{"functionName", "Counter"}, {"paramArray", nlohmann::json::array()}},
                             nlohmann::json{{"functionName", "a.b.c"}, {"paramArray", nlohmann::json::array()}},
                             nlohmann::json{{"functionName", "Counter.nameBatch"}}}) {
        auto const reply = post("/ExecuteScriptFunction", body, session);
        EXPECT_EQ(reply.status, 400) << body.dump();
        EXPECT_THAT(reply.body, ::testing::StartsWith("request not understood: ")) << body.dump();
    }

    ASSERT_EQ(post("/ExecuteScriptFunction",
                   {{"functionName", "Counter.showTrend"}, {"paramArray", nlohmann::json::array()}}, session)
                  .status,
              200);
    EXPECT_TRUE(screen.waitUntil([&] {
        return std::any_of(screen.others.begin(), screen.others.end(),
                           [](auto const& message) { return message.value("type", "") == "changePicture"; });
    })) << nlohmann::json(screen.others).dump();
}

// A call is answered with what the engine made of it: only the engine's
// thread learns whether a module and its function exist, so the answer waits
// for it, and a call that did nothing is never answered as done.
TEST_F(OperatorScriptRoutes, ACallIsAnsweredWithWhatTheEngineDid) {
    start();
    auto const session = openSession();
    Screen screen(port, session);
    ASSERT_EQ(post("/RegisterTags", {{"tagIds", {BATCH_NAME}}}, session).status, 200);
    auto const call = [](std::string const& function, nlohmann::json parameters) {
        return nlohmann::json{{"functionName", function}, {"paramArray", std::move(parameters)}};
    };
    struct Case {
        char const* path;
        nlohmann::json body;
        int status;
        std::string answer;  // the whole answer, or for a refusal its start
    };
    Case const cases[] = {
        {"/ExecuteScriptFunction", call("NoSuch.run", nlohmann::json::array()), 400,
         "script not run: there is no script NoSuch (no module file NoSuch.js)"},
        {"/ExecuteScriptFunction", call("Counter.noSuch", nlohmann::json::array()), 400, "script not run: "},
        {"/ExecuteScriptFunction", call("Counter.nameBatch", {"Named by a call"}), 200, R"({"d":null})"},
        {"/ExecuteScript", {{"scriptName", "NoSuch"}}, 400,
         "script not run: there is no script NoSuch (no module file NoSuch.js)"},
        {"/StartScript", {{"pictureName", "Start"}, {"scriptName", "NoSuch"}}, 400,
         "script not run: there is no script NoSuch (no module file NoSuch.js)"},
        // Started twice: the second finds it running, which is what was asked.
        {"/StartScript", {{"pictureName", "Start"}, {"scriptName", "Counter"}}, 200, R"({"d":null})"},
        {"/StartScript", {{"pictureName", "Start"}, {"scriptName", "Counter"}}, 200, R"({"d":null})"},
        {"/StopScript", {{"pictureName", "Start"}, {"scriptName", "Counter"}}, 200, R"({"d":null})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
        auto const reply = post(c.path, c.body, session);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, c.answer);
            EXPECT_THAT(reply.head, ::testing::HasSubstr("application/json"));
        } else {
            EXPECT_THAT(reply.body, ::testing::StartsWith(c.answer));
            EXPECT_THAT(reply.head, ::testing::HasSubstr("text/plain"));
        }
    }
    // The engine's own words for a function the module does not export.
    auto const unexported = post("/ExecuteScriptFunction", call("Counter.noSuch", nlohmann::json::array()), session);
    EXPECT_THAT(unexported.body, ::testing::HasSubstr("noSuch is no exported function of module Counter"));
    // The good call ran.
    EXPECT_TRUE(screen.waitUntil([&] {
        auto const& seen = screen.values[BATCH_NAME];
        return std::find(seen.begin(), seen.end(), nlohmann::json("Named by a call")) != seen.end();
    }));
}

}  // namespace
