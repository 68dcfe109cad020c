#include "ostrel/host/broker/BrokerTagDefinitionUpdatedHandler.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gmock/gmock.h>

#include <future>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

TagDefinition definition(std::string id) {
    TagDefinition tag;
    tag.id = std::move(id);
    return tag;
}

Connections someConnections() { return {{"plc1", {{"ipAddress", TagValue("10.0.0.5")}, {"port", TagValue(502)}}}}; }

}  // namespace

TEST_F(BrokerTest, ATagDefinitionEventQueuesExactlyOneStoreStepWithItsOwnCopy) {
    auto cache = standin("tag-cache");
    auto driver = standin("driver-modbus");
    load({cache, driver});

    // Hold the "system" loop so that the step can only run after the
    // publisher has changed its list.
    std::promise<void> release;
    auto held = release.get_future().share();
    systemLoop->callInContext([held] { held.wait(); });

    std::vector<TagDefinition> published{definition("2_1"), definition("2_2")};
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(published);
    EXPECT_EQ(std::get<0>(calls(cache).lastArguments<std::vector<TagDefinition>>("tagDefinitionsUpdated")).size(), 2u);
    EXPECT_EQ(calls(driver).count("tagDefinitionsUpdated"), 1u);
    published.clear();
    release.set_value();
    drainSystemLoop();

    auto events = store->definitionEventsSeen();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0], ElementsAre(definition("2_1"), definition("2_2")));

    // Without any subscriber the store still learns of the change.
    load({});
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated({definition("3_1")});
    drainSystemLoop();
    EXPECT_EQ(store->definitionEventsSeen().size(), 2u);

    // A subscriber that throws ends the event before the store step.
    calls(cache).setFailure("tagDefinitionsUpdated", "broken");
    load({cache});
    EXPECT_THROW(broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated({}), std::runtime_error);
    drainSystemLoop();
    EXPECT_EQ(store->definitionEventsSeen().size(), 2u);
}

TEST_F(BrokerTest, ATagDefinitionEventReachesSubscribersWhileTheSystemLoopIsStopped) {
    auto stoppedLoop = std::make_shared<ServiceAsioHandler>(ServiceName{"system"});
    stoppedLoop->stop();
    BrokerTagDefinitionUpdatedHandler handler(stoppedLoop, store);
    auto cache = standin("tag-cache");
    handler.setTargets({std::dynamic_pointer_cast<ITagDefinitionUpdatedHandler>(cache)});

    handler.tagDefinitionsUpdated({definition("2_1")});

    EXPECT_EQ(calls(cache).count("tagDefinitionsUpdated"), 1u);
    drainSystemLoop();
    EXPECT_THAT(store->definitionEventsSeen(), IsEmpty());
}

TEST_F(BrokerTest, ProjectSwitchAndDeletionRunOnTheSystemLoopAndRefuseUnsafeNames) {
    OstrelIot::Testing::LogCapture log;
    auto projects = broker->getProjectUpdatedHandler();
    // What each call was told, in the order of the calls that heard.
    std::vector<std::string> heard;
    auto const done = [&heard](std::string call) {
        return [&heard, call](ProjectStepOutcome const& outcome) {
            heard.push_back(call + (outcome.refusal ? ": " + *outcome.refusal : ": done"));
        };
    };

    // Refused at once, on this thread, before the system loop has work that
    // would tell its own.
    for (std::string bad : {"../p1", "a/b", ".", ".."}) {
        projects->onNewProject(bad, done("switch"));
        projects->onDeleteProject(bad, done("delete"));
    }
    projects->onDeleteProject("", done("delete"));
    projects->onNewProject("p1", done("switch p1"));
    projects->onNewProject("", done("unload"));
    projects->onDeleteProject("old", done("delete old"));
    // The current project by now, and the one the empty name selects: the
    // services would start again on it while it goes, so it is refused.
    projects->onDeleteProject("default", done("delete default"));
    // A deletion ends off the loop; what was heard is read on the loop.
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] { return systemLoop->callInContextReturn<std::size_t>([&] { return heard.size(); }) == 13; }));
    drainSystemLoop();

    EXPECT_THAT(journal->all(), ElementsAre("setCurrentProject p1", "store restart", "setCurrentProject ",
                                            "store restart", "deleteProject old"));
    // Refused names are answered at once; each change once it is made and
    // the services have started on it.
    EXPECT_THAT(heard, ElementsAre("switch: Refused project name \"../p1\"", "delete: Refused project name \"../p1\"",
                                   "switch: Refused project name \"a/b\"", "delete: Refused project name \"a/b\"",
                                   "switch: Refused project name \".\"", "delete: Refused project name \".\"",
                                   "switch: Refused project name \"..\"", "delete: Refused project name \"..\"",
                                   "delete: Refused project name \"\"", "switch p1: done", "unload: done",
                                   "delete old: done",
                                   "delete default: Project \"default\" is running and no other project would run "
                                   "while it is deleted; switch to another project first"));
    EXPECT_EQ(log.count("system: Will restart services"), 2u);
    EXPECT_TRUE(log.containsExactly("system: Will restart services on project \"p1\"")) << log.dump();
    EXPECT_TRUE(log.containsExactly("system: Will restart services on project \"default\"")) << log.dump();
    EXPECT_TRUE(log.containsExactly("system: Will delete project old"));
    EXPECT_FALSE(log.contains("system: Will delete running project default"));
    EXPECT_TRUE(log.containsExactly("system: Refused project name \"../p1\""));
    EXPECT_EQ(log.count("system: Refused project name"), 9u) << log.dump();
}

TEST_F(BrokerTest, ServiceManagementListsAllServicesAndRestartsOnlyARunningDriverOnTheSystemLoop) {
    OstrelIot::Testing::LogCapture log;
    auto cache = standin("tag-cache");
    auto modbus = standin("driver-modbus");
    auto opcua = standin("driver-opcua");
    load({cache, modbus, opcua});
    modbus->start({{"bufferTime", TagValue("100")}});
    broker->getConnectionConfiguratorService()->setConnections("driver-modbus", someConnections());
    auto management = broker->getServiceManagementService();

    auto all = management->getAllServices();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].lock(), modbus);

    ConfigurationMap const changed{{"bufferTime", TagValue("250")}, {"timeout", TagValue(3000)}};
    management->reconfigureService("driver-modbus", changed, someConnections());
    management->reconfigureService("driver-opcua", changed, someConnections());  // loaded but not running
    // Nothing written, and the caller told so instead of done.
    for (auto const* name : {"Driver-modbus" /* names are compared exactly */, "driver-unknown",
                             "tag-cache" /* never a service of the host */}) {
        EXPECT_THROW(management->reconfigureService(name, changed, someConnections()), NoSuchDriver) << name;
    }
    drainSystemLoop();

    EXPECT_TRUE(modbus->started());
    EXPECT_EQ(modbus->currentConfig(), changed);
    // A new driver run keeps the connections it had.
    EXPECT_EQ(std::dynamic_pointer_cast<IConnectionConfigurable>(modbus)->getCurrentConnections(), someConnections());
    EXPECT_FALSE(opcua->started());
    EXPECT_FALSE(cache->started());
    // The configuration is written on the caller's thread, the restart runs on
    // the system loop meanwhile: the two threads' entries interleave freely.
    EXPECT_THAT(journal->all(),
                UnorderedElementsAre("writeConnections driver-modbus 1", "writeProjectConfiguration driver-modbus 2",
                                     "writeProjectConfiguration driver-opcua 2", "store exclusive", "store exclusive"));
    EXPECT_TRUE(log.containsExactly("system: Will reconfigure service driver-modbus"));
    EXPECT_TRUE(
        log.containsExactly("system: Refused to reconfigure service tag-cache: only drivers can be reconfigured"));
    modbus->stop();
}

namespace {

class RefusingConfigurationLoader : public FakeConfigurationLoader {
public:
    using FakeConfigurationLoader::FakeConfigurationLoader;
    void writeProjectConfiguration(std::string const&, ConfigurationMap const&,
                                   std::optional<Connections> const&) override {
        throw std::runtime_error("Not a valid json object");
    }
};

class RefusingServiceConfigurator : public FakeServiceConfigurator {
public:
    using FakeServiceConfigurator::FakeServiceConfigurator;
    void writeConnections(std::string const&, Connections const&) override {
        throw std::runtime_error("No space left on device");
    }
};

}  // namespace

// The tag editor must learn that the project does not hold the new
// configuration; the driver then goes on with the one it has, and with the
// connections it has.
TEST_F(BrokerTest, AConfigurationThatCannotBeWrittenReachesTheCallerAndRestartsNothing) {
    auto refusing = brokerWriting(std::make_unique<RefusingConfigurationLoader>(journal),
                                  std::make_unique<FakeServiceConfigurator>(journal));
    auto modbus = standin("driver-modbus");
    load({modbus}, refusing);
    ConfigurationMap const running{{"bufferTime", TagValue("100")}};
    modbus->start(running);

    EXPECT_THAT(
        [&] { refusing->getServiceManagementService()->reconfigureService("driver-modbus", {}, someConnections()); },
        ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("Not a valid json object")));
    drainSystemLoop();
    EXPECT_TRUE(modbus->started());
    EXPECT_EQ(modbus->currentConfig(), running);
    EXPECT_EQ(calls(modbus).count("setConnections"), 0u);
    EXPECT_THAT(journal->all(), IsEmpty());
    modbus->stop();
}

// Connections the project file cannot take reach the caller and never the
// driver: it would otherwise run with connections that are gone at the
// next start, although the change was answered as failed.
TEST_F(BrokerTest, ConnectionsThatCannotBeWrittenReachTheCallerAndNotTheDriver) {
    auto refusing = brokerWriting(std::make_unique<FakeConfigurationLoader>(journal),
                                  std::make_unique<RefusingServiceConfigurator>(journal));
    auto modbus = standin("driver-modbus");
    load({modbus}, refusing);

    EXPECT_THAT(
        [&] { refusing->getConnectionConfiguratorService()->setConnections("driver-modbus", someConnections()); },
        ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("No space left on device")));
    EXPECT_EQ(calls(modbus).count("setConnections"), 0u);
    EXPECT_EQ(refusing->getConnectionConfiguratorService()->getConnections("driver-modbus"), Connections{});
}

TEST_F(BrokerTest, ConnectionAndCertificateProxiesReachOnlyTheNamedDriver) {
    auto cache = standin("tag-cache");
    auto modbus = standin("driver-modbus");
    auto opcua = standin("driver-opcua");
    load({cache, modbus, opcua});
    calls(opcua).setAnswer("addPEMCertificate", true);
    calls(opcua).setAnswer("getPEMCertificates", std::vector{PEMCertificateInformation{"server", "PEM", {}}});
    auto connections = broker->getConnectionConfiguratorService();
    auto certificates = broker->getTrustedServerCertificatesConfiguratorService();

    connections->setConnections("driver-opcua", someConnections());
    connections->setConnections("tag-cache", someConnections());
    connections->setConnections("driver-missing", someConnections());
    EXPECT_EQ(connections->getConnections("tag-cache"), Connections{});
    EXPECT_EQ(calls(opcua).count("setConnections"), 1u);
    EXPECT_EQ(calls(modbus).count("setConnections"), 0u);
    EXPECT_THAT(journal->all(), ElementsAre("writeConnections driver-opcua 1"));

    PEMCertificateInformation certificate{"server", "PEM", {}};
    EXPECT_TRUE(certificates->addPEMCertificate("driver-opcua", certificate));
    EXPECT_FALSE(certificates->addPEMCertificate("driver-missing", certificate));
    EXPECT_FALSE(certificates->removePEMCertificate("tag-cache", "server"));
    EXPECT_EQ(certificates->getTrustedServerCertificates("driver-opcua").size(), 1u);
    EXPECT_TRUE(certificates->getTrustedServerCertificates("driver-missing").empty());
    EXPECT_EQ(calls(modbus).count("addPEMCertificate"), 0u);
}

TEST_F(BrokerTest, SystemStatePortsComeFromThePortStore) {
    auto systemState = broker->getSystemStateWebserverService();
    EXPECT_EQ(systemState->getHttpPort(), 0);
    EXPECT_EQ(systemState->getHttpsPort(), 0);
    ports->httpPort = 16701;
    EXPECT_EQ(systemState->getHttpPort(), 16701);
    EXPECT_EQ(systemState->getHttpsPort(), 0);
}
