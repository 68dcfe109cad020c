// The project streamer inside the ostrel-iot program: the engineering tool
// finds the device, uploads a project and watches the host switch to it.
#include "EngineeringTool.hpp"
#include "HttpExchange.hpp"

#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

using namespace OstrelIot;
using namespace OstrelIot::ProjectStreamer::Testing;
namespace Program = OstrelIot::Testing::Program;
using nlohmann::json;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;
namespace fs = std::filesystem;

namespace {

// The program on a small project "Old", every server on an ephemeral port,
// the streamer's on the loopback interface, and the system password "secret".
class Device {
public:
    Device() {
        writeTextFile(projects / "projects.json", R"(["Old"])");
        writeTextFile(projects / "Old" / "RorEdur" / "config.js", configJs("Old"));
        writeTextFile(projects / "Old" / "RorEdur" / "index.htm", "<html>old</html>");
        writeTextFile(userData / "configuration" / "global-configuration.json",
                      json{{"passwordHash", Base64Hasher::saltAndHashPassword("secret")}}.dump(4));
        program = installation.start();
        // Every service is up once the operator web server, the last of them, is.
        if (!program->waitForLog("system: Started service tessal-webserver")) return;
        scanPort = program->reportedPort("project-streamer: Started scan server on port ").value_or(0);
        streamPort = program->reportedPort("project-streamer: Started stream server on port ").value_or(0);
        statusPort = program->reportedPort("project-streamer: Started status server on port ").value_or(0);
        systemStatePort = program->reportedPort("system: Started http server on port ").value_or(0);
    }

    std::string log() const { return program->log(); }
    bool waitForLine(std::string const& part) { return program->waitForLog(part); }

    Program::Installation installation;
    fs::path const& userData = installation.userData;
    fs::path const& projects = installation.projects;
    std::unique_ptr<Program::RunningProgram> program;
    std::uint16_t scanPort = 0;
    std::uint16_t streamPort = 0;
    std::uint16_t statusPort = 0;
    std::uint16_t systemStatePort = 0;
};

// Whether the states are the switch's sequence 7 1 2 4 7 with some of the
// middle ones missed (each answer shows only the state of its moment).
bool followsTheSwitch(std::vector<int> const& states) {
    std::vector<int> const full{7, 1, 2, 4, 7};
    if (states.size() < 3 || states.front() != 7 || states.back() != 7) return false;
    std::size_t at = 0;
    for (int const state : states) {
        while (at < full.size() && full[at] != state) ++at;
        if (at == full.size()) return false;
        ++at;
    }
    return true;
}

}  // namespace

TEST(StreamerInProgram, TheToolFindsTheDeviceUploadsAProjectAndTheHostSwitchesToIt) {
    Device device;
    ASSERT_NE(device.streamPort, 0) << device.log();
    ASSERT_NE(device.statusPort, 0) << device.log();

    // Discovery as the engineering tool's users try it by hand.
    auto const scan = OstrelIot::Testing::runCommand(
        "printf TWSCAN | socat -t2 - UDP4-DATAGRAM:127.0.0.1:" + std::to_string(device.scanPort) +
        " | od -An -v -tx1 | tr -d ' \\n'");
    ASSERT_EQ(scan.output.size(), 2 * 1028u) << "socat missing or no answer: " << scan.output;
    std::string banner;
    for (std::size_t i = 265; i < 265 + 38; ++i) {
        banner += static_cast<char>(std::stoi(scan.output.substr(2 * i, 2), nullptr, 16));
    }
    EXPECT_EQ(banner, "TESSAL-WEB Embedded Systems v. 6.4.5.0");
    EXPECT_EQ(runTool({"scan", "127.0.0.1", std::to_string(device.scanPort), "545753434e"}).lines,
              std::vector<std::string>{"noreply"});

    auto const output =
        upload(device.streamPort,
               json::array({textFile("RorEdur\\config.js", configJs("New")),
                            textFile("RorEdur/index.htm", "<html>new</html>"), textFile("Tags.json", "[]", true)}),
               device.statusPort);
    EXPECT_EQ(output.value("acks"), "3");
    std::vector<int> states;
    std::istringstream stateText(output.value("states"));
    for (int state; stateText >> state;) states.push_back(state);
    EXPECT_TRUE(followsTheSwitch(states)) << output.value("states");

    EXPECT_EQ(readTextFile(device.projects / "New" / "RorEdur" / "index.htm"), "<html>new</html>");
    EXPECT_EQ(readTextFile(device.projects / "New" / "Tags.json"), "[]");
    EXPECT_EQ(json::parse(readTextFile(device.projects / "projects.json")).at(0), "New");
    EXPECT_TRUE(device.waitForLine("system: Will restart services")) << device.log();
    EXPECT_FALSE(fs::exists(device.userData / "projectTransfer"));
    EXPECT_EQ(httpExchange(device.statusPort, "GET", "/api/projectStates"), R"(200 {"projectState":7})");

    // One password for the device: a change on the system-state server holds
    // here with the next request.
    EXPECT_EQ(httpExchange(device.statusPort, "POST", "/api/authenticate", R"({"password": "wrong"})"), "401 ");
    EXPECT_EQ(httpExchange(device.statusPort, "POST", "/api/authenticate", R"({"password": "secret"})"), "200 ");
    ASSERT_EQ(httpExchange(device.systemStatePort, "POST", "/api/changePassword",
                           R"({"oldPassword": "secret", "newPassword": "fresh"})"),
              "200 ");
    EXPECT_EQ(httpExchange(device.statusPort, "POST", "/api/authenticate", R"({"password": "fresh"})"), "200 ");
    EXPECT_EQ(httpExchange(device.statusPort, "POST", "/api/authenticate", R"({"password": "secret"})"), "401 ");
}

// A project's files below a folder of their own ("Up1/RorEdur/...") are no
// project folder: the upload installs nothing, so it must be reported as
// failed, and the running project must not restart as if one had arrived.
TEST(StreamerInProgram, AnUploadBelowAFolderOfItsOwnIsReportedFailedAndRestartsNothing) {
    Device device;
    ASSERT_NE(device.streamPort, 0) << device.log();
    ASSERT_NE(device.statusPort, 0) << device.log();
    auto const list = readTextFile(device.projects / "projects.json");

    auto const output =
        upload(device.streamPort,
               json::array({textFile("Up1/Tags.json", "[]"), textFile("Up1/RorEdur/config.js", configJs("Up1")),
                            textFile("Up1/RorEdur/index.htm", "<html>up</html>", true)}));
    EXPECT_EQ(output.value("acks"), "3");
    ASSERT_TRUE(device.waitForLine("project-streamer: Upload failed, nothing was installed")) << device.log();
    EXPECT_EQ(httpExchange(device.statusPort, "GET", "/api/projectStates"), R"(200 {"projectState":7})");
    EXPECT_EQ(readTextFile(device.projects / "projects.json"), list);
    EXPECT_FALSE(fs::exists(device.projects / "Up1"));
    EXPECT_EQ(readTextFile(device.projects / "Old" / "RorEdur" / "index.htm"), "<html>old</html>");
    auto const log = device.log();
    EXPECT_EQ(log.find("streaming transfer done"), std::string::npos) << log;
    EXPECT_EQ(log.find("system: Will restart services"), std::string::npos) << log;
}

// An upload whose services cannot open their databases on the new project
// (the tests run as root, who may write anywhere: a file stands where the
// project's database folder is made) is reported with the services that did
// not start and why, not passed over as a clean switch.
TEST(StreamerInProgram, AnUploadWhoseServicesCannotOpenTheirDatabasesIsReportedWithThem) {
    Device device;
    ASSERT_NE(device.streamPort, 0) << device.log();
    writeTextFile(device.installation.databases / "New", "in the way");

    auto const output =
        upload(device.streamPort,
               json::array({textFile("RorEdur\\config.js", configJs("New")), textFile("Tags.json", "[]", true)}));
    EXPECT_EQ(output.value("acks"), "2");
    std::string const reported = "project-streamer: Project \"New\" was installed, but services did not start on it: ";
    ASSERT_TRUE(device.waitForLine(reported)) << device.log();
    std::string line;
    for (auto const& each : device.program->lines()) {
        if (each.find(reported) != std::string::npos) line = each;
    }
    for (auto const* name : {"alert-notifier", "data-logger", "data-management"}) {
        EXPECT_NE(line.find(std::string(name) + " ("), std::string::npos) << name << ": " << line;
        EXPECT_TRUE(device.waitForLine(std::string("system: Couldn't start service ") + name + ". Error: "))
            << device.log();
    }
    EXPECT_EQ(json::parse(readTextFile(device.projects / "projects.json")).at(0), "New");
    EXPECT_EQ(httpExchange(device.statusPort, "GET", "/api/projectStates"), R"(200 {"projectState":7})");
}
