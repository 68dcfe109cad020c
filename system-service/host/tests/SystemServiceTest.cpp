/*
 * Runs the root service on a second thread, because its start returns only after a stop, and
 * drives it from the test thread. Log lines serve as the signals that a phase has been reached,
 * and the part of the log after "system: Will stop services" shows what the stop did. Hosts come
 * from composeHost, with the default services or with a short list of test services. The webserver
 * cases replace the state webserver with a recorder and compare the settings that reach it.
 */
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using OstrelIot::Testing::LogCapture;

namespace {

using namespace std::chrono_literals;
using RootService = OstrelIot::SystemService::SystemService;

// Runs SystemService::start on a thread of its own, as main does on the main thread.
struct Running {
    std::future<void> done;

    // The configuration is copied into the task, but the service is held by reference and must
    // outlive it. A future from std::async waits in its destructor, so the service has to be
    // stopped before this object goes out of scope.
    Running(RootService& service, ConfigurationMap configuration)
        : done(std::async(std::launch::async, [&service, configuration] { service.start(configuration); })) {}
    // Gives start 10 seconds to return after a stop; false means that it is still running.
    bool finishes() { return done.wait_for(10s) == std::future_status::ready; }
};

// Sends one plain HTTP request over a blocking socket and returns the raw answer, status line and
// headers included. "Connection: close" makes the server end the stream, which is what ends the
// read. A refused connection throws.
std::string httpAnswer(std::uint16_t port) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // The temporary string lives until the end of this statement, which is enough because the
    // write is synchronous.
    boost::asio::write(
        socket,
        boost::asio::buffer(std::string("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
    std::string answer;
    boost::system::error_code error;
    // Reading up to the end of the stream always finishes with an error code, so the overload that
    // throws would not do here.
    boost::asio::read(socket, boost::asio::dynamic_buffer(answer), error);
    return answer;
}

}  // namespace

TEST(SystemServiceTest, RunsTheServicesUntilStopWithOneSetOfSharedObjects) {
    HostFolders folders;
    auto loop = std::make_shared<ServiceAsioHandler>(ServiceName{"system"});
    auto host = composeHost(loop);
    LogCapture log;

    // One broker, one store, one port record and one "system" loop for all holders.
    EXPECT_EQ(host.systemService->getBroker(), host.broker);
    EXPECT_EQ(host.systemService->getServiceStore(), host.serviceStore);
    EXPECT_EQ(host.systemLoop, loop);

    // Port 0 lets the operating system pick a free port, so the test does not collide with another
    // server. The port actually bound is read back from the port store below.
    Running running(*host.systemService, {{"systemStateHttpEnabled", true}, {"systemStateHttpPort", "0"}});
    ASSERT_TRUE(log.waitFor("system: Started service tessal-webserver")) << log.dump();

    auto const port = host.portStore->httpPort.load();
    ASSERT_NE(port, 0);
    EXPECT_EQ(host.broker->getSystemStateWebserverService()->getHttpPort(), port);
    EXPECT_TRUE(log.containsExactly("system: Started http server on port " + std::to_string(port)));
    auto const answer = httpAnswer(port);
    // "HTTP/1.1 200" is exactly 12 characters, so the reason phrase behind it does not matter.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    EXPECT_NE(answer.find(R"("version":"6.4.5.0")"), std::string::npos) << answer;

    // The broker's services are the store's: the tag-definition event that
    // the broker hands to the store starts the loaded drivers.
    auto const services = host.broker->getServiceManagementService()->getAllServices();
    ASSERT_EQ(services.size(), 14u);
    host.broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated({});
    EXPECT_TRUE(log.waitFor("system: Started service driver-opcua")) << log.dump();

    host.systemService->stop();
    ASSERT_TRUE(running.finishes());
    // The host still owns the services after the stop, so each lock must succeed. The locked
    // pointer is dropped at the end of each pass; one kept longer would spoil the expiry checks at
    // the end.
    for (auto const& weak : services) {
        auto service = weak.lock();
        ASSERT_TRUE(service);
        EXPECT_FALSE(service->started()) << service->serviceName();
    }
    EXPECT_TRUE(loop->stopped()) << "no project switch can begin after the stop";
    auto const lines = log.texts();
    auto const stopAt = std::find(lines.begin(), lines.end(), "system: Will stop services");
    // Counting begins at the stop's own first line and expects one line for each of the 14
    // services. Without that first line the range is empty and the count is 0.
    EXPECT_EQ(std::count_if(stopAt, lines.end(), [](auto const& text) { return text.starts_with("system: Stopped"); }),
              14);

    // Taking the host down frees the broker and every service: none of them
    // may hold the others in a circle.
    std::weak_ptr<Broker> const broker = host.broker;
    // Allowed only now that start has returned, because its thread uses the service that this
    // destroys. The test's own pointer keeps the loop alive, but not the broker or the services.
    host = Host{};
    EXPECT_TRUE(broker.expired());
    for (auto const& weak : services) EXPECT_TRUE(weak.expired());
}

// The tag cache is held in the middle of its start while a project switch restarts the services,
// and the stop arrives at that moment. The restart may finish, but whatever it started must be
// stopped again.
TEST(SystemServiceTest, StopDuringARestartLeavesNoServiceRunning) {
    HostFolders folders;
    auto tagCache = std::make_shared<TestService>("tag-cache");
    auto streamer = std::make_shared<TestProjectStreamer>();
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}),
                            std::make_unique<ListLoader>(std::vector<std::shared_ptr<IService>>{tagCache, streamer}));
    LogCapture log;
    Running running(*host.systemService, {});
    ASSERT_TRUE(log.waitFor("system: Started service project-streamer"));

    // Set after the first start and before the switch, so that the restart's start is the one
    // held.
    tagCache->holdNextStart();
    host.broker->getProjectUpdatedHandler()->onNewProject("P", [](ProjectStepOutcome const&) {});
    ASSERT_TRUE(tagCache->waitUntilStarting());
    // Has to return while the tag cache is still held, since this same thread releases it on the
    // next line.
    host.systemService->stop();
    tagCache->releaseStart();

    ASSERT_TRUE(running.finishes());
    EXPECT_FALSE(tagCache->started());
    EXPECT_FALSE(streamer->started());
    EXPECT_TRUE(log.contains("test: status 2")) << "the restart ran to its end first";
    auto const lines = log.texts();
    auto const stopAt = std::find(lines.begin(), lines.end(), "system: Will stop services");
    // Searched from the stop onwards, so that a line from the switch's own stopping of the
    // services does not count.
    EXPECT_NE(std::find(stopAt, lines.end(), "system: Stopped service tag-cache"), lines.end()) << log.dump();
}

namespace {

// Opens no port: it turns the transports it is given into text lines for the test to compare. It
// writes to the test's vector without a lock, which works because the test reads the vector only
// after the start thread has finished. The vector must outlive the recorder.
class RecordingWebserver : public ISystemStateWebserver {
public:
    explicit RecordingWebserver(std::vector<std::string>& calls) : calls(calls) {}
    void start(Web::ServerPairSettings const& transports) override {
        // The limits are recorded with HTTP only, so a case with HTTPS alone expects no limits
        // line. The two empty brackets are fixed text, in the places where the HTTPS line names
        // its certificate and key files.
        if (transports.httpEnabled) {
            calls.push_back("http " + std::to_string(transports.httpPort) + " [] []");
            auto const& limits = transports.server;
            calls.push_back(fmt::format("limits {} {} {} {} {}", limits.maxConnections, limits.maxConnectionsPerAddress,
                                        limits.bodyLimit, limits.bodyBudget, limits.bodyIdleTimeout.count()));
        }
        if (transports.httpsEnabled) {
            calls.push_back("https " + std::to_string(transports.httpsPort) + " [" +
                            transports.tls.certificateChainFile + "] [" + transports.tls.privateKeyFile + "]");
        }
    }

private:
    std::vector<std::string>& calls;
};

}  // namespace

TEST(SystemServiceTest, SystemStateWebserversFollowTheConfiguration) {
    struct Case {
        ConfigurationMap configuration;
        std::string flags;
        std::vector<std::string> expected;
    };
    // Only defaultConfig is called on it, which needs none of the six collaborators.
    RootService const probe(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    auto const defaults = probe.defaultConfig();
    // Changes a copy of the defaults, so the cases do not affect each other. Removals come last: a
    // key that is both changed and removed ends up missing.
    auto with = [&defaults](ConfigurationMap changes, std::vector<std::string> const& removed = {}) {
        auto configuration = defaults;
        for (auto& [key, value] : changes) {
            configuration[key] = value;
        }
        for (auto const& key : removed) {
            configuration.erase(key);
        }
        return configuration;
    };
    // In the order the recorder writes them: connections, connections per address, body limit,
    // body budget, body idle timeout.
    std::string const defaultLimits = "limits 512 64 65536 1048576 5000";
    // A flags word of 0x000002 starts no server even with HTTP enabled, while 0x010002 and
    // 0x100002 both do. Missing certificate entries fall back to cert.pem and key.pem, and an
    // unreadable port to 16701, but a missing systemStateHttpEnabled means no HTTP. The body size
    // given as the text "1024" leaves the limit at 65536, whereas the integer limits beside it are
    // taken over.
    std::vector<Case> const cases{
        {defaults, "0x010002", {"http 16701 [] []", defaultLimits}},
        {defaults, "0x000002", {}},
        {with({{"systemStateHttpsEnabled", true}}, {"systemStateHttpsCert", "systemStateHttpsCertKey"}),
         "0x010002",
         {"http 16701 [] []", defaultLimits, "https 17701 [cert.pem] [key.pem]"}},
        {with({{"systemStateHttpEnabled", false},
               {"systemStateHttpsEnabled", "true"},
               {"systemStateHttpsPort", 443},
               {"systemStateHttpsCert", "/c"}}),
         "0x100002",
         {"https 443 [/c] [key.pem]"}},
        {with({{"systemStateHttpPort", "not a number"}}), "0x010002", {"http 16701 [] []", defaultLimits}},
        {with({}, {"systemStateHttpEnabled"}), "0x010002", {}},
        {with({{"systemStateMaxConnections", 20},
               {"systemStateMaxConnectionsPerAddress", 5},
               {"systemStateMaxBodySize", "1024"},
               {"systemStateMaxBodyBytesInFlight", 4096},
               {"systemStateBodyIdleTimeout", 500}}),
         "0x010002",
         {"http 16701 [] []", "limits 20 5 65536 4096 500"}},
        {with({}, {"systemStateMaxConnections", "systemStateMaxConnectionsPerAddress", "systemStateMaxBodySize",
                   "systemStateMaxBodyBytesInFlight", "systemStateBodyIdleTimeout"}),
         "0x010002",
         {"http 16701 [] []", defaultLimits}},
    };
    for (auto const& testCase : cases) {
        HostFolders folders;
        // Written before the service starts, as its configuration loader takes the flags word from
        // this folder.
        folders.writeJson(folders.configuration() / "global-configuration.json",
                          {{"service_system-webserver", testCase.flags}});
        auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}),
                                std::make_unique<ListLoader>(std::vector<std::shared_ptr<IService>>{}));
        std::vector<std::string> calls;
        // The composed host only lends its broker, store and loop. This second root service is the
        // one that runs, since its constructor accepts the recorder.
        RootService service(host.broker, host.serviceStore, host.systemLoop, std::make_unique<DirectoryHelper>(),
                            newConfigurationLoader(), std::make_unique<RecordingWebserver>(calls));
        Running running(service, testCase.configuration);
        while (!service.started()) std::this_thread::sleep_for(1ms);
        // The wait for started comes first because a stop before the start has no effect, as the
        // next test shows; start could then run on and finishes would time out.
        service.stop();
        ASSERT_TRUE(running.finishes());
        EXPECT_EQ(calls, testCase.expected) << testCase.flags;
    }
}

// With null for every collaborator, a stop before the start must return without using them or
// logging a stop. The broker is given to the constructor, and setBroker refuses a later one by
// throwing.
TEST(SystemServiceTest, StopBeforeStartAndSetBrokerHaveNoEffect) {
    RootService service(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    LogCapture log;
    service.stop();
    EXPECT_FALSE(log.contains("system: Will stop services"));
    EXPECT_THROW(service.setBroker(nullptr), std::logic_error);
    EXPECT_EQ(service.serviceName(), "system");
    EXPECT_EQ(service.moduleName(), "System Management");
}
