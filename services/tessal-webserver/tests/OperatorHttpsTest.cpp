// The HTTPS server beside the HTTP server, with a certificate made by openssl.
#include "OperatorServerFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver::Testing;

namespace {

class OperatorHttps : public OperatorServerTest {
protected:
    OstrelIot::Testing::TempDirectory certificates;
    std::string const certificate = (certificates / "server.crt").string();
    std::string const key = (certificates / "server.key").string();

    void makeCertificate() {
        auto const made = OstrelIot::Testing::runCommand(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + shellQuoted(key) +
            " -out " + shellQuoted(certificate) + " 2>/dev/null");
        ASSERT_EQ(made.exitCode, 0);
    }
    std::string httpsUrl(std::string const& path) const {
        return "https://127.0.0.1:" + std::to_string(httpsPort) + path;
    }
};

TEST_F(OperatorHttps, SessionsFilesAndPushOverHttpsAndWss) {
    makeCertificate();
    OstrelIot::Testing::writeTextFile(visualisation() / "index.htm", "<p>main</p>");
    startServer({{"httpsEnabled", true}, {"httpsPort", 0}, {"httpsCertificateFile", certificate}, {"httpsKeyFile", key}});
    ASSERT_TRUE(web->started()) << log.dump();
    ASSERT_NE(httpsPort, 0);
    EXPECT_TRUE(log.contains("tessal-webserver: Started https server on port 0"));

    auto const page = request("GET", httpsUrl("/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>main</p>");

    auto const opened = request("POST", httpsUrl("/OpenSession"), "{}");
    auto const information = nlohmann::json::parse(opened.json().at("d").get<std::string>());
    EXPECT_EQ(information.at("serverWebSocketPort"), httpsPort);
    auto const session = information.at("sessionId").get<std::uint32_t>();
    auto const plainSession = openSession();
    EXPECT_NE(session, plainSession) << "ids are unique across both servers";
    EXPECT_EQ(request("POST", url("/RegisterTags"), R"({"tagIds":[]})", {"-H", "sessionid: " + std::to_string(session)})
                  .status,
              400)
        << "each server keeps its own sessions";

    auto const headers = std::vector<std::string>{"-H", "sessionid: " + std::to_string(session)};
    EXPECT_EQ(request("POST", httpsUrl("/RegisterTags"), R"({"tagIds":["2_1_0"]})", headers).status, 200);
    OperatorWebsocket socket("wss://127.0.0.1:" + std::to_string(httpsPort) + "/?sessionId=" + std::to_string(session),
                             {"--insecure"});
    EXPECT_EQ(socket.next()["event"], "open");
    EXPECT_EQ(socket.next()["data"], R"({"options":{"tagValues":[{"Error":1,"UniqueId":"2_1_0","Value":1.5}]},"type":"tagUpdate"})");
    EXPECT_EQ(request("POST", httpsUrl("/WriteTag"), R"({"tagId":"2_1_0","value":-2.5})", headers).status, 200);
    EXPECT_EQ(socket.next()["data"], R"({"options":{"tagValues":[{"Error":1,"UniqueId":"2_1_0","Value":-2.5}]},"type":"tagUpdate"})");

    auto const listed = webService().getCurrentSessionInformation();
    EXPECT_EQ(listed.size(), 2u) << "the sessions of both servers";
    webService().removeSession(session);
    EXPECT_EQ(socket.nextEnd()["code"], 1008);
}

}  // namespace
