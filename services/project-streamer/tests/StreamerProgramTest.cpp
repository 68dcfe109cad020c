// The project streamer inside the ostrel-iot program: the engineering tool
// finds the device, uploads a project and watches the host switch to it.
#include "EngineeringTool.hpp"
#include "HttpExchange.hpp"

#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>

using namespace OstrelIot;
using namespace OstrelIot::ProjectStreamer::Testing;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The program on a small project "Old", every server on an ephemeral port,
// the streamer's on the loopback interface, and the system password "secret".
class RunningProgram {
public:
    RunningProgram() {
        writeTextFile(projects / "projects.json", R"(["Old"])");
        writeTextFile(projects / "Old" / "RorEdur" / "config.js", configJs("Old"));
        writeTextFile(projects / "Old" / "RorEdur" / "index.htm", "<html>old</html>");
        auto const configuration = userData / "configuration";
        writeTextFile(configuration / "global-configuration.json",
                      json{{"passwordHash", Base64Hasher::saltAndHashPassword("secret")}}.dump(4));
        writeTextFile(configuration / "system-configuration.json", R"({"systemStateHttpPort": "0"})");
        writeTextFile(configuration / "tessal-webserver-configuration.json", R"({"httpPort": 0})");
        writeTextFile(configuration / "project-streamer-configuration.json",
                      R"({"scanRequestPort": 0, "sendPort": 0, "statusPort": 0, "bindAddress": "127.0.0.1"})");
        program = std::make_unique<OstrelIot::Testing::ChildProcess>(
            std::vector<std::string>{OSTREL_IOT_PROGRAM, "-u", userData.string(), "-p", projects.string(), "-d",
                                     (root / "d").string()},
            fs::path{}, root / "stderr.log");
        std::map<std::string, std::uint16_t*> const wanted{
            {"project-streamer: Started scan server on port ", &scanPort},
            {"project-streamer: Started stream server on port ", &streamPort},
            {"project-streamer: Started status server on port ", &statusPort},
            {"system: Started http server on port ", &systemStatePort},
        };
        // Every service is up once the operator web server, the last of them, is.
        while (auto line = waitForLine("")) {
            for (auto const& [prefix, port] : wanted) {
                if (auto at = line->find(prefix); at != std::string::npos) {
                    *port = static_cast<std::uint16_t>(std::stoi(line->substr(at + prefix.size())));
                }
            }
            if (line->find("system: Started service tessal-webserver") != std::string::npos) break;
        }
    }
    ~RunningProgram() {
        if (program->running()) {
            program->signal(SIGTERM);
            program->wait(std::chrono::seconds(10));
        }
    }

    // The next line of the program's log that contains the part.
    std::optional<std::string> waitForLine(std::string const& part) {
        while (auto line = program->waitForLine("", std::chrono::seconds(30))) {
            log += *line + "\n";
            if (line->find(part) != std::string::npos) return line;
        }
        return std::nullopt;
    }

    OstrelIot::Testing::TempDirectory root;
    fs::path userData = root / "u";
    fs::path projects = root / "p";
    std::unique_ptr<OstrelIot::Testing::ChildProcess> program;
    std::string log;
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
    RunningProgram device;
    ASSERT_NE(device.streamPort, 0) << device.log;
    ASSERT_NE(device.statusPort, 0) << device.log;

    // Discovery as the engineering tool's users try it by hand.
    auto const scan = OstrelIot::Testing::runCommand("printf TWSCAN | socat -t2 - UDP4-DATAGRAM:127.0.0.1:" +
                                                     std::to_string(device.scanPort) +
                                                     " | od -An -v -tx1 | tr -d ' \\n'");
    ASSERT_EQ(scan.output.size(), 2 * 1028u) << "socat missing or no answer: " << scan.output;
    std::string banner;
    for (std::size_t i = 265; i < 265 + 38; ++i) {
        banner += static_cast<char>(std::stoi(scan.output.substr(2 * i, 2), nullptr, 16));
    }
    EXPECT_EQ(banner, "TESSAL-WEB Embedded Systems v. 6.4.5.0");
    EXPECT_EQ(runTool({"scan", "127.0.0.1", std::to_string(device.scanPort), "545753434e"}).lines,
              std::vector<std::string>{"noreply"});

    auto const output = upload(device.streamPort,
                               json::array({textFile("RorEdur\\config.js", configJs("New")),
                                            textFile("RorEdur/index.htm", "<html>new</html>"),
                                            textFile("Tags.json", "[]", true)}),
                               device.statusPort);
    EXPECT_EQ(output.value("acks"), "3");
    std::vector<int> states;
    std::istringstream stateText(output.value("states"));
    for (int state; stateText >> state;) states.push_back(state);
    EXPECT_TRUE(followsTheSwitch(states)) << output.value("states");

    EXPECT_EQ(readTextFile(device.projects / "New" / "RorEdur" / "index.htm"), "<html>new</html>");
    EXPECT_EQ(readTextFile(device.projects / "New" / "Tags.json"), "[]");
    EXPECT_EQ(json::parse(readTextFile(device.projects / "projects.json")).at(0), "New");
    EXPECT_TRUE(device.waitForLine("system: Will restart services")) << device.log;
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
