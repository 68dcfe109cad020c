// The ostrel-iot program with a copy of the example project and its
// simulated Modbus device, the operator screen opened in headless Chromium
// over HTTP and HTTPS.
#include "OperatorTestSupport.hpp"
#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/ProjectTags.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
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

// The example screen as a new user meets it after scripts/run.sh: the
// server's default session time-out, the example's device, 30 s of use.
TEST(OperatorScreen, AFirstUseOfTheExampleScreenMeetsNoErrorAndShowsEachNumberWithItsDecimals) {
    Installation installation;
    OstrelIot::Testing::ExampleModbusDevice device;
    OstrelIot::Testing::pointExampleModbusConnectionsAt(installation.projects / "ExamplePlant", device.port());
    // The shipped default: a session nothing keeps alive ends after it.
    installation.writeOperatorConfiguration({{"connectionTimeout", 8000}});

    auto program = installation.start();
    auto const httpPort = program->operatorPort();
    auto const systemStatePort = program->reportedPort("system: Started http server on port ");
    ASSERT_TRUE(httpPort && systemStatePort) << program->logTail();
    // The record tables' grid is refused until data management runs.
    for (auto const* service : {"data-management", "data-logger", "alert-notifier", "scripter"}) {
        ASSERT_TRUE(program->waitForLog(std::string("system: Started service ") + service)) << program->logTail();
    }

    auto const screenshot = fs::path(OSTREL_TEST_ARTIFACTS) / "operator-first-use.png";
    auto const result = OstrelIot::Testing::runCommand(
        "node " + shellQuoted(OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-first-use.js") + " " +
        shellQuoted(screenshot.string()) + " " +
        shellQuoted((installation.projects / "ExamplePlant" / "Tags.json").string()) + " http://127.0.0.1:" +
        std::to_string(*httpPort) + "/ http://127.0.0.1:" + std::to_string(*systemStatePort) + "/ 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;

    std::vector<std::string> seen;
    for (auto const& event : events(result.output)) {
        auto const name = event.value("event", "");
        if (name != "problem" && name != "output") seen.push_back(name);
        // What the screen and the management page showed, for the record.
        if (name == "alert" || name == "too long" || name == "too large" || name == "missing recipe" ||
            name == "controller" || name == "acknowledgements" || name == "management") {
            std::cout << event.dump() << "\n";
        }
        if (name == "used") {
            EXPECT_GE(event.value("ms", 0), 30000) << event;
        }
        if (name == "favicon") {
            EXPECT_EQ(event.value("type", ""), "image/x-icon") << event;
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"online", "definitions", "picture", "picture", "picture", "too long",
                                              "too large", "alert", "trend", "recipe", "missing recipe",
                                              "acknowledgements", "used", "controller", "screenshot", "decimals",
                                              "favicon", "favicon", "management"}))
        << result.output;
    EXPECT_TRUE(fs::exists(screenshot));

    // The log as the user reads it: the writes to the controllers that do
    // not answer were answered on the screen and never sent; no line the
    // user must learn to ignore.
    auto const log = program->log();
    EXPECT_EQ(log.find("Couldn't write tag"), std::string::npos) << log;
    for (auto const* noise : {"Id is unknown", "a newer configuration took the place"}) {
        EXPECT_EQ(log.find(noise), std::string::npos) << noise << "\n" << log;
    }

    EXPECT_EQ(program->stop(), 0) << program->logTail();
}

// Ten screens opened at once from one address, each registering 10,000
// tags: the registrations past the address's places in the server's request
// worker are refused (503), and each such screen asks again until it has
// its values.
TEST(OperatorScreen, TenScreensOfOneAddressWithTenThousandTagsEachAllGetTheirValues) {
    constexpr int FIRST = 100;
    constexpr int COUNT = 10000;
    constexpr int SCREENS = 10;
    Installation installation;
    auto const tagsFile = installation.projects / "ExamplePlant" / "Tags.json";
    auto tags = nlohmann::json::parse(OstrelIot::Testing::readTextFile(tagsFile));
    for (int i = FIRST; i < FIRST + COUNT; ++i) {
        tags["Tags"].push_back(OstrelIot::Testing::driverTag("Numeric", i, "Load" + std::to_string(i), "Merker",
                                                             "00000000-0000-0000-0002-000000000000", {}));
    }
    OstrelIot::Testing::writeTextFile(tagsFile, tags.dump());

    auto program = installation.start();
    auto const httpPort = program->operatorPort(120s);
    ASSERT_TRUE(httpPort) << program->logTail();

    auto const result = OstrelIot::Testing::runCommand(
        "node " + shellQuoted(OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-ten-screens.js") +
        " http://127.0.0.1:" + std::to_string(*httpPort) + "/ " + std::to_string(SCREENS) + " " +
        std::to_string(FIRST) + " " + std::to_string(COUNT) + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    int screens = 0;
    for (auto const& event : events(result.output)) {
        // How many registrations were refused as busy and asked again.
        if (event.value("event", "") == "screens") std::cout << event.dump() << "\n";
        if (event.value("event", "") != "screen") continue;
        ++screens;
        EXPECT_EQ(event.value("values", 0), COUNT) << event;
        // Each refusal was followed by a registration that was taken.
        EXPECT_GT(event.value("registrations", 0), event.value("refused", 0)) << event;
    }
    EXPECT_EQ(screens, SCREENS) << result.output;

    EXPECT_EQ(program->stop(), 0) << program->logTail();
}

}  // namespace
