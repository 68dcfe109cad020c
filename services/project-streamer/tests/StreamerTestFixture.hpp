/*
 * Gives the service tests a running streamer and the means to look at it from outside. SetUp lays
 * out the projects folder and the password digest, starts the service on ports the system chooses,
 * and reads those ports back from the captured log. Tests then upload, ask the status API over
 * HTTP, and compare the folders on disk and the switches noted in the journal with what they
 * expect. The stored ports belong to one start: a test that restarts the service must read them
 * again.
 */
#pragma once

// The project streamer service with the real broker over fakes of the host,
// its servers on ephemeral loopback ports, in a temporary HOME with the
// installed project "Old".

#include "EngineeringTool.hpp"
#include "HttpExchange.hpp"

#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/project-streamer/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <filesystem>
#include <string>

namespace OstrelIot::ProjectStreamer::Testing {

namespace fs = std::filesystem;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;

inline ConfigurationMap loopbackConfiguration() {
    return {{"scanRequestPort", TagValue(0)},
            {"sendPort", TagValue(0)},
            {"statusPort", TagValue(0)},
            {"bindAddress", TagValue("127.0.0.1")}};
}

// The port of the first captured line "<prefix><port>".
inline std::uint16_t portFromLog(OstrelIot::Testing::LogCapture const& log, std::string const& prefix) {
    // The first match wins, so after a restart the log must have been cleared before the start, or
    // the old port comes back.
    for (auto const& text : log.texts()) {
        if (auto at = text.find(prefix); at != std::string::npos) {
            return static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
        }
    }
    // No server gets port 0 once bound, so 0 means that the line was never logged.
    return 0;
}

// Every file below the folder with its content, by relative path.
inline std::map<std::string, std::string> filesBelow(fs::path const& folder) {
    std::map<std::string, std::string> files;
    // A missing folder gives the same empty map as an empty one; tests that care ask fs::exists as
    // well.
    if (!fs::exists(folder)) return files;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = readTextFile(entry.path());
    }
    return files;
}

class StreamerTest : public SystemService::Testing::BrokerTest {
protected:
    // Members are built in the order they are declared: the temporary HOME must stand before the
    // paths below are looked up.
    OstrelIot::Testing::TempHome home;
    fs::path userData = DirectoryHelper().getFolderLocation(OstrelIotDirectory::UserData);
    fs::path projects = DirectoryHelper().getFolderLocation(OstrelIotDirectory::Projects);
    fs::path transfer = userData / "projectTransfer";
    OstrelIot::Testing::LogCapture log;
    std::shared_ptr<IService> service = Service::create();
    std::uint16_t scanPort = 0;
    std::uint16_t streamPort = 0;
    std::uint16_t statusPort = 0;

    void SetUp() override {
        writeTextFile(projects / "projects.json", R"(["Old"])");
        writeTextFile(projects / "Old" / "RorEdur" / "config.js", configJs("Old"));
        writeTextFile(projects / "Old" / "RorEdur" / "index.htm", "<html>old</html>");
        writeTextFile(projects / "Old" / "Tags.json", "[]");
        setPassword("secret");
        load({service});
        service->start(loopbackConfiguration());
        ASSERT_TRUE(service->started()) << log.dump();
        scanPort = portFromLog(log, "project-streamer: Started scan server on port ");
        streamPort = portFromLog(log, "project-streamer: Started stream server on port ");
        statusPort = portFromLog(log, "project-streamer: Started status server on port ");
    }
    // Also runs after a test that stopped the service itself, so a second stop must do no harm.
    void TearDown() override { service->stop(); }

    void setPassword(std::string const& password) const {
        writeTextFile(userData / "configuration" / "global-configuration.json",
                      nlohmann::json{{"passwordHash", Base64Hasher::saltAndHashPassword(password)}}.dump(4));
    }

    // What the status API answers: "<code> <body>".
    std::string http(std::string const& method, std::string const& path, std::string const& body = {}) const {
        return httpExchange(statusPort, method, path, body);
    }
    int projectState() const {
        auto const answer = http("GET", "/api/projectStates");
        // For the answer 200 {"projectState":7} the space is at index 3, so parsing starts at
        // index 4 and gives 7.
        return nlohmann::json::parse(answer.substr(answer.find(' ') + 1)).at("projectState").get<int>();
    }

    // The host's fakes were asked to switch to these projects.
    std::vector<std::string> switches() {
        drainSystemLoop();
        std::vector<std::string> names;
        for (auto const& entry : journal->all()) {
            // The prefix with its space has 18 characters: "setCurrentProject New" gives "New".
            // Repeated switches stay in the list, in journal order.
            if (entry.rfind("setCurrentProject ", 0) == 0) names.push_back(entry.substr(18));
        }
        return names;
    }
};

}  // namespace OstrelIot::ProjectStreamer::Testing
