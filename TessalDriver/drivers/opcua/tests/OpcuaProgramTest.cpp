// The running ostrel-iot program on a copy of the example project whose tags
// are variables of the node-opcua test server, read by a polled and by a
// subscribed connection, seen and written as an operator screen does:
// through a session, its websocket and "/WriteTag". A client of its own
// reads back what reached the server.
#include "OpcuaTestServerSupport.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/HttpClient.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using namespace OstrelIot::Testing::Program;
using OstrelIot::Testing::OpcUaTestServer;
using OstrelIot::Testing::readBack;
using OstrelIot::Testing::writeTextFile;
using json = nlohmann::json;
namespace OpcUa = OstrelIot::OpcUa;

json tag(std::string const& type, int fileIndex, std::string const& connection, std::string const& variable,
         int fieldSize = 1) {
    return OstrelIot::Testing::opcuaTag(type, fileIndex, connection, variable, fieldSize);
}

TEST(OpcuaProgram, AnOperatorScreenShowsPolledAndSubscribedVariablesAndItsWritesReachTheServer) {
    OpcUaTestServer server;
    Installation installation;
    auto const project = installation.projects / "ExamplePlant";
    writeTextFile(project / "Tags.json",
                  json{{"Tags",
                        {tag("Numeric", 1, "Polled", "Double"), tag("Numeric", 2, "Polled", "Int32Array", 3),
                         tag("String", 3, "Subscribed", "String"), tag("Boolean", 4, "Subscribed", "Boolean"),
                         tag("Numeric", 5, "Subscribed", "UInt16Array", 4)}}}
                      .dump());
    writeTextFile(
        project / "driver-opcua" / "configuration.json",
        json{{"serviceParameter",
              {{"connections",
                {{{"name", "Polled"}, {"parameters", {{"url", server.url()}}}},
                 {{"name", "Subscribed"}, {"parameters", {{"url", server.url()}, {"readAccess", "true"}}}}}}}}}
            .dump());

    auto program = installation.start();
    OperatorSession session(*program);
    ASSERT_TRUE(session) << program->logTail();
    json const ids = {"2_1_0", "2_2_0", "2_2_1", "2_2_2", "3_3_0", "1_4_0", "2_5_0", "2_5_1", "2_5_2", "2_5_3"};
    auto const registered = session.post("/RegisterTags", {{"tagIds", ids}});
    ASSERT_TRUE(registered && registered->status == 200) << describe(registered);

    OperatorScreen screen(session);
    ASSERT_TRUE(screen.shows([](auto const& shown) {
        return OperatorScreen::is(shown, "2_1_0", 21.5) && OperatorScreen::is(shown, "2_2_0", 1) &&
               OperatorScreen::is(shown, "2_2_2", 3) && OperatorScreen::is(shown, "3_3_0", "h\xc3\xa9llo") &&
               OperatorScreen::is(shown, "1_4_0", true) && OperatorScreen::is(shown, "2_5_3", 4);
    })) << screen.describe()
        << program->logTail();

    // Scalars and single array elements, on the polled and on the
    // subscribed connection.
    for (auto const& [tagId, value] : std::vector<std::pair<std::string, json>>{
             {"2_1_0", -8.5}, {"2_2_1", 9}, {"3_3_0", "xyz"}, {"1_4_0", false}, {"2_5_0", 70}}) {
        auto const answer = session.post("/WriteTag", {{"tagId", tagId}, {"value", value}});
        ASSERT_TRUE(answer && answer->status == 200) << tagId << " " << describe(answer);
    }
    ASSERT_TRUE(screen.shows([](auto const& shown) {
        return OperatorScreen::is(shown, "2_1_0", -8.5) && OperatorScreen::is(shown, "2_2_1", 9) &&
               OperatorScreen::is(shown, "3_3_0", "xyz") && OperatorScreen::is(shown, "1_4_0", false) &&
               OperatorScreen::is(shown, "2_5_0", 70);
    })) << screen.describe()
        << program->logTail();
    EXPECT_EQ(readBack(server, "Double"), OpcUa::Variant::scalar<OpcUa::BuiltinType::Double>(-8.5));
    EXPECT_EQ(readBack(server, "Int32Array"), OpcUa::Variant::array<OpcUa::BuiltinType::Int32>({1, 9, 3}));
    EXPECT_EQ(readBack(server, "String"), OpcUa::Variant::scalar<OpcUa::BuiltinType::String>("xyz"));
    EXPECT_EQ(readBack(server, "Boolean"), OpcUa::Variant::scalar<OpcUa::BuiltinType::Boolean>(false));
    EXPECT_EQ(readBack(server, "UInt16Array"), OpcUa::Variant::array<OpcUa::BuiltinType::UInt16>({70, 2, 3, 4}));

    // A number the node's type cannot hold, known from the values read: 400
    // with the driver's reason, and the server keeps its value.
    struct Refused {
        char const* tagId;
        json value;
        char const* reason;
    };
    Refused const refused[] = {
        {"2_5_1", 70000, "tag not written: tag \"UInt16Array5\"[1]: 70000 is outside 0 to 65535"},
        {"2_5_1", -1, "tag not written: tag \"UInt16Array5\"[1]: -1 is outside 0 to 65535"},
        {"2_2_0", 2147483648.0,
         "tag not written: tag \"Int32Array2\"[0]: 2147483648 is outside -2147483648 to 2147483647"},
        // Held to the tag's range (10^12) first, then judged by the node.
        {"2_2_0", 1e300, "tag not written: tag \"Int32Array2\"[0]: 1000000000000 is outside -2147483648 to 2147483647"},
    };
    for (auto const& c : refused) {
        auto const answer = session.post("/WriteTag", {{"tagId", c.tagId}, {"value", c.value}});
        ASSERT_TRUE(answer) << c.tagId;
        EXPECT_EQ(answer->status, 400) << c.tagId << " " << c.value << " " << describe(answer);
        EXPECT_EQ(answer->body, c.reason) << c.tagId << " " << c.value;
    }
    EXPECT_EQ(readBack(server, "Int32Array"), OpcUa::Variant::array<OpcUa::BuiltinType::Int32>({1, 9, 3}));
    EXPECT_EQ(readBack(server, "UInt16Array"), OpcUa::Variant::array<OpcUa::BuiltinType::UInt16>({70, 2, 3, 4}));
    EXPECT_TRUE(program->alive()) << program->exitDescription();
}

// The tag editor shows a connection's password masked, and the mask sent
// back stands for the stored password only while the connection's URL stays
// the same: with another URL it would go to another server, and the change
// is refused until the password is given again. Both servers are trusted,
// so that a password carried over would reach the second one.
TEST(OpcuaProgram, TheEditorsMaskKeepsAPasswordForItsServerOnlyAndAskForItAgainForAnotherUrl) {
    OpcUaTestServer first;
    OpcUaTestServer second;
    Installation installation;
    auto const project = installation.projects / "ExamplePlant";
    writeTextFile(project / "Tags.json", json{{"Tags", {tag("Numeric", 1, "Line", "Double")}}}.dump());
    writeTextFile(project / "driver-opcua" / "configuration.json",
                  json{{"serviceParameter",
                        {{"connections",
                          {{{"name", "Line"},
                            {"parameters", {{"url", first.url()}, {"user", "operator"}, {"password", "s3cret-Line1"}}}}}}}}}
                      .dump());
    auto const configuration = installation.userData / "configuration";
    writeTextFile(configuration / "global-configuration.json", R"({"service_tag-editor-webserver": "0x010006"})");
    writeTextFile(configuration / "tag-editor-webserver-configuration.json", json{{"httpPort", 0}}.dump());
    auto program = installation.start();
    auto const port = program->reportedPort("tag-editor-webserver: Started http server on port ");
    ASSERT_TRUE(port) << program->logTail();
    auto const url = [&](std::string const& path) { return "http://127.0.0.1:" + std::to_string(*port) + path; };
    auto const send = [&](std::string const& method, std::string const& path, std::optional<std::string> body = {}) {
        return OstrelIot::Testing::request(method, url(path), body);
    };
    // The driver may come up after the editor, and each certificate
    // restarts it: asked again until the driver holds the certificate.
    for (auto const* server : {&first, &second}) {
        auto const pem = OstrelIot::Testing::readTextFile(server->pkiFolder() / "server" / "own" / "certs" /
                                                          "certificate.pem");
        std::string const name = server == &first ? "first" : "second";
        auto const trusted = [&] {
            auto const listed = send("GET", "/api/drivers/opcua/trustedServerCertificates");
            if (listed.status != 200 || listed.body == "null") return false;
            auto const list = listed.json();
            return std::any_of(list.begin(), list.end(), [&](json const& entry) { return entry.at("name") == name; });
        };
        ASSERT_TRUE(OstrelIot::Testing::eventually(
            [&] {
                if (trusted()) return true;
                return send("POST", "/api/drivers/opcua/trustedServerCertificates",
                            json{{"name", name}, {"pemCertificate", pem}}.dump())
                           .status == 200;
            },
            120s))
            << program->logTail();
    }
    ASSERT_TRUE(first.waitForLine("login operator", 60s)) << program->logTail();
    // Asked again while the driver restarts (503) or has not read its
    // connections yet.
    json shown;
    ASSERT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            auto const answer = send("GET", "/api/drivers/opcua");
            if (answer.status != 200) return false;
            shown = answer.json();
            return shown.at("connections").contains("Line");
        },
        60s))
        << shown.dump() << program->logTail();
    auto& line = shown["connections"]["Line"];
    EXPECT_EQ(line.at("password"), "********");
    EXPECT_EQ(line.at("url"), first.url());

    // Renamed with the mask, to the same server or another, the connection
    // would lose its password (once answered 200, the password gone from
    // the file and the next login refused): refused, the file keeps it.
    auto const stored = project / "driver-opcua" / "configuration.json";
    for (auto const* target : {&first, &second}) {
        auto renamed = shown;
        renamed["connections"]["UA3"] = renamed["connections"]["Line"];
        renamed["connections"].erase("Line");
        renamed["connections"]["UA3"]["url"] = target->url();
        auto const answer = send("PUT", "/api/drivers/opcua", renamed.dump());
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(answer.body.find("connection \"UA3\": \"password\" is masked, but no secret is stored"),
                  std::string::npos)
            << answer.body;
        EXPECT_NE(OstrelIot::Testing::readTextFile(stored).find("s3cret-Line1"), std::string::npos);
    }

    line["url"] = second.url();
    auto const refused = send("PUT", "/api/drivers/opcua", shown.dump());
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("\"password\" is masked, but \"url\" changed"), std::string::npos) << refused.body;
    auto const kept = send("GET", "/api/drivers/opcua");
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(kept.json().at("connections").at("Line").at("url"), first.url());

    // Given again, the password goes to the new server.
    line["password"] = "s3cret-Line1";
    ASSERT_EQ(send("PUT", "/api/drivers/opcua", shown.dump()).status, 200);
    ASSERT_TRUE(second.waitForLine("login operator", 60s)) << program->logTail();
    EXPECT_EQ(program->log().find("s3cret"), std::string::npos);
    EXPECT_TRUE(program->alive()) << program->exitDescription();
}

}  // namespace
