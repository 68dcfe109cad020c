// "PUT /api/drivers/{d}" while the restart of an earlier PUT is still
// running: the tag editor on the real broker, the driver's settings written
// by the host's real configuration loader, curl as the clients. Here rather
// than with the tag editor's tests: it composes the host.

#include "ostrel/broker/IConnectionConfigurable.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/host/ConfigurationLoader.hpp"
#include "ostrel/host/ServiceConfigurator.hpp"
#include "ostrel/tag-editor-webserver/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/HttpClient.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace OstrelIot::TagEditorWebserver::Testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace OstrelIot::SystemService::Testing;
using HttpReply = OstrelIot::Testing::HttpAnswer;

// Connections behave as a driver's: a run holds what it was given, a new
// run starts with only what arrived while stopped. Its stop waits at a gate
// the test opens, so a restart can be held after it has read the running
// connections and before the old run ends; with `holdStarts` its start
// waits at a second one, so that it can be held stopped in between.
class GatedDriver : public ServiceBase, public IConnectionConfigurable {
public:
    void start(ConfigurationMap const& configuration) override {
        std::unique_lock lock(mutex);
        starting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdStarts || startOpen; });
        running = true;
        current = std::exchange(pending, {});
        config = configuration;
    }
    void stop() override {
        std::unique_lock lock(mutex);
        stopping = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        running = false;
        current.clear();
    }
    bool started() const override {
        std::lock_guard lock(mutex);
        return running;
    }
    std::string serviceName() const override { return "driver-gated"; }
    std::string moduleName() const override { return "Driver"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override {
        std::lock_guard lock(mutex);
        return config;
    }
    void setConnections(Connections connections) override {
        std::lock_guard lock(mutex);
        (running ? current : pending) = std::move(connections);
    }
    Connections getCurrentConnections() override {
        std::lock_guard lock(mutex);
        return current;
    }

    bool waitUntilStopping() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return stopping; });
    }
    void openGate() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    void holdTheNextStart() {
        std::lock_guard lock(mutex);
        holdStarts = true;
        starting = false;
    }
    bool waitUntilStarting() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return starting; });
    }
    void openStartGate() {
        std::lock_guard lock(mutex);
        startOpen = true;
        changed.notify_all();
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool running = false, stopping = false, open = false;
    bool holdStarts = false, starting = false, startOpen = false;
    Connections current, pending;
    ConfigurationMap config;
};

class DriverRestart : public ::testing::Test {
protected:
    // The device's configuration files go below it.
    OstrelIot::Testing::TempHome home;
    OstrelIot::Testing::TempDirectory project;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<ServiceAsioHandler> systemLoop = std::make_shared<ServiceAsioHandler>(ServiceName{"system"});
    // The broker holds the store weakly: the fixture keeps it.
    std::shared_ptr<FakeServiceStore> store = std::make_shared<FakeServiceStore>(journal);
    std::shared_ptr<SystemService::Broker> broker = SystemService::createBroker(
        {systemLoop, store, std::make_shared<SystemService::WebserverPortStore>(),
         std::make_unique<FakeProjectHelper>(journal, project.path().string()),
         std::make_unique<SystemService::ConfigurationLoader>(
             std::make_unique<FileHandling>(), std::make_unique<FakeProjectHelper>(journal, project.path().string()),
             std::make_unique<DirectoryHelper>()),
         std::make_unique<SystemService::ServiceConfigurator>(
             std::make_unique<FileHandling>(), std::make_unique<FakeProjectHelper>(journal, project.path().string()))});
    std::shared_ptr<GatedDriver> driver = std::make_shared<GatedDriver>();
    std::shared_ptr<IService> editor = Service::create();

    void SetUp() override {
        for (auto const& service : std::vector<std::shared_ptr<IService>>{driver, editor}) service->setBroker(broker);
        broker->start({driver, editor});
        driver->start({});
        editor->start({{"httpPort", 0}});
    }
    void TearDown() override {
        driver->openGate();
        editor->stop();
        systemLoop->callInContextReturn<bool>([] { return true; });
    }

    HttpReply send(std::string const& method, std::string const& path, std::optional<std::string> body = {}) {
        auto const port = static_cast<Service&>(*editor).httpPort();
        // The editor takes JSON bodies only.
        std::vector<std::string> extra;
        if (body) extra = {"-H", "Content-Type: application/json"};
        return OstrelIot::Testing::request(method, "http://127.0.0.1:" + std::to_string(port) + path, std::move(body),
                                           extra);
    }
    static std::string put(std::string const& connection, std::string const& host) {
        return json{{"PollInterval", 500}, {"connections", {{connection, {{"HostAddress", host}}}}}}.dump();
    }
};

TEST_F(DriverRestart, ConnectionsPutDuringTheRestartOfAnEarlierPutWinAndMatchTheProjectFile) {
    ASSERT_EQ(send("PUT", "/api/drivers/gated", put("First", "10.0.0.1")).status, 200);
    // The first restart has read the running connections and is stopping the
    // old run when the second client's PUT arrives.
    ASSERT_TRUE(driver->waitUntilStopping()) << "the restart of the first PUT never began";
    ASSERT_EQ(send("PUT", "/api/drivers/gated", put("Second", "10.0.0.2")).status, 200);
    driver->openGate();
    systemLoop->callInContextReturn<bool>([] { return true; });

    Connections const second{{"Second", {{"HostAddress", TagValue("10.0.0.2")}}}};
    EXPECT_TRUE(driver->started());
    EXPECT_EQ(driver->currentConfig().at("PollInterval"), TagValue(500));
    EXPECT_EQ(driver->getCurrentConnections(), second);
    EXPECT_EQ(send("GET", "/api/drivers/gated").json().at("connections"),
              json::parse(R"({"Second": {"HostAddress": "10.0.0.2"}})"));
    auto const file = json::parse(OstrelIot::Testing::readTextFile(project / "driver-gated" / "configuration.json"));
    EXPECT_EQ(file.at("serviceParameter").at("connections"),
              json::parse(R"([{"name": "Second", "parameters": {"HostAddress": "10.0.0.2"}}])"));
}

// Between the old run's end and the new one's start the driver holds no
// settings: a read then is asked again (503), never answered as a driver
// without connections, which a front end saving what it read would store.
TEST_F(DriverRestart, AReadWhileTheDriverRestartsIsAskedAgainNotAnsweredEmpty) {
    ASSERT_EQ(send("PUT", "/api/drivers/gated", put("First", "10.0.0.1")).status, 200);
    ASSERT_TRUE(driver->waitUntilStopping());
    driver->openGate();
    systemLoop->callInContextReturn<bool>([] { return true; });
    ASSERT_TRUE(driver->started());
    driver->holdTheNextStart();
    ASSERT_EQ(send("PUT", "/api/drivers/gated", put("Second", "10.0.0.2")).status, 200);
    ASSERT_TRUE(driver->waitUntilStarting()) << "the restart of the second PUT never began";
    auto const read = send("GET", "/api/drivers/gated");
    EXPECT_EQ(read.status, 503) << read.body;
    driver->openStartGate();
    systemLoop->callInContextReturn<bool>([] { return true; });
    EXPECT_EQ(send("GET", "/api/drivers/gated").json().at("connections"),
              json::parse(R"({"Second": {"HostAddress": "10.0.0.2"}})"));
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver::Testing
