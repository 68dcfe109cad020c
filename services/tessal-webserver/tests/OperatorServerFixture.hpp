#pragma once

#include "ostrel/testing/BrokerTestFixture.hpp"
#include "OperatorTestSupport.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/tessal-webserver/Service.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TagDefinitions.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace OstrelIot::TessalWebserver::Testing {

// The operator web server and the real tag cache, joined by the real broker,
// with the current project "Plant" in a temporary HOME. Tags: 2_1 (a number),
// 2_2 (three numbers), 2_3 (a session-local number), 3_4 (a text).
class OperatorServerTest : public SystemService::Testing::BrokerTest {
protected:
    void SetUp() override {
        OstrelIot::Testing::writeTextFile(projects() / "projects.json", R"(["Plant"])");
        std::filesystem::create_directories(project());
        auto services = alsoLoaded;
        services.insert(services.begin(), cache);
        services.push_back(web);
        load(services);
        cache->start({});
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
    }
    void TearDown() override {
        web->stop();
        cache->stop();
    }

    std::filesystem::path projects() const { return home.path() / ".local" / "ostrel-iot" / "projects"; }
    std::filesystem::path project() const { return projects() / "Plant"; }
    std::filesystem::path visualisation() const { return project() / "RorEdur"; }

    // Starts the server (again) with the given settings over port 0 and, as
    // the host does after a start, hands it the definitions the tag cache
    // has.
    void startServer(ConfigurationMap configuration = {}) {
        startServerWithoutDefinitions(std::move(configuration));
        webService().tagDefinitionListUpdated(makeTagDefinitionList(definitions));
        drainWebLoop();
    }
    void startServerWithoutDefinitions(ConfigurationMap configuration = {}) {
        configuration.try_emplace("httpPort", 0);
        // A session without a websocket ends after the time-out; on a busy
        // machine a test's steps can take longer than the default, so only
        // the tests of the time-out itself get a short one.
        configuration.try_emplace("connectionTimeout", 600000);
        web->stop();
        web->start(configuration);
        port = webService().getHttpPort();
        httpsPort = webService().getHttpsPort();
    }
    TessalWebserver::Service& webService() { return static_cast<TessalWebserver::Service&>(*web); }

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string websocketUrl(std::uint64_t session) const {
        return "ws://127.0.0.1:" + std::to_string(port) + "/?sessionId=" + std::to_string(session);
    }

    // From another loopback address ("127.0.0.2"), as another client.
    HttpReply post(std::string const& path, std::string const& body, std::optional<std::uint64_t> session = {},
                   std::string const& from = {}) {
        std::vector<std::string> extra;
        if (session) extra = {"-H", "sessionid: " + std::to_string(*session)};
        if (!from.empty()) extra.insert(extra.end(), {"--interface", from});
        return request("POST", url(path), body, extra);
    }
    std::uint64_t openSession(std::string const& body = "{}", std::string const& from = {}) {
        auto const reply = post("/OpenSession", body, std::nullopt, from);
        EXPECT_EQ(reply.status, 200) << reply.head;
        return nlohmann::json::parse(reply.json().at("d").get<std::string>()).at("sessionId").get<std::uint64_t>();
    }
    // Returns once everything queued on the web server's loop so far has run.
    void drainWebLoop() { webService().getCurrentSessionInformation(); }

    std::vector<TagDefinition> const definitions{
        OstrelIot::Testing::tagDefinition("2_1", "Level", TagType::Numeric, 0, 1.5),
        OstrelIot::Testing::tagDefinition("2_2", "Zones", TagType::Numeric, 3, 0.0),
        OstrelIot::Testing::tagDefinition("2_3", "Clicks", TagType::Numeric, 0, 0.0, true),
        OstrelIot::Testing::tagDefinition("3_4", "Machine", TagType::String, 0, "Filler"),
    };
    OstrelIot::Testing::TempHome home;
    OstrelIot::Testing::LogCapture log;
    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<IService> web = TessalWebserver::Service::create();
    // Further services between the two, set by a test's constructor.
    std::vector<std::shared_ptr<IService>> alsoLoaded;
    std::uint16_t port = 0;
    std::uint16_t httpsPort = 0;
};

}  // namespace OstrelIot::TessalWebserver::Testing
