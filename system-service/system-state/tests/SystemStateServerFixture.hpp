#pragma once

#include "GlobalConfigurationFile.hpp"
#include "HttpClient.hpp"

#include "ostrel/host/broker/BrokerComposition.hpp"
#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/DirectoryLocationStore.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/standins/Standins.hpp"
#include "ostrel/testing/CallRecorder.hpp"
#include "ostrel/system-state/SystemStateComposition.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/testing/TestCertificate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>

namespace OstrelIot::SystemService::Testing {

// What the host was asked to do on its "system" loop.
class RecordingServiceStore : public IServiceStore {
public:
    std::vector<std::shared_ptr<IService>> load(ConfigurationMap const&) override { return {}; }
    std::vector<ServiceNotStarted> start() override {
        add("start");
        return {};
    }
    void stop() override { add("stop"); }
    std::vector<ServiceNotStarted> restart() override {
        add("restart");
        return {};
    }
    void onTagDefinitionsUpdated(std::vector<TagDefinition> const&) override {}
    void runExclusively(std::function<void()> const& work) override { work(); }
    void refuseStarts() override { add("refuse starts"); }

    std::vector<std::string> steps() const {
        std::lock_guard lock(mutex);
        return recorded;
    }

private:
    void add(std::string step) {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(step));
    }
    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

class NoServiceConfigurator : public IServiceConfigurator {
public:
    void writeConnections(std::string const&, std::map<std::string, ConfigurationMap> const&) override {}
};

inline std::unique_ptr<IProjectHelper> newProjectHelper() {
    return std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                           std::make_unique<DirectoryHelper>());
}

// The plain system-state server on an ephemeral port over the real broker,
// stand-ins of the tag definition store and the operator web server, a
// recording service store, a user data folder in a temporary HOME and a
// shared data folder of its own. The system password is "admin".
class SystemStateServerTest : public ::testing::Test {
protected:
    OstrelIot::Testing::LogCapture log;
    OstrelIot::Testing::TempHome home;
    OstrelIot::Testing::TempDirectory share;
    std::shared_ptr<ServiceAsioHandler> systemLoop = std::make_shared<ServiceAsioHandler>(ServiceName{"system"});
    std::shared_ptr<RecordingServiceStore> store = std::make_shared<RecordingServiceStore>();
    std::shared_ptr<WebserverPortStore> ports = std::make_shared<WebserverPortStore>();
    std::shared_ptr<IService> tagDefinitions = Standins::createStandin("tag-definition-store");
    std::shared_ptr<IService> operatorServer = Standins::createStandin("tessal-webserver");
    std::shared_ptr<Broker> broker;
    // The clock of the login throttle, moved on by the tests (in nanoseconds).
    std::atomic<std::int64_t> throttleClock{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
    std::shared_ptr<LoginThrottle> throttle = std::make_shared<LoginThrottle>(LoginThrottle::Settings{}, [this] {
        return LoginThrottle::Clock::time_point(std::chrono::nanoseconds(throttleClock.load()));
    });
    std::unique_ptr<Webserver> server;

    void SetUp() override {
        DirectoryHelper().setFolderLocations({{OstrelIotDirectory::Share, share.path()}});
        OstrelIot::Testing::writeTextFile(
            globalConfiguration(), nlohmann::json{{"logLevel", "info"}, {"passwordHash", digest("admin")}}.dump());
        broker = createBroker({systemLoop, store, ports, newProjectHelper(),
                               std::make_unique<GlobalConfigurationFile>(globalConfiguration()),
                               std::make_unique<NoServiceConfigurator>()});
        for (auto const& service : {tagDefinitions, operatorServer}) service->setBroker(broker);
        broker->start({tagDefinitions, operatorServer});
        server = composeSystemStateWebserver(
            broker, ports, systemLoop, std::make_unique<GlobalConfigurationFile>(globalConfiguration()), throttle);
        server->start(plainOnly());
        ASSERT_NE(ports->httpPort, 0);
    }

    void TearDown() override {
        server.reset();
        systemLoop->stop();
        DirectoryLocationStore::instance().restoreDefaults();
    }

    static std::string digest(std::string const& password) { return Base64Hasher::saltAndHashPassword(password); }
    static std::filesystem::path folder(OstrelIotDirectory which) { return DirectoryHelper().getFolderLocation(which); }
    static std::filesystem::path globalConfiguration() {
        return folder(OstrelIotDirectory::UserData) / "configuration" / "global-configuration.json";
    }
    static Standins::CallRecorder& calls(std::shared_ptr<IService> const& service) {
        return Standins::recorderOf(*service);
    }

    HttpAnswer call(HttpRequest const& request) { return httpCall("http", ports->httpPort, request); }
    HttpAnswer post(std::string const& path, std::string const& body, std::string const& token = {}) {
        return call(HttpRequest{"POST", path, body, withToken(token)});
    }
    HttpAnswer get(std::string const& path, std::string const& token = {}) {
        return call(HttpRequest{"GET", path, {}, withToken(token)});
    }
    static std::vector<std::string> withToken(std::string const& token) {
        if (token.empty()) return {};
        return {"authorization: Bearer " + token};
    }

    // The token pair of a login with the password.
    nlohmann::json login(std::string const& password = "admin") {
        auto const answer = post("/api/auth", nlohmann::json{{"password", password}}.dump());
        EXPECT_EQ(answer.status, 200u) << password;
        return nlohmann::json::parse(answer.body, nullptr, false);
    }
    std::string accessToken() { return login()["accessToken"].get<std::string>(); }

    // HTTP on a port the system chooses; "device.local" is one of the
    // device's names.
    static Web::ServerPairSettings plainOnly() {
        Web::ServerPairSettings transports;
        transports.httpPort = 0;
        transports.server.allowedHostNames = {"device.local"};
        return transports;
    }
    // HTTP and HTTPS on ports the system chooses, HTTPS with the given files.
    static Web::ServerPairSettings both(std::string chainFile, std::string keyFile) {
        auto transports = plainOnly();
        transports.httpsEnabled = true;
        transports.httpsPort = 0;
        transports.tls = {std::move(chainFile), std::move(keyFile)};
        return transports;
    }
    // The server started again on both transports, with a self-signed
    // certificate and key made for it; the handlers keep their state.
    void startWithHttps() {
        auto const chainFile = (share / "cert.pem").string();
        auto const keyFile = (share / "key.pem").string();
        OstrelIot::Testing::makeSelfSignedCertificate(chainFile, keyFile);
        server->start(both(chainFile, keyFile));
        ASSERT_NE(ports->httpPort, 0);
        ASSERT_NE(ports->httpsPort, 0);
    }

    // Returns once everything queued on the "system" loop so far has run.
    void drainSystemLoop() {
        systemLoop->callInContextReturn<bool>([] { return true; });
    }
};

}  // namespace OstrelIot::SystemService::Testing
