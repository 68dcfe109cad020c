// The running ostrel-iot program on a copy of the example project whose tags
// show the points of the edge-data test server (on a socket in a temporary
// folder), seen as an operator screen sees them: through a session, its
// websocket and "/WriteTag".
#include "HostileClientSupport.hpp"
#include "ostrel/testing/EdgeDataTestServer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace {

using namespace std::chrono_literals;
using namespace OstrelIot::Testing::Hostile;
using OstrelIot::Testing::ChildProcess;
using OstrelIot::Testing::EdgeDataTestServer;
using OstrelIot::Testing::writeTextFile;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char const* CP8050_DRIVER_ID = "00000000-0000-9014-0022-100000000000";
constexpr std::int64_t STAMP_NS = 1'700'000'000'123'456'789;

json tag(std::string const& type, int fileIndex, std::string const& ioType, std::string const& topic,
         std::string const& kind, std::string const& bit = "", int fieldSize = 1) {
    json entry{{"Type", type},     {"FileIndex", fileIndex}, {"UniqueId", 3000 + fileIndex},
               {"Name", "T" + std::to_string(fileIndex)}, {"FieldSize", fieldSize}, {"IOType", ioType},
               {"Global", true},   {"Driver", {{"ID", CP8050_DRIVER_ID}}}};
    std::vector<std::pair<std::string, std::string>> parameters{{"Topic", topic}, {"Type", kind}};
    if (!bit.empty()) parameters.emplace_back("Bit Adresse", bit);
    for (std::size_t i = 0; i < 5; ++i) {
        entry["ParamValueName" + std::to_string(i)] = i < parameters.size() ? parameters[i].first : "";
        entry["ParamValue" + std::to_string(i)] = i < parameters.size() ? parameters[i].second : "";
    }
    if (type == "Numeric") {
        entry["NumericValues"] = {{"DefaultValue", 0},  {"MinIntern", -1e15}, {"MaxIntern", 1e15},
                                  {"MinExtern", -1e15}, {"MaxExtern", 1e15},  {"DecimalCount", 2}};
    } else {
        entry["BooleanValues"] = {{"DefaultValue", false}};
    }
    return entry;
}

// An operator screen's websocket, remembering the last push of every tag
// element: its value and its state ("Error").
class Screen {
public:
    Screen(std::uint16_t port, std::uint32_t session)
        : process({"node", OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-websocket.js",
                   "ws://127.0.0.1:" + std::to_string(port) + "/?sessionId=" + std::to_string(session),
                   "--keep-alive-ms=250", "--timeout-ms=120000"}) {}

    // Takes in pushes until the condition holds on what was pushed.
    template <class Condition>
    bool shows(Condition condition, std::chrono::milliseconds limit = 20s) {
        auto const until = Clock::now() + limit;
        while (!condition(elements)) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= 0ms) return false;
            auto const line = process.waitForLine("{", left);
            if (!line) return false;
            auto const event = json::parse(*line, nullptr, false);
            if (!event.is_object() || event["event"] != "message") continue;
            auto const data = json::parse(event["data"].get<std::string>(), nullptr, false);
            if (!data.is_object() || data["type"] != "tagUpdate") continue;
            for (auto const& value : data["options"]["tagValues"]) elements[value["UniqueId"]] = value;
        }
        return true;
    }
    std::string describe() const {
        std::string text;
        for (auto const& [id, value] : elements) text += value.dump() + "\n";
        return text;
    }

private:
    ChildProcess process;
    std::map<std::string, json> elements;
};

bool is(std::map<std::string, json> const& elements, std::string const& id, json const& value, int state = 1) {
    auto const found = elements.find(id);
    return found != elements.end() && found->second["Error"] == state && found->second["Value"] == value;
}

bool inState(std::map<std::string, json> const& elements, std::string const& id, int state) {
    auto const found = elements.find(id);
    return found != elements.end() && found->second["Error"] == state;
}

TEST(Cp8050Program, AnOperatorScreenShowsThePointsWritesValueTagsAndFollowsTheServerAway) {
    Installation installation;
    auto const project = installation.projects / "ExamplePlant";
    writeTextFile(project / "Tags.json",
                  json{{"Tags",
                        {tag("Numeric", 1, "Input", "speed", "1"), tag("Numeric", 2, "Input", "speed", "3"),
                         tag("Boolean", 3, "Input", "status", "2", "0", 8), tag("Numeric", 4, "Input", "status", "4"),
                         tag("Numeric", 5, "Input", "status", "5"), tag("Numeric", 6, "Output", "setpoint", "1"),
                         tag("Boolean", 7, "Output", "valve", "1", "4")}}}
                      .dump());
    EdgeDataTestServer server(installation.root / "edgedata");
    server.declare({
        {"speed", 1, 1, EdgeDataTestServer::READABLE, 0, static_cast<std::uint32_t>(-5), STAMP_NS},
        {"status", 2, 2, EdgeDataTestServer::READABLE, 0x25, 9, STAMP_NS},
        {"setpoint", 3, 5, EdgeDataTestServer::WRITEABLE, 0, 0, 0},
        {"valve", 4, 2, EdgeDataTestServer::BOTH, 0, 0, 0},
    });
    writeTextFile(project / "driver-cp8050" / "configuration.json",
                  json{{"serviceParameter", {{"SocketPath", server.path().string()}, {"PollInterval", 200}}}}.dump());

    auto program = installation.start();
    ASSERT_TRUE(program->waitForLog("system: Started service tessal-webserver")) << program->logTail();
    auto const systemState = program->valueAfter("system: Started http server on port ");
    ASSERT_TRUE(systemState) << program->logTail();
    auto const ports =
        portsBesideSystemStateAndStreamer(*program, static_cast<std::uint16_t>(std::stoul(*systemState)));
    ASSERT_EQ(ports.size(), 1u) << ::testing::PrintToString(ports);
    auto const port = *ports.begin();
    ASSERT_TRUE(server.waitForClient(30s)) << program->logTail();

    auto const post = [&](std::string const& target, json const& body) {
        return roundTrip(port, httpRequest("POST", target, body.dump(), "Content-Type: application/json\r\n"));
    };
    auto const opened = post("/OpenSession", json::object());
    ASSERT_TRUE(opened && opened->status == 200) << describe(opened);
    auto const session = json::parse(json::parse(opened->body)["d"].get<std::string>())["sessionId"].get<std::uint32_t>();
    auto const query = "?sessionId=" + std::to_string(session);
    json ids = {"2_1_0", "2_2_0", "2_4_0", "2_5_0", "2_6_0", "1_7_0"};
    for (int i = 0; i < 8; ++i) ids.push_back("1_3_" + std::to_string(i));
    auto const registered = post("/RegisterTags" + query, {{"tagIds", ids}});
    ASSERT_TRUE(registered && registered->status == 200) << describe(registered);

    Screen screen(port, session);
    auto const everyAspect = [](auto const& shown) {
        return is(shown, "2_1_0", -5.0) && is(shown, "2_2_0", 1'700'000'000'123.0) && is(shown, "1_3_0", true) &&
               is(shown, "1_3_1", false) && is(shown, "1_3_2", true) && is(shown, "1_3_5", true) &&
               is(shown, "1_3_6", false) && is(shown, "2_4_0", 4.0) && is(shown, "2_5_0", 4.0);
    };
    ASSERT_TRUE(screen.shows(everyAspect)) << screen.describe() << program->logTail();

    // A value of the wrong kind is refused; the value tags written after it
    // reach the server, the Boolean one as its one bit.
    for (auto const& [tagId, value] : std::vector<std::pair<std::string, json>>{
             {"2_6_0", "fast"}, {"2_6_0", 3.7}, {"1_7_0", true}}) {
        auto const answer = post("/WriteTag" + query, {{"tagId", tagId}, {"value", value}});
        ASSERT_TRUE(answer) << tagId;
    }
    ASSERT_TRUE(server.waitForWrites(2, 15s)) << program->logTail();
    auto const writes = server.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].handle, 3u);
    float const written = 3.7f;
    std::uint32_t bits;
    std::memcpy(&bits, &written, 4);
    EXPECT_EQ(writes[0].bits, std::optional<std::uint64_t>(bits));
    EXPECT_EQ(writes[1].handle, 4u);
    EXPECT_EQ(writes[1].bits, std::optional<std::uint64_t>(16));
    EXPECT_TRUE(screen.shows([](auto const& shown) { return is(shown, "2_6_0", 3.7); })) << screen.describe();

    // The server goes away: the tags show the lost link, and their values
    // again soon after it is back.
    server.stop();
    ASSERT_TRUE(screen.shows([](auto const& shown) {
        return inState(shown, "2_1_0", -2) && inState(shown, "2_4_0", -2) && inState(shown, "1_3_0", -2);
    })) << screen.describe();
    auto const back = Clock::now();
    server.start();
    ASSERT_TRUE(screen.shows(everyAspect)) << screen.describe() << program->logTail();
    EXPECT_LT(Clock::now() - back, 4s);
}

}  // namespace
