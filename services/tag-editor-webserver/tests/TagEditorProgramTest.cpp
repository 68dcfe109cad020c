// The ostrel-iot program on a copy of the example project with the tag
// editor switched on and "driver-modbus" talking to the example's simulated
// device: drivers, connections with their secrets, certificates, browsing,
// definitions and tag writes, over curl and the npm ws client.
#include "EditorTestSupport.hpp"

#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/testing/TestCertificate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::TagEditorWebserver::Testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Every file below the folder whose text holds the needle.
std::vector<fs::path> filesHolding(fs::path const& folder, std::string const& needle) {
    std::vector<fs::path> found;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && OstrelIot::Testing::readTextFile(entry.path()).find(needle) != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

class TagEditorProgram : public ::testing::Test {
protected:
    OstrelIot::Testing::Program::Installation installation;
    std::filesystem::path const& root = installation.root.path();
    OstrelIot::Testing::ExampleModbusDevice device;
    std::uint16_t port = 0;
    std::unique_ptr<OstrelIot::Testing::Program::RunningProgram> program;

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    HttpReply send(std::string const& method, std::string const& path, std::optional<std::string> body = {}) {
        return request(method, url(path), std::move(body));
    }
    // The next line of the program's output that holds the text.
    bool waitForOutput(std::string const& text) { return program->waitForNext(text); }
    // The driver names its connections once it has read the project, which
    // on a loaded machine may be after the tag editor has started, and again
    // after each restart: until then the editor shows none.
    // A driver's settings, asked again while the editor answers that the
    // driver is restarting (503: at the program's start, and after a change).
    json settingsOf(std::string const& path) {
        std::optional<json> settings;
        EXPECT_TRUE(OstrelIot::Testing::eventually(
            [&] {
                auto const answer = send("GET", path);
                if (answer.status == 503) return false;
                settings = answer.json();
                return true;
            },
            30s));
        return settings.value_or(json{{"connections", json::object()}});
    }
    json plantOnceNamed(std::string const& path) {
        json shown;
        EXPECT_TRUE(OstrelIot::Testing::eventually(
            [&] {
                shown = settingsOf(path);
                return shown.at("connections").contains("Plant");
            },
            30s))
            << shown.dump();
        return shown;
    }

    void SetUp() override {
        OstrelIot::Testing::pointExampleModbusConnectionsAt(installation.projects / "ExamplePlant", device.port());
        auto const configuration = installation.userData / "configuration";
        OstrelIot::Testing::writeTextFile(configuration / "global-configuration.json",
                                          R"({"service_tag-editor-webserver": "0x010006",
                                              "service_driver-brimset-studio": "0x000104",
                                              "service_driver-brimset-web": "0x000104",
                                              "service_driver-cp8050": "0x000104",
                                              "service_driver-opcua": "0x000004"})");
        OstrelIot::Testing::writeTextFile(configuration / "tag-editor-webserver-configuration.json",
                                          json{{"httpPort", 0}}.dump());
        startProgram();
    }
    // `environment`: further variables ("OSTREL_KILL_AT=<step>").
    void startProgram(std::vector<std::string> const& environment = {}, std::string const& name = "program") {
        program = installation.start({}, name, environment);
        ASSERT_TRUE(waitForOutput("system: Started service tag-editor-webserver"))
            << "ostrel-iot did not start its tag editor:\n"
            << program->logTail();
        auto const found = program->reportedPort("tag-editor-webserver: Started http server on port ");
        ASSERT_TRUE(found) << program->logTail();
        port = *found;
    }
};

TEST_F(TagEditorProgram, EditsTheModbusDriverAndKeepsItsSecrets) {
    EXPECT_EQ(send("GET", "/api/drivers").body, R"(["modbus"])");

    auto configuration = plantOnceNamed("/api/drivers/MODBUS");
    ASSERT_TRUE(configuration.at("connections").contains("Plant"));
    configuration["connections"]["Plant"]["password"] = "s3cret";
    ASSERT_EQ(send("PUT", "/api/drivers/modbus", configuration.dump()).status, 200);
    EXPECT_TRUE(waitForOutput("system: Will reconfigure service driver-modbus"));

    // The front end sees the mask, and the mask sent back keeps the password.
    auto shown = plantOnceNamed("/api/drivers/modbus");
    EXPECT_EQ(shown.at("connections").at("Plant").at("password"), "********");
    ASSERT_EQ(send("PUT", "/api/drivers/modbus", shown.dump()).status, 200);
    EXPECT_TRUE(waitForOutput("system: Will reconfigure service driver-modbus"));
    EXPECT_EQ(plantOnceNamed("/api/drivers/modbus").at("connections").at("Plant").at("password"), "********");
    EXPECT_EQ(filesHolding(root / "p", "s3cret").size(), 1u);
    EXPECT_TRUE(filesHolding(root / "p", "********").empty());
    EXPECT_EQ(program->log().find("s3cret"), std::string::npos);

    // The mask keeps the password for the same device only: with another
    // host or port, or none, the stored password would go elsewhere, and the
    // change is refused until it is given again; another setting of the
    // same device keeps it. A secret stays with its connection's name: a
    // renamed connection, or a copy under a new name, brings the mask to a
    // name without a stored secret, refused too (it once dropped the
    // password with the old name, answered 200).
    struct PeerCase {
        char const* what;
        std::function<void(json&)> change;  // of the connections
        int status;
        char const* refusal;
    };
    auto const renamed = [](json& connections, char const* name) {
        connections[name] = connections["Plant"];
        connections.erase("Plant");
    };
    char const* const movedPeer = "connection \"Plant\": \"password\" is masked, but \"";
    char const* const noneStored =
        "connection \"Line\": \"password\" is masked, but no secret is stored under that name";
    for (auto const& peerCase : std::vector<PeerCase>{
             {"another host", [](json& all) { all["Plant"]["HostAddress"] = "127.0.0.9"; }, 400, movedPeer},
             {"another port", [](json& all) { all["Plant"]["PortNumber"] = 1502; }, 400, movedPeer},
             {"no host", [](json& all) { all["Plant"].erase("HostAddress"); }, 400, movedPeer},
             {"renamed", [&](json& all) { renamed(all, "Line"); }, 400, noneStored},
             {"renamed, another host",
              [&](json& all) {
                  renamed(all, "Line");
                  all["Line"]["HostAddress"] = "127.0.0.9";
              },
              400, noneStored},
             {"copied under a new name", [](json& all) { all["Line"] = all["Plant"]; }, 400, noneStored},
             {"another unit", [](json& all) { all["Plant"]["UnitId"] = 7; }, 200, ""}}) {
        auto settings = plantOnceNamed("/api/drivers/modbus");
        peerCase.change(settings["connections"]);
        auto const answer = send("PUT", "/api/drivers/modbus", settings.dump());
        EXPECT_EQ(answer.status, peerCase.status) << peerCase.what << ": " << answer.body;
        if (peerCase.status == 400) {
            EXPECT_NE(answer.body.find(peerCase.refusal), std::string::npos) << peerCase.what << ": " << answer.body;
            EXPECT_EQ(filesHolding(root / "p", "s3cret").size(), 1u) << peerCase.what;
        } else {
            EXPECT_TRUE(waitForOutput("system: Will reconfigure service driver-modbus"));
        }
    }
    EXPECT_EQ(plantOnceNamed("/api/drivers/modbus").at("connections").at("Plant").at("UnitId"), 7);
    EXPECT_EQ(filesHolding(root / "p", "s3cret").size(), 1u);

    // Connections given as a list are named by position; a body without
    // them leaves the driver none.
    auto const connectionsNow = [&] { return settingsOf("/api/drivers/modbus").at("connections"); };
    auto const listed = json::parse(R"({"PollInterval": 500, "connections": [{"HostAddress": "127.0.0.1"}]})");
    ASSERT_EQ(send("PUT", "/api/drivers/modbus", listed.dump()).status, 200);
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] { return connectionsNow() == json::parse(R"({"0": {"HostAddress": "127.0.0.1"}})"); }, 10s))
        << connectionsNow();
    ASSERT_EQ(send("PUT", "/api/drivers/modbus", R"({"PollInterval": 500})").status, 200);
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return connectionsNow() == json::object(); }, 10s))
        << connectionsNow();

    EXPECT_EQ(send("GET", "/api/drivers/foo").status, 404);
    EXPECT_EQ(send("PUT", "/api/drivers/modbus", "[]").status, 400);
    // A driver has at most 256 connections of at most 256 parameters each.
    json many{{"connections", json::array()}};
    for (int i = 0; i <= 256; ++i) many["connections"].push_back({{"HostAddress", "127.0.0.1"}});
    json wide{{"connections", {{"Plant", json::object()}}}};
    for (int i = 0; i <= 256; ++i) wide["connections"]["Plant"][std::to_string(i)] = i;
    // And at most 1 MiB of settings, however few the parameters.
    json large{{"connections", {{"Plant", {{"Note", std::string(1024 * 1024, 'n')}}}}}};
    for (auto const& [body, answer] :
         {std::pair<json, std::string>{many, R"("connections" holds more than 256 connections)"},
          std::pair<json, std::string>{wide, "a connection holds 257 parameters, at most 256"},
          std::pair<json, std::string>{large, "the settings take 1048713 bytes, at most 1048576"}}) {
        auto const refused = send("PUT", "/api/drivers/modbus", body.dump());
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, answer);
    }
    EXPECT_EQ(connectionsNow(), json::object());
    auto const browsed = send("GET", "/api/drivers/modbus/browse?connection=Plant&x=2");
    EXPECT_EQ(browsed.status, 200);
    EXPECT_TRUE(browsed.json().is_array());
}

// A driver's settings are one change of two files: the project's
// "configuration.json" (its parameters and connections) and the device's
// "driver-modbus-configuration.json". When either cannot be replaced, the
// PUT answers 500, both files stay byte for byte as they were (the project's
// is written first: when the device's then fails, it gets its old text
// back), the driver keeps its connections and is not restarted. The test
// runs as root, whom no mode stops: a file that cannot be replaced is a link
// to a file whose name leaves no room for the name of the new file the
// writer makes beside it, or a folder in the file's place (refused as it is
// read, before anything is written). Once the file is back the same
// settings reach both files and the driver.
TEST_F(TagEditorProgram, DriverSettingsThatEitherFileCannotTakeChangeNeitherFileNorTheDriver) {
    auto const projectFile = installation.projects / "ExamplePlant" / "driver-modbus" / "configuration.json";
    auto const deviceFile = installation.userData / "configuration" / "driver-modbus-configuration.json";
    auto const shown = plantOnceNamed("/api/drivers/modbus");
    ASSERT_TRUE(fs::is_regular_file(projectFile));
    ASSERT_TRUE(fs::is_regular_file(deviceFile));
    auto settings = shown;
    settings["PollInterval"] = 777;
    settings["connections"] = json{{"Other", {{"HostAddress", "127.0.0.2"}}}};
    auto const linkToALongName = [](fs::path const& file) {
        auto const longName = file.parent_path() / std::string(250, 'x');
        fs::rename(file, longName);
        fs::create_symlink(longName, file);
    };
    auto const folderInPlace = [](fs::path const& file) {
        fs::remove(file);
        OstrelIot::Testing::writeTextFile(file / "inside", "");
    };
    struct Case {
        char const* what;
        fs::path spoiled;
        std::function<void(fs::path const&)> spoil;
    };
    std::vector<Case> const cases{
        {"the device's file cannot be replaced", deviceFile, linkToALongName},
        {"the project's file cannot be replaced", projectFile, linkToALongName},
        {"a folder in place of the device's file", deviceFile, folderInPlace},
    };
    for (auto const& c : cases) {
        auto const projectText = OstrelIot::Testing::readTextFile(projectFile);
        auto const deviceText = OstrelIot::Testing::readTextFile(deviceFile);
        c.spoil(c.spoiled);

        EXPECT_EQ(send("PUT", "/api/drivers/modbus", settings.dump()).status, 500) << c.what;
        EXPECT_TRUE(waitForOutput("tag-editor-webserver: The settings of driver-modbus were not changed: ")) << c.what;
        for (auto const& [file, text] : {std::pair{projectFile, projectText}, std::pair{deviceFile, deviceText}}) {
            if (fs::is_directory(file)) continue;
            EXPECT_EQ(OstrelIot::Testing::readTextFile(file), text) << c.what << ": " << file;
        }
        EXPECT_EQ(settingsOf("/api/drivers/modbus").at("connections"), shown.at("connections")) << c.what;

        auto const text = c.spoiled == projectFile ? projectText : deviceText;
        fs::remove_all(c.spoiled);
        fs::remove(c.spoiled.parent_path() / std::string(250, 'x'));
        OstrelIot::Testing::writeTextFile(c.spoiled, text);
    }
    EXPECT_EQ(program->log().find("system: Will reconfigure service driver-modbus"), std::string::npos)
        << "a failed change restarted the driver";

    ASSERT_EQ(send("PUT", "/api/drivers/modbus", settings.dump()).status, 200);
    EXPECT_TRUE(waitForOutput("system: Will reconfigure service driver-modbus"));
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] { return settingsOf("/api/drivers/modbus").at("connections") == settings.at("connections"); }, 30s));
    auto const project = json::parse(OstrelIot::Testing::readTextFile(projectFile));
    EXPECT_EQ(project.at("serviceParameter").at("PollInterval"), 777);
    EXPECT_EQ(project.at("serviceParameter").at("connections"),
              json::parse(R"([{"name": "Other", "parameters": {"HostAddress": "127.0.0.2"}}])"));
    EXPECT_EQ(json::parse(OstrelIot::Testing::readTextFile(deviceFile)).at("PollInterval"), 777);
}

TEST_F(TagEditorProgram, AddsAndRemovesTrustedCertificatesByPlainNameOnly) {
    OstrelIot::Testing::makeSelfSignedCertificate(root / "server.pem", root / "server.key");
    auto const pem = OstrelIot::Testing::readTextFile(root / "server.pem");
    EXPECT_EQ(send("GET", "/api/drivers/modbus/trustedServerCertificates").body, "null");
    EXPECT_EQ(send("POST", "/api/drivers/modbus/trustedServerCertificates",
                   json{{"name", "../x"}, {"pemCertificate", pem}}.dump())
                  .status,
              400);
    EXPECT_EQ(send("POST", "/api/drivers/modbus/trustedServerCertificates", R"({"name":"x"})").status, 400);
    EXPECT_EQ(send("POST", "/api/drivers/nothing/trustedServerCertificates", R"({"name":"x"})").status, 400);
    ASSERT_EQ(send("POST", "/api/drivers/modbus/trustedServerCertificates",
                   json{{"name", "plc"}, {"pemCertificate", pem}}.dump())
                  .status,
              200);
    auto const stored = filesHolding(root / "u", "BEGIN CERTIFICATE");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().filename(), "plc.pem");
    EXPECT_EQ(stored.front().parent_path().filename(), "trustedServers");
    EXPECT_FALSE(fs::exists(root / "u" / "x.pem"));

    auto const listed = send("GET", "/api/drivers/modbus/trustedServerCertificates").json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.at(0).at("name"), "plc");
    EXPECT_EQ(send("DELETE", "/api/drivers/modbus/trustedServerCertificates/plc").status, 200);
    EXPECT_FALSE(fs::exists(stored.front()));
    EXPECT_EQ(send("DELETE", "/api/drivers/modbus/trustedServerCertificates/plc").status, 400);
}

TEST_F(TagEditorProgram, WritesAnInternalTagAndFollowsItLive) {
    // RecipeSpeed, an internal tag of the example.
    FeedClient live(url("/api/tags/live").replace(0, 4, "ws"));
    ASSERT_TRUE(live.opened());
    ASSERT_EQ(send("PUT", "/api/tags/2_14", R"({"id":"2_14","values":[{"value":3.5}]})").status, 200);
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        auto const batch = live.messageJson();
        if (batch.is_null()) break;
        for (auto const& update : batch)
            seen = seen || (update.at("id") == "2_14" && update.at("values").at(0).at("value") == 3.5);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(send("POST", "/api/tagDefinition", "[]").body, "[]");
    EXPECT_EQ(send("POST", "/api/tagDefinition", "null").status, 400);
}

// The example's Setpoint (0 to 100, 0 to 1000 in its register on the
// example device): a value past the range is taken, held to its end (the
// drivers' rule), and the answer says so in the editor's own terms, the
// elements held with the value the tag will show and the end that held them;
// within the range the answer has no body, as before.
TEST_F(TagEditorProgram, AWriteHeldToTheTagsRangeOrRoundedSaysSo) {
    auto const put = [&](std::string const& values) {
        return send("PUT", "/api/tags/2_8", R"({"id":"2_8","values":)" + values + "}");
    };
    // Until the driver has reached the device the write is refused.
    HttpReply answer;
    ASSERT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            answer = put(R"([{"value":50}])");
            return answer.status == 200;
        },
        30s))
        << answer.status << " " << answer.body << program->logTail();
    EXPECT_EQ(answer.body, "");
    struct Case {
        char const* values;
        char const* body;
    };
    Case const cases[] = {
        {R"([{"value":99999}])", R"({"id":"2_8","values":[{"held":"highest","index":0,"value":100.0}]})"},
        {R"([{"value":-5}])", R"({"id":"2_8","values":[{"held":"lowest","index":0,"value":0.0}]})"},
        {R"([{"value":100}])", ""},
        {R"([{"value":"1e300"}])", R"({"id":"2_8","values":[{"held":"highest","index":0,"value":100.0}]})"},
        // The register is an Int16 of 0 to 1000: 12.34 goes as 123, which
        // the tag shows as 12.3; 50.05 as 501 (halves away from zero).
        {R"([{"value":12.34}])", R"({"id":"2_8","values":[{"held":"rounded","index":0,"value":12.3}]})"},
        {R"([{"value":50.05}])", R"({"id":"2_8","values":[{"held":"rounded","index":0,"value":50.1}]})"},
        {R"([{"value":12.3}])", ""},
    };
    for (auto const& c : cases) {
        auto const reply = put(c.values);
        EXPECT_EQ(reply.status, 200) << c.values << ": " << reply.body;
        EXPECT_EQ(reply.body, c.body) << c.values;
    }
    // A value the tag cannot take at all is still refused, with its reason.
    auto const refused = put(R"([{"value":"fast"}])");
    EXPECT_EQ(refused.status, 400) << refused.body;
}

// A definition the running driver would refuse alone (with its line "tag
// ... is not read") is refused by the editor with the driver's reason, and
// nothing of its body is stored; one the driver takes is stored as ever.
TEST_F(TagEditorProgram, ADefinitionItsDriverRefusesIsRefusedWithTheDriversReason) {
    plantOnceNamed("/api/drivers/modbus");  // the driver runs
    auto const definition = [](std::string const& name, json parameters, int arraySize = 1) {
        return json{{"additionalDriverValue", ""}, {"arraySize", arraySize}, {"driver", "modbus"},
                    {"driverParameters", std::move(parameters)}, {"ioType", "Input"}, {"local", false},
                    {"name", name}, {"publishInterval", 0}, {"publishType", "None"}, {"type", "Numeric"},
                    {"defaultValue", 0.0},
                    {"numericValue", {{"decimalCount", 0}, {"maxExternal", 0}, {"maxInternal", 0},
                                      {"minExternal", 0}, {"minInternal", 0}}}};
    };
    auto const parameters = [](std::string const& address, std::string const& dataType = "5") {
        return json{{"Address", address}, {"Connection", "Plant"}, {"Modbus Objekt", "2"}, {"Datentype", dataType}};
    };
    struct Case {
        char const* name;
        json body;
        char const* reason;
    };
    Case const cases[] = {
        {"MbHex", definition("MbHex", parameters("0x10")), R"("Address" "0x10" is not a whole number from 0 to 65535)"},
        {"MbExp", definition("MbExp", parameters("1e1")), R"("Address" "1e1" is not a whole number from 0 to 65535)"},
        {"MbType", definition("MbType", parameters("40", "99")), R"("Datentype" "99" is not a whole number from 0 to )"},
        {"MbLong", definition("MbLong", parameters("1000"), 126), "Illegal variable size! It takes 126 registers"},
        {"MbPast", definition("MbPast", parameters("65535"), 2), "Modbus address 65535 with 2 items is outside"},
        {"MbNoLink", definition("MbNoLink", json{{"Address", "40"}, {"Modbus Objekt", "2"}, {"Datentype", "5"}}),
         R"("Connection" is missing)"},
    };
    for (auto const& c : cases) {
        auto const reply = send("POST", "/api/tagDefinition", c.body.dump());
        EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.body;
        EXPECT_NE(reply.body.find(std::string(R"(driver "driver-modbus" refuses tag ")") + c.name + "\": " + c.reason),
                  std::string::npos)
            << reply.body;
    }
    // A list with one such definition creates nothing.
    auto const list = send("POST", "/api/tagDefinition",
                           json::array({definition("MbListed", parameters("41")), cases[0].body}).dump());
    EXPECT_EQ(list.status, 400) << list.body;
    // A good one is stored; changed to what the driver refuses, it is not.
    auto const created = send("POST", "/api/tagDefinition", definition("MbGood", parameters("40")).dump());
    ASSERT_EQ(created.status, 200) << created.body;
    auto changed = created.json();
    changed["driverParameters"]["Address"] = "16.9";
    auto const update = send("PUT", "/api/tagDefinition/" + changed.at("id").get<std::string>(), changed.dump());
    EXPECT_EQ(update.status, 400) << update.body;
    EXPECT_NE(update.body.find(R"("Address" "16.9" is not a whole number)"), std::string::npos) << update.body;

    auto const stored = send("GET", "/api/tagDefinitions").body;
    for (auto const* name : {"MbHex", "MbExp", "MbType", "MbLong", "MbPast", "MbNoLink", "MbListed", "16.9"}) {
        EXPECT_EQ(stored.find(std::string("\"") + name + "\""), std::string::npos) << name;
    }
    EXPECT_NE(stored.find(R"("MbGood")"), std::string::npos);
}

// The shipped page in headless Chromium: TankLevel comes from the device,
// RecipeSpeed is internal.
TEST_F(TagEditorProgram, TheShippedPageFollowsValuesLiveAndWritesOne) {
    auto const result = OstrelIot::Testing::runCommand(
        "node " + OstrelIot::Testing::shellQuote(OSTREL_SOURCE_DIR "/testing/tag-editor-webserver/editor-page.js") +
        " " + url("/") + " 2_6 2_14 1234 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(R"({"event":"written","value":"1234"})"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver::Testing

namespace OstrelIot::TagEditorWebserver::Testing {
namespace {

// A driver's settings change killed at each step of writing its two files
// (the project's and the device's): the start after finds both old or both
// new, never the new connections with the old parameters, and no journal
// left.
TEST_F(TagEditorProgram, DriverSettingsKilledAtAnyStepOfTheirFilesAreWholeAfterTheStart) {
    auto const projectFile = installation.projects / "ExamplePlant" / "driver-modbus" / "configuration.json";
    auto const deviceFile = installation.userData / "configuration" / "driver-modbus-configuration.json";
    struct Step {
        char const* name;
        bool made;
    };
    std::vector<Step> const steps{{"journal:files-beside", false},
                                  {"journal:written", true},
                                  {"journal:file-in-place", true},
                                  {"journal:files-in-place", true}};
    int pollInterval = 700;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        auto settings = plantOnceNamed("/api/drivers/modbus");
        ASSERT_EQ(program->stop(), 0) << program->logTail();
        auto const before = json::parse(OstrelIot::Testing::readTextFile(deviceFile)).value("PollInterval", 0);
        ASSERT_NE(before, ++pollInterval);
        settings["PollInterval"] = pollInterval;
        settings["connections"]["Plant"]["HostAddress"] = "127.0.0." + std::to_string(pollInterval - 690);

        startProgram({std::string("OSTREL_KILL_AT=") + step.name}, "killed");
        plantOnceNamed("/api/drivers/modbus");
        send("PUT", "/api/drivers/modbus", settings.dump());
        ASSERT_EQ(program->waitForExit(60s), 128 + SIGKILL) << program->logTail();

        startProgram({}, "after");
        auto const project = json::parse(OstrelIot::Testing::readTextFile(projectFile)).at("serviceParameter");
        auto const device = json::parse(OstrelIot::Testing::readTextFile(deviceFile));
        auto const expected = step.made ? pollInterval : before;
        EXPECT_EQ(device.value("PollInterval", 0), expected);
        EXPECT_EQ(project.value("PollInterval", 0), expected);
        std::string address;
        for (auto const& connection : project.at("connections")) {
            if (connection.value("name", "") == "Plant") address = connection.at("parameters").value("HostAddress", "");
        }
        EXPECT_EQ(address == settings["connections"]["Plant"]["HostAddress"], step.made) << project.dump();
        auto const journals = installation.userData / "journal";
        EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
        for (auto const& folder : {projectFile.parent_path(), deviceFile.parent_path()}) {
            for (auto const& entry : fs::directory_iterator(folder)) {
                EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "left beside: " << entry.path();
            }
        }
    }
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver::Testing
