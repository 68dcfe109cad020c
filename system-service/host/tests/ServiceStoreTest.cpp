/*
 * Checks the order in which ServiceStore starts, stops and restarts the services its loader hands
 * it, mostly by comparing the log lines it writes. A start brings up everything except the
 * drivers, which follow when onTagDefinitionsUpdated reports tag definitions, and a restart leaves
 * the project streamer running so that it can be told of the progress. Further tests cover
 * services that fail to start. The last one runs the real services on the example project and asks
 * them what they received.
 */
#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/broker/IDataManagementService.hpp"
#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/broker/IUserManagementService.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/host/StaticServiceLoader.hpp"
#include "ostrel/standins/DriverStandin.hpp"
#include "ostrel/standins/Standins.hpp"
#include "ostrel/testing/Answered.hpp"
#include "ostrel/testing/CallRecorder.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using OstrelIot::Testing::LogCapture;

namespace {

using Lines = std::vector<std::string>;

// The test and the store share the same service objects, so a test can look at a service directly
// after driving it through the store. The list order given in the constructor, tag-cache,
// project-streamer, driver-modbus, scripter, is the order the expected start lines follow; stops
// run through it backwards.
struct ServiceStoreTest : ::testing::Test {
    HostFolders folders;
    std::shared_ptr<TestService> tagCache = std::make_shared<TestService>("tag-cache");
    std::shared_ptr<TestProjectStreamer> streamer = std::make_shared<TestProjectStreamer>();
    std::shared_ptr<IService> driver = Standins::DriverStandin::create("driver-modbus");
    std::shared_ptr<TestService> scripter = std::make_shared<TestService>("scripter");
    std::unique_ptr<ServiceStore> store;

    ServiceStoreTest() {
        store = std::make_unique<ServiceStore>(
            newServiceConfigurator(), newConfigurationLoader(),
            std::make_unique<ListLoader>(std::vector<std::shared_ptr<IService>>{tagCache, streamer, driver, scripter}));
        store->load({});
    }
    // The store goes before the folders and the services it works on.
    ~ServiceStoreTest() override { store.reset(); }

    // Keeps only the start, stop and status lines, in log order. Comparing the whole result
    // therefore checks the sequence and also that no other service was started or stopped.
    static Lines steps(LogCapture const& log) {
        return linesStartingWith(log.texts(), {"system: Started service", "system: Stopped service", "test: status"});
    }
};

}  // namespace

TEST_F(ServiceStoreTest, DriversFollowTheFirstTagDefinitionEvent) {
    // Without this file the configurator would not call setConnections at all, and the count of 1
    // below could not be reached.
    folders.writeJson(folders.project() / "driver-modbus" / "configuration.json",
                      {{"serviceParameter", {{"connections", {{{"name", "Plant"}, {"parameters", {{"a", 1}}}}}}}}});
    LogCapture log;
    store->start();
    EXPECT_EQ(steps(log), (Lines{"system: Started service tag-cache", "system: Started service project-streamer",
                                 "system: Started service scripter"}));
    // The driver is third in the list, yet the start passes over it and goes on to the scripter.
    EXPECT_FALSE(driver->started());

    log.clear();
    store->onTagDefinitionsUpdated({});
    EXPECT_EQ(steps(log), (Lines{"system: Started service driver-modbus"}));
    EXPECT_TRUE(driver->started());
    // The start and the event together hand the connections over once.
    EXPECT_EQ(Standins::recorderOf(*driver).count("setConnections"), 1u);

    log.clear();
    // The driver already runs, so a further event neither starts it again nor logs anything.
    store->onTagDefinitionsUpdated({});
    EXPECT_TRUE(steps(log).empty());

    // A start while everything runs starts nothing.
    store->start();
    EXPECT_TRUE(steps(log).empty());
}

// The status lines mark the phases of a restart: 0 before the first stop, 1 once the others are
// stopped, 2 after they are started again. The driver is stopped with the rest but is missing from
// the starts, because it needs a new event.
TEST_F(ServiceStoreTest, RestartReportsToTheProjectStreamerWhichKeepsRunning) {
    store->start();
    store->onTagDefinitionsUpdated({});

    LogCapture log;
    store->restart();
    EXPECT_EQ(steps(log),
              (Lines{"test: status 0", "system: Stopped service scripter", "system: Stopped service driver-modbus",
                     "system: Stopped service tag-cache", "test: status 1", "system: Started service tag-cache",
                     "system: Started service scripter", "test: status 2"}));
    EXPECT_TRUE(streamer->started());
    // The streamer's own log lines would show a quick stop and start that started() alone cannot
    // reveal.
    EXPECT_FALSE(log.contains("test: stop project-streamer"));
    EXPECT_FALSE(log.contains("test: start project-streamer"));
    EXPECT_FALSE(driver->started()) << "drivers wait for the next tag-definition event";
    store->onTagDefinitionsUpdated({});
    EXPECT_TRUE(driver->started());

    // At shutdown the project streamer stops like every other service.
    log.clear();
    store->stop();
    EXPECT_EQ(steps(log), (Lines{"system: Stopped service scripter", "system: Stopped service driver-modbus",
                                 "system: Stopped service project-streamer", "system: Stopped service tag-cache"}));
    log.clear();
    // A second stop finds nothing running and logs nothing.
    store->stop();
    EXPECT_TRUE(steps(log).empty());
}

// An event that arrives in the middle of a start must neither start the driver early nor get lost.
// The start is held inside tag-cache while a second thread delivers the event; once released, both
// calls finish and the driver runs.
TEST_F(ServiceStoreTest, DriverStartWaitsForARunningStart) {
    tagCache->holdNextStart();
    std::thread starting([this] { store->start(); });
    ASSERT_TRUE(tagCache->waitUntilStarting());
    std::thread event([this] { store->onTagDefinitionsUpdated({}); });
    // Gives the event thread time to reach the store. If it is slower than this, the check below
    // still passes, so the pause cannot make the test fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(driver->started());
    tagCache->releaseStart();
    starting.join();
    event.join();
    EXPECT_TRUE(driver->started());
    EXPECT_TRUE(scripter->started());
}

// tag-cache is first in the list, so its failure comes before the others have had their turn.
TEST_F(ServiceStoreTest, AServiceThatCannotStartKeepsNoOtherFromStarting) {
    // Project parameters without their member: this service gets no configuration.
    folders.writeJson(folders.project() / "tag-cache" / "configuration.json", {{"other", 1}});
    LogCapture log;
    store->start();
    EXPECT_FALSE(tagCache->started());
    EXPECT_TRUE(log.contains("system: Couldn't start service tag-cache. Error:")) << log.dump();
    EXPECT_TRUE(streamer->started());
    EXPECT_TRUE(scripter->started());
}

namespace {

// A service whose start leaves it stopped while it is refused, telling why
// (as one whose database cannot be opened) or, with an empty reason, not.
class RefusedService : public NamedService {
public:
    RefusedService(std::string const& name, std::string reason) : NamedService(name, {}), reason(std::move(reason)) {}
    // A refused start returns normally instead of throwing, so the store can learn of it only by
    // asking started() and startFailure() afterwards.
    void start(ConfigurationMap const&) override { running = !refused; }
    void stop() override { running = false; }
    bool started() const override { return running; }
    std::string startFailure() const override { return running ? std::string() : reason; }

    std::atomic<bool> refused{true};

private:
    std::string const reason;
    std::atomic<bool> running{false};
};

}  // namespace

// A service that does not run after its start is logged as not started,
// with its reason, and returned as such; the next restart starts it.
TEST_F(ServiceStoreTest, AServiceNotRunningAfterItsStartIsReportedAndStartedAgainAtTheNextRestart) {
    auto logger = std::make_shared<RefusedService>("data-logger", "cannot create directories: Not a directory");
    auto silent = std::make_shared<RefusedService>("alert-notifier", "");
    ServiceStore refusing(
        newServiceConfigurator(), newConfigurationLoader(),
        std::make_unique<ListLoader>(std::vector<std::shared_ptr<IService>>{tagCache, logger, silent}));
    refusing.load({});
    LogCapture log;
    // The result follows the list order and leaves out tag-cache, which did start. An empty reason
    // is replaced by a general text, so each entry says something.
    EXPECT_EQ(refusing.start(),
              (std::vector<ServiceNotStarted>{{"data-logger", "cannot create directories: Not a directory"},
                                              {"alert-notifier", "it is not running after its start"}}));
    EXPECT_EQ(steps(log), Lines{"system: Started service tag-cache"});
    EXPECT_TRUE(log.containsExactly(
        "system: Couldn't start service data-logger. Error: cannot create directories: Not a directory"))
        << log.dump();
    EXPECT_TRUE(
        log.containsExactly("system: Couldn't start service alert-notifier. Error: it is not running after its start"))
        << log.dump();

    logger->refused = false;
    silent->refused = false;
    EXPECT_TRUE(refusing.restart().empty());
    EXPECT_TRUE(logger->started());
    EXPECT_TRUE(silent->started());
    // The log has been running since before the first start, so a count of 1 also shows that the
    // refused start was not logged as a started one.
    EXPECT_EQ(log.count("system: Started service data-logger"), 1u) << log.dump();
    refusing.stop();
}

namespace {

// The size of the list handed to the newest call of a set operation.
template <class T>
std::size_t handed(IService& service, std::string const& operation) {
    return std::get<0>(Standins::recorderOf(service).lastArguments<std::vector<T>>(operation)).size();
}

}  // namespace

// The expected numbers are those of the example project, so a change to its files has to be
// matched here.
TEST(ServiceStoreExample, EveryServiceReceivesTheExampleProjectsDefinitions) {
    HostFolders folders;
    folders.copyExampleProject();
    ServiceStore store(newServiceConfigurator(), newConfigurationLoader(), std::make_unique<StaticServiceLoader>());
    std::map<std::string, std::shared_ptr<IService>> byName;
    auto const services = store.load(ConfigurationLoader::DEFAULT_GLOBAL_CONFIG);
    for (auto const& service : services) {
        byName[service->serviceName()] = service;
    }
    // The real services' start asks the definition store (and others) through
    // the broker, as in the program.
    std::vector<std::string> const withBroker{
        "driver-modbus",         "driver-opcua",   "driver-cp8050",   "driver-brimset-web",
        "driver-brimset-studio", "alert-notifier", "data-management", "scripter"};
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    host.broker->start(services);
    // The brokers are set before the start, since these services already use them while starting.
    for (auto const& name : withBroker) byName[name]->setBroker(host.broker);
    LogCapture log;
    store.start();
    // The drivers start only on this event; the connection counts further down depend on it.
    store.onTagDefinitionsUpdated({});

    auto definitions = std::dynamic_pointer_cast<ITagDefinitionService>(byName["tag-definition-store"]);
    ASSERT_TRUE(definitions);
    EXPECT_EQ(definitions->getTagDefinitions().size(), 48u);
    EXPECT_EQ(
        std::dynamic_pointer_cast<IDataLoggerService>(byName["data-logger"])->getCurrentLoggerDefinitions().size(), 4u);
    // The alert notifier versions what it was handed in its database; the
    // query waits until it has taken the definitions.
    auto alerts = std::dynamic_pointer_cast<IAlertService>(byName["alert-notifier"]);
    ASSERT_TRUE(alerts);
    alerts->getAllAlarms();
    auto const database = DirectoryHelper().getFolderLocation(OstrelIotDirectory::Databases) / "P" / "alert-logger.db";
    // Counts the rows whose validTo is not set; sqlite3 ends its output with a line break, hence
    // "9\n".
    EXPECT_EQ(OstrelIot::Testing::runCommand("sqlite3 " + OstrelIot::Testing::shellQuote(database.string()) +
                                             " 'SELECT COUNT(*) FROM definitionData WHERE validTo IS NULL'")
                  .output,
              "9\n");
    auto records = std::dynamic_pointer_cast<IDataManagementService>(byName["data-management"]);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->getDataManagementDefinitions().size(), 5u);
    EXPECT_EQ(records->getDataViewDefinitions().size(), 5u);
    auto users = std::dynamic_pointer_cast<IUserManagementService>(byName["user-management"]);
    ASSERT_TRUE(users);
    EXPECT_EQ(users->getUserDefinitions().size(), 4u);
    EXPECT_EQ(users->getUserGroups().size(), 2u);
    // The password policies arrived: a one-letter password is refused.
    EXPECT_EQ(OstrelIot::Testing::answered<UserServerError>(
                  [&](auto done) { users->changeUserPassword("admin", "admin", "a", 1, done); }),
              UserServerError::PasswordRuleBroken);
    // Waits for the line instead of looking once, as it may be logged after start() has returned.
    EXPECT_TRUE(log.waitFor("scripter: run cyclic scripts with 500 msec")) << log.dump();
    auto& modbus = dynamic_cast<IConnectionConfigurable&>(*byName["driver-modbus"]);
    EXPECT_EQ(modbus.getCurrentConnections().size(), 2u);
    EXPECT_EQ(dynamic_cast<IConnectionConfigurable&>(*byName["driver-opcua"]).getCurrentConnections().size(), 0u)
        << "no project file";
    // The example's Modbus devices are not there; only the host's own lines count.
    EXPECT_FALSE(log.contains("system: Couldn't")) << log.dump();
    // The services are stopped first, so that none loses its broker while it runs.
    store.stop();
    for (auto const& name : withBroker) byName[name]->setBroker(nullptr);
}
