// The running ostrel-iot program on a copy of the example project whose tags
// are variables of the IEC runtime's Majordomo peer on loopback, seen as an
// operator screen sees them (a session, its websocket and "/WriteTag") and
// imported as the tag editor's browse imports them.
#include "ostrel/testing/IecRuntimeTestPeer.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/ProjectTags.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using namespace OstrelIot::Testing::Program;
using OstrelIot::Testing::IecRuntimeTestPeer;
using OstrelIot::Testing::iecVariable;
using OstrelIot::Testing::writeTextFile;
using json = nlohmann::json;

// Each tag of this project carries this ID, so the IEC runtime's driver serves them all.
constexpr char const* WEB_DRIVER_ID = "00000000-0000-9013-0022-100000000000";

json tag(std::string const& type, int fileIndex, std::string const& path) {
    return OstrelIot::Testing::driverTag(type, fileIndex, path, "BiDir", WEB_DRIVER_ID, {{"Path", path}});
}

TEST(BrimsetProgram, AnOperatorScreenShowsAndWritesRuntimeVariablesAndTheTagEditorImportsThem) {
    IecRuntimeTestPeer peer;
    // Note and Count have no tag in the project. They are there for the browse at the end, which
    // leaves out the STRING and offers the UINT.
    peer.setApplications({{{"id", "7"}, {"type", "iec"}, {"pluginType", "codesys"}}});
    peer.setVariables("7", {iecVariable("21", "Speed", "3.5", "REAL"), iecVariable("22", "Pump", "TRUE", "BOOL"),
                            iecVariable("23", "Note", "x", "STRING"), iecVariable("24", "Count", "12", "UINT")});

    Installation installation;
    auto const project = installation.projects / "ExamplePlant";
    writeTextFile(project / "Tags.json",
                  json{{"Tags", {tag("Numeric", 1, "Speed"), tag("Boolean", 2, "Pump")}}}.dump());
    // The peer's port is known only once it exists, so the project is written after the peer is
    // made and before the program starts. The short poll interval keeps the waits below short.
    writeTextFile(project / "driver-brimset-web" / "configuration.json",
                  json{{"serviceParameter", {{"port", peer.port()}, {"PollInterval", 50}}}}.dump());
    auto const configuration = installation.userData / "configuration";
    writeTextFile(configuration / "global-configuration.json",
                  json{{"service_tag-editor-webserver", "0x010006"}}.dump());
    // Port 0 lets the system pick a free port; the test reads the chosen one from the program's
    // log further down.
    writeTextFile(configuration / "tag-editor-webserver-configuration.json", json{{"httpPort", 0}}.dump());

    auto program = installation.start();
    // Both web servers must have started before their ports are asked for. On failure the end of
    // the log is printed, as the program runs apart from the test.
    ASSERT_TRUE(program->waitForLog("system: Started service tessal-webserver")) << program->logTail();
    ASSERT_TRUE(program->waitForLog("system: Started service tag-editor-webserver")) << program->logTail();
    auto const editor = program->reportedPort("tag-editor-webserver: Started http server on port ");
    ASSERT_TRUE(editor) << program->logTail();
    auto const operatorPort = program->operatorPort();
    ASSERT_TRUE(operatorPort) << program->logTail();

    OperatorSession session(*operatorPort);
    ASSERT_TRUE(session) << program->logTail();
    // The screen's IDs have a third part after the type's number and the file index, here 0. The
    // tags are registered in the session before its screen is opened.
    auto const registered = session.post("/RegisterTags", {{"tagIds", {"2_1_0", "1_2_0"}}});
    ASSERT_TRUE(registered && registered->status == 200) << describe(registered);

    OperatorScreen screen(session);
    ASSERT_TRUE(screen.shows([](auto const& shown) {
        return OperatorScreen::is(shown, "2_1_0", 3.5) && OperatorScreen::is(shown, "1_2_0", true);
    })) << screen.describe()
        << program->logTail();

    // A status of 200 says only that the program took the write. Whether it reached the runtime is
    // checked separately below, with a wait.
    for (auto const& [tagId, value] : std::vector<std::pair<std::string, json>>{{"2_1_0", 1.25}, {"1_2_0", false}}) {
        auto const answer = session.post("/WriteTag", {{"tagId", tagId}, {"value", value}});
        ASSERT_TRUE(answer && answer->status == 200) << tagId << ": " << describe(answer);
    }
    // The REAL arrives with six decimals and the BOOL in lower case, which is the form the driver
    // gives to written values.
    ASSERT_TRUE(OstrelIot::Testing::eventually(
        [&] { return peer.value("7", "Speed") == "1.250000" && peer.value("7", "Pump") == "false"; }, 15s))
        << program->logTail();
    ASSERT_TRUE(screen.shows([](auto const& shown) {
        return OperatorScreen::is(shown, "2_1_0", 1.25) && OperatorScreen::is(shown, "1_2_0", false);
    })) << screen.describe();

    // The browse of the tag editor: the variables of the supported types.
    auto const browsed = roundTrip(*editor, httpRequest("GET", "/api/drivers/brimset-web/browse"));
    ASSERT_TRUE(browsed && browsed->status == 200) << describe(browsed);
    // With exceptions turned off, a body that is no JSON parses to a discarded value. The next
    // check then fails and prints the body, where a throw would hide it.
    auto const imported = json::parse(browsed->body, nullptr, false);
    ASSERT_TRUE(imported.is_array() && imported.size() == 3u) << browsed->body;
    std::vector<std::string> names;
    for (auto const& definition : imported) {
        names.push_back(definition.value("name", ""));
        EXPECT_EQ(definition["driver"], "brimset-web") << definition;
        EXPECT_EQ(definition["driverParameters"]["Path"], definition["name"]) << definition;
    }
    // The order is that of the runtime's list, with the STRING Note missing between Pump and
    // Count.
    EXPECT_EQ(names, (std::vector<std::string>{"Speed", "Pump", "Count"}));
    // The range follows the IEC type, not the variable's value: the largest finite 32-bit float
    // for REAL, and 65535 (2^16 - 1) for the 16-bit UINT.
    EXPECT_EQ(imported[0]["numericValue"]["maxExternal"], 3.4028234663852886e38) << imported[0];
    EXPECT_EQ(imported[2]["numericValue"]["maxExternal"], 65535) << imported[2];

    // The runtime stops answering: the tags show the lost link, and their
    // values again once it answers.
    peer.setMode(IecRuntimeTestPeer::Mode::NoReply);
    // This wait must come before the peer answers again. Without it the last check could pass on
    // values still shown from before the outage.
    ASSERT_TRUE(screen.shows([](auto const& shown) {
        return OperatorScreen::inState(shown, "2_1_0", -2) && OperatorScreen::inState(shown, "1_2_0", -2);
    })) << screen.describe();
    peer.setMode(IecRuntimeTestPeer::Mode::Normal);
    // The values are the written ones, 1.25 and false, not the 3.5 and TRUE of the start: the peer
    // kept them through the outage.
    ASSERT_TRUE(screen.shows([](auto const& shown) {
        return OperatorScreen::is(shown, "2_1_0", 1.25) && OperatorScreen::is(shown, "1_2_0", false);
    })) << screen.describe()
        << program->logTail();
}

}  // namespace
