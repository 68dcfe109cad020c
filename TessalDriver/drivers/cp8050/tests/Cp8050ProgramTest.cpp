// The running ostrel-iot program on a copy of the example project whose tags
// show the points of the edge-data test server (on a socket in a temporary
// folder), seen as an operator screen sees them: through a session, its
// websocket and "/WriteTag".
#include "ostrel/testing/EdgeDataTestServer.hpp"
#include "ostrel/testing/ProjectTags.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using namespace OstrelIot::Testing::Program;
using OstrelIot::Testing::EdgeDataTestServer;
using OstrelIot::Testing::writeTextFile;
using json = nlohmann::json;

constexpr char const* CP8050_DRIVER_ID = "00000000-0000-9014-0022-100000000000";
constexpr std::int64_t STAMP_NS = 1'700'000'000'123'456'789;

json tag(std::string const& type, int fileIndex, std::string const& ioType, std::string const& topic,
         std::string const& kind, std::string const& bit = "", int fieldSize = 1) {
    std::vector<std::pair<std::string, std::string>> parameters{{"Topic", topic}, {"Type", kind}};
    if (!bit.empty()) parameters.emplace_back("Bit Adresse", bit);
    return OstrelIot::Testing::driverTag(type, fileIndex, "T" + std::to_string(fileIndex), ioType, CP8050_DRIVER_ID,
                                         parameters, fieldSize, {1e15, 8});
}

bool is(OperatorScreen::Elements const& shown, std::string const& id, json const& value) {
    return OperatorScreen::is(shown, id, value);
}
bool inState(OperatorScreen::Elements const& shown, std::string const& id, int state) {
    return OperatorScreen::inState(shown, id, state);
}

TEST(Cp8050Program, AnOperatorScreenShowsThePointsWritesValueTagsAndFollowsTheServerAway) {
    Installation installation;
    auto const project = installation.projects / "ExamplePlant";
    writeTextFile(project / "Tags.json",
                  json{{"Tags",
                        {tag("Numeric", 1, "Input", "speed", "1"), tag("Numeric", 2, "Input", "speed", "3"),
                         tag("Boolean", 3, "Input", "status", "2", "0", 8), tag("Numeric", 4, "Input", "status", "4"),
                         tag("Numeric", 5, "Input", "status", "5"), tag("Numeric", 6, "Output", "setpoint", "1"),
                         tag("Boolean", 7, "Output", "valve", "1", "4"), tag("Numeric", 8, "Output", "setpoint", "3"),
                         tag("Boolean", 9, "Output", "valve", "1", "32")}}}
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
    OperatorSession session(*program);
    ASSERT_TRUE(session) << program->logTail();
    ASSERT_TRUE(server.waitForClient(30s)) << program->logTail();
    json ids = {"2_1_0", "2_2_0", "2_4_0", "2_5_0", "2_6_0", "1_7_0"};
    for (int i = 0; i < 8; ++i) ids.push_back("1_3_" + std::to_string(i));
    auto const registered = session.post("/RegisterTags", {{"tagIds", ids}});
    ASSERT_TRUE(registered && registered->status == 200) << describe(registered);

    OperatorScreen screen(session);
    auto const everyAspect = [](auto const& shown) {
        return is(shown, "2_1_0", -5.0) && is(shown, "2_2_0", 1'700'000'000'123.0) && is(shown, "1_3_0", true) &&
               is(shown, "1_3_1", false) && is(shown, "1_3_2", true) && is(shown, "1_3_5", true) &&
               is(shown, "1_3_6", false) && is(shown, "2_4_0", 4.0) && is(shown, "2_5_0", 4.0);
    };
    ASSERT_TRUE(screen.shows(everyAspect)) << screen.describe() << program->logTail();

    // A value of the wrong kind is refused; the value tags written after it
    // reach the server, the Boolean one as its one bit.
    for (auto const& [tagId, value] :
         std::vector<std::pair<std::string, json>>{{"2_6_0", "fast"}, {"2_6_0", 3.7}, {"1_7_0", true}}) {
        auto const answer = session.post("/WriteTag", {{"tagId", tagId}, {"value", value}});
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
    // The tag shows what the FLOAT point holds: the number as a float.
    EXPECT_TRUE(screen.shows([](auto const& shown) { return is(shown, "2_6_0", static_cast<double>(3.7f)); }))
        << screen.describe();
    // Tags that never write their point are answered 400 with the driver's
    // reason, and nothing more reaches the server.
    for (auto const& [tagId, value, reason] : std::vector<std::tuple<std::string, json, std::string>>{
             {"2_8_0", 5, "tag not written: tag \"T8\" is read-only (\"Type\" 3: only a value tag writes its data "
                          "point)"},
             {"1_9_0", true,
              "tag not written: tag \"T9\": Bit position 32 is invalid. Only 32 bit values are supported"},
             {"2_4_0", 5, "tag not written: tag \"T4\" is read-only"}}) {
        auto const answer = session.post("/WriteTag", {{"tagId", tagId}, {"value", value}});
        ASSERT_TRUE(answer) << tagId;
        EXPECT_EQ(answer->status, 400) << tagId << " " << describe(answer);
        EXPECT_EQ(answer->body, reason) << tagId;
    }
    EXPECT_EQ(server.writes().size(), 2u);

    // The server goes away: the tags show the lost link, and their values
    // again once it is back, through the driver's own attempts (their pace
    // is the polling base's, timed in its own test). The limit is ten retry
    // delays: the pace of a loaded machine.
    server.stop();
    ASSERT_TRUE(screen.shows([](auto const& shown) {
        return inState(shown, "2_1_0", -2) && inState(shown, "2_4_0", -2) && inState(shown, "1_3_0", -2);
    })) << screen.describe();
    server.start();
    ASSERT_TRUE(screen.shows(everyAspect, 30s)) << screen.describe() << program->logTail();
    auto const log = program->log();
    std::string const started = "system: Started service driver-cp8050";
    ASSERT_NE(log.find(started), std::string::npos) << program->logTail();
    EXPECT_EQ(log.find(started), log.rfind(started)) << "the host started the driver again";
}

}  // namespace
