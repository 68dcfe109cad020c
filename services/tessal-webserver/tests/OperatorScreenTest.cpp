// The ostrel-iot program with a copy of the example project and its
// simulated Modbus device, the operator screen opened in headless Chromium
// over HTTP and HTTPS.
#include "OperatorTestSupport.hpp"
#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace OstrelIot::TessalWebserver::Testing;
using OstrelIot::Testing::Program::Installation;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::vector<nlohmann::json> events(std::string const& output) {
    std::vector<nlohmann::json> result;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        result.push_back(event.is_discarded() ? nlohmann::json{{"event", "output"}, {"text", line}} : event);
    }
    return result;
}

TEST(OperatorScreen, TheExampleScreenShowsDeviceValuesAndWritesOverHttpAndHttps) {
    Installation installation;
    auto const& root = installation.root;
    OstrelIot::Testing::ExampleModbusDevice device;
    OstrelIot::Testing::pointExampleModbusConnectionsAt(installation.projects / "ExamplePlant", device.port());
    auto const made = OstrelIot::Testing::runCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
        shellQuoted((root / "server.key").string()) + " -out " + shellQuoted((root / "server.crt").string()) +
        " 2>/dev/null");
    ASSERT_EQ(made.exitCode, 0);
    installation.writeOperatorConfiguration({{"httpsEnabled", true},
                                             {"httpsPort", 0},
                                             {"httpsCertificateFile", (root / "server.crt").string()},
                                             {"httpsKeyFile", (root / "server.key").string()}});

    auto program = installation.start();
    ASSERT_TRUE(program->waitForLog("system: Started service tessal-webserver")) << program->logTail();
    auto const httpPort = program->reportedPort("tessal-webserver: Started http server on port ");
    auto const httpsPort = program->reportedPort("tessal-webserver: Started https server on port ");
    ASSERT_TRUE(httpPort && httpsPort) << program->logTail();

    auto const screenshots = fs::path(OSTREL_TEST_ARTIFACTS);
    auto const result = OstrelIot::Testing::runCommand(
        "node " + shellQuoted(OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-screen.js") + " " +
        shellQuoted(screenshots.string()) + " http://127.0.0.1:" + std::to_string(*httpPort) + "/" +
        " https://localhost:" + std::to_string(*httpsPort) + "/ 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;

    std::vector<std::string> seen;
    for (auto const& event : events(result.output)) {
        seen.push_back(event.value("event", "") + " " + event.value("url", ""));
        if (event["event"] == "value") {
            // The first screen's first registration was refused as busy: its
            // values came from the screen asking again.
            EXPECT_EQ(event.value("refusedRegistrations", -1), event.value("url", "").starts_with("http:") ? 1 : 0)
                << event;
        }
        if (event["event"] == "pushed") {
            EXPECT_TRUE(event["value"] == "1300" || event["value"] == "1301") << event;
        }
        if (event["event"] == "recipe") {
            EXPECT_EQ(event["loaded"], event["saved"]) << event;
            EXPECT_NE(event["changed"], event["saved"]) << event;
            // Saving takes the tags into a record, loading sends it back out.
            EXPECT_EQ(
                event["routes"],
                (nlohmann::json{{"save", "/ReceiveRecord"}, {"load", "/SendRecord"}, {"delete", "/DeleteRecord"}}))
                << event;
        }
        if (event["event"] == "script-tick") {
            EXPECT_NE(event["first"], event["next"]) << event;
        }
        if (event["event"] == "modbus") {
            EXPECT_EQ(event["state"], "OK") << event;
            EXPECT_NE(event["first"], event["next"]) << event;
        }
    }
    auto const http = "http://127.0.0.1:" + std::to_string(*httpPort) + "/";
    auto const https = "https://localhost:" + std::to_string(*httpsPort) + "/";
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "online " + http, "value " + http, "modbus " + http, "pushed " + http, "recipe " + http,
                        "script-tick " + http, "script-call " + http, "controller " + http, "screenshot " + http,
                        "online " + https, "value " + https, "modbus " + https, "pushed " + https, "recipe " + https,
                        "script-tick " + https, "script-call " + https, "controller " + https, "screenshot " + https}))
        << result.output;
    EXPECT_TRUE(fs::exists(screenshots / "operator-screen-http.png"));
    EXPECT_TRUE(fs::exists(screenshots / "operator-screen-https.png"));

    EXPECT_EQ(program->stop(), 0) << program->logTail();
}

}  // namespace
