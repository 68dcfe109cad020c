// The "driver-opcua" service with three connections: one to the node-opcua
// test server (through a relay that notes when each request goes out), one
// to a server that answers nothing and one to a server that never stops
// sending. The healthy connection is polled on time throughout; each faulty
// one ends every attempt at its deadline and says so once per outage.
#include "ostrel/opcuadriver/Service.hpp"
#include "ostrel/testing/DriverTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/OpcUaMisbehavingPeers.hpp"
#include "ostrel/testing/OpcUaTestServer.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace OstrelIot {
using namespace OstrelIot::DriverTesting;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::MisbehavingOpcUaServer;
using OstrelIot::Testing::OpcUaRequestRecorder;
using OstrelIot::Testing::OpcUaTestServer;
using OstrelIot::Testing::TempHome;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

TagDefinition opcuaTag(std::string const& name, std::string const& server) {
    TagDefinition definition;
    definition.id = name + "-" + server;
    definition.name = definition.id;
    definition.type = TagType::Numeric;
    definition.ioType = IOType::BiDir;
    definition.arraySize = 1;
    definition.driver = "driver-opcua";
    definition.driverParameters = {{"Server", server}, {"Identifier", "s:" + name + ";urn:ostrel:test"}};
    return definition;
}

class OpcuaMisbehavingPeerTest : public ::testing::Test {
protected:
    ~OpcuaMisbehavingPeerTest() override {
        service->stop();
        for (auto const& loaded : std::vector<std::shared_ptr<IService>>{store, subscriber, service}) {
            loaded->setBroker(nullptr);
        }
    }
    void startService(std::vector<TagDefinition> const& definitions, Connections connections) {
        host.load({store, subscriber, service});
        store->publish(definitions);
        auto config = service->defaultConfig();
        config["PollInterval"] = TagValue(static_cast<double>(POLL_INTERVAL.count()));
        service->start(config);
        std::dynamic_pointer_cast<IConnectionConfigurable>(service)->setConnections(std::move(connections));
    }
    bool shows(std::string const& id, double value) const {
        std::optional<TagFieldValue> found;
        for (auto const& update : subscriber->updates()) {
            if (update.id != id) continue;
            for (auto const& element : update.values) {
                if (element.index == 0) found = element;
            }
        }
        return found && found->state == TagState::OK && found->value == TagValue(value);
    }

    static constexpr milliseconds POLL_INTERVAL{250};
    // The stack's deadline of every request and connect step.
    static constexpr milliseconds DEADLINE{5000};

    TempHome home;
    LogCapture log;
    TestHost host;
    std::shared_ptr<FakeDefinitionStore> store = std::make_shared<FakeDefinitionStore>();
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
    std::shared_ptr<IService> service = DriverOpcua::ServicePImpl::create();
};

TEST_F(OpcuaMisbehavingPeerTest, SilentAndFloodingServersHoldOnlyTheirOwnConnection) {
    OpcUaTestServer server;
    OpcUaRequestRecorder relay(server.port());
    MisbehavingOpcUaServer silent(MisbehavingOpcUaServer::Behaviour::Silent);
    MisbehavingOpcUaServer flooding(MisbehavingOpcUaServer::Behaviour::Flooding);
    startService({opcuaTag("Double", "healthy"), opcuaTag("Int16", "silent"), opcuaTag("Int32", "flooding")},
                 {{"healthy", {{"url", relay.url()}}},
                  {"silent", {{"url", silent.url()}}},
                  {"flooding", {{"url", flooding.url()}}}});
    ASSERT_TRUE(eventually([&] { return shows("Double-healthy", 21.5); })) << log.dump();
    auto const measuredFrom = Clock::now();

    // Two attempts of each faulty connection: the first at once, the second
    // 3 s after the first ended.
    ASSERT_TRUE(eventually([&] { return silent.closedAfter().size() >= 2 && flooding.closedAfter().size() >= 2; },
                           std::chrono::seconds(60)))
        << log.dump();
    auto const measuredTo = Clock::now();
    EXPECT_GT(flooding.bytesSent(), 1000000u) << "the flood ran";

    // Every attempt ended at its deadline, not before and not much after.
    // The peer times from when it saw the connection, which a loaded machine
    // delays after the client's connect started the deadline (4.73 s seen
    // under ThreadSanitizer beside the stress load).
    for (auto const* peer : {&silent, &flooding}) {
        for (auto const took : peer->closedAfter()) {
            EXPECT_GE(took, DEADLINE - milliseconds(1000)) << peer->url();
            EXPECT_LT(took, DEADLINE + milliseconds(2500)) << peer->url();
        }
    }

    // The healthy connection's Reads went out every poll interval meanwhile.
    auto times = relay.requestTimes();
    times.erase(std::remove_if(times.begin(), times.end(),
                               [&](Clock::time_point t) { return t < measuredFrom || t > measuredTo; }),
                times.end());
    ASSERT_GT(times.size(), 20u);
    milliseconds longest{0};
    std::size_t late = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        auto const gap = std::chrono::duration_cast<milliseconds>(times[i] - times[i - 1]);
        longest = std::max(longest, gap);
        if (gap > POLL_INTERVAL + milliseconds(100)) ++late;
    }
    // Printed for the record: the poll delay beside the faulty servers.
    std::printf("healthy connection: %zu reads, longest gap %lld ms, %zu gaps over %lld ms (poll interval %lld ms)\n",
                times.size(), static_cast<long long>(longest.count()), late,
                static_cast<long long>((POLL_INTERVAL + milliseconds(100)).count()),
                static_cast<long long>(POLL_INTERVAL.count()));
    // A thread shared with a faulty connection would hold a Read for a whole
    // deadline (5 s) at every attempt, and a poll that waited on the faulty
    // connections would make most Reads late. Reads a little over 100 ms
    // late are the machine's own doing when it is loaded (measured at load
    // 30 on 8 cores: 96 to 109 ms; at load 70, 3 of 35 up to 380 ms), so a
    // few of those are let pass.
    EXPECT_LT(longest, milliseconds(1000));
    EXPECT_LE(late, times.size() / 4);

    // A write to the healthy connection goes through meanwhile.
    std::dynamic_pointer_cast<ITagService>(service)->writeTag("Double-healthy", TagValue(42.0), 0, std::nullopt);
    EXPECT_TRUE(eventually([&] { return shows("Double-healthy", 42.0); })) << log.dump();

    // One line per outage and cause, though each connection failed twice.
    for (auto const& [name, peer] :
         std::vector<std::pair<std::string, MisbehavingOpcUaServer*>>{{"silent", &silent}, {"flooding", &flooding}}) {
        EXPECT_EQ(log.count("Couldn't connect to " + peer->url() + ". Error: BadTimeout"), 1u) << log.dump();
        EXPECT_EQ(log.count("Couldn't connect with " + name + ". Will retry"), 1u) << log.dump();
    }
    // Ends while every server still runs: the stop waits for no deadline.
    auto const stopping = Clock::now();
    service->stop();
    EXPECT_LT(Clock::now() - stopping, DEADLINE + milliseconds(2000));
}

// Two servers stop answering with requests out at them: a polled
// connection's Read, and a subscribed connection's Publish requests. The
// stop ends the waits of both at once instead of running out their
// deadlines (and those of closing their sessions), one after the other or
// side by side, and says for each that its session may stay on the server.
TEST_F(OpcuaMisbehavingPeerTest, TheStopEndsTheWaitsOnStalledServersAtOnce) {
    OpcUaTestServer polled;
    OpcUaTestServer subscribed;
    OpcUaRequestRecorder relay(polled.port());
    startService(
        {opcuaTag("Double", "polled"), opcuaTag("Double", "subscribed")},
        {{"polled", {{"url", relay.url()}}}, {"subscribed", {{"url", subscribed.url()}, {"readAccess", "true"}}}});
    ASSERT_TRUE(eventually([&] { return shows("Double-polled", 21.5) && shows("Double-subscribed", 21.5); }))
        << log.dump();

    polled.signal(SIGSTOP);
    subscribed.signal(SIGSTOP);
    // A Read that went out after the server stopped waits for its answer.
    auto const before = relay.requestTimes().size();
    ASSERT_TRUE(eventually([&] { return relay.requestTimes().size() >= before + 1; }));

    auto const stopping = Clock::now();
    service->stop();
    auto const took = std::chrono::duration_cast<milliseconds>(Clock::now() - stopping);
    polled.signal(SIGCONT);
    subscribed.signal(SIGCONT);
    std::printf("stop with two stalled servers: %lld ms (deadline %lld ms)\n", static_cast<long long>(took.count()),
                static_cast<long long>(DEADLINE.count()));
    EXPECT_LT(took, DEADLINE / 2);
    EXPECT_EQ(log.count("may keep a session of this client"), 2u) << log.dump();
}

// Every step of a connection takes the stop: a secured connection first
// asks the server for its endpoints, on a channel of its own, and against a
// silent server waits there. That wait ends with the stop, as the waits of
// the connection itself do, instead of running out its deadline.
TEST_F(OpcuaMisbehavingPeerTest, TheStopEndsTheDiscoveryOfASecuredConnectionAtOnce) {
    MisbehavingOpcUaServer silent(MisbehavingOpcUaServer::Behaviour::Silent);
    host.load({store, subscriber, service});
    store->publish({opcuaTag("Double", "silent")});
    auto config = service->defaultConfig();
    config["useClientCertificate"] = TagValue(true);
    config["generateClientCertificate"] = TagValue(true);
    service->start(config);
    std::dynamic_pointer_cast<IConnectionConfigurable>(service)->setConnections({{"silent", {{"url", silent.url()}}}});
    // The discovery's connection waits on the server.
    ASSERT_TRUE(eventually([&] { return silent.accepted() >= 1; })) << log.dump();
    auto const stopping = Clock::now();
    service->stop();
    auto const took = std::chrono::duration_cast<milliseconds>(Clock::now() - stopping);
    std::printf("stop while a secured connection discovers a silent server: %lld ms (deadline %lld ms)\n",
                static_cast<long long>(took.count()), static_cast<long long>(DEADLINE.count()));
    EXPECT_LT(took, DEADLINE / 2);
}

}  // namespace
}  // namespace OstrelIot
