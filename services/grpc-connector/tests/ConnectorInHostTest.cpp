// The telemetry connector in the host as the program composes it.
#include "ostrel/testing/StopAtScopeEnd.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace std::chrono_literals;

TEST(ConnectorInHost, ABufferSizeItCannotTakeLeavesItStoppedAndTheHostRunsOn) {
    SystemService::Testing::HostFolders folders;
    folders.copyExampleProject();
    OstrelIot::Testing::RefusingPort noDevice;
    OstrelIot::Testing::pointExampleModbusConnectionsAt(folders.project(), noDevice.port());
    folders.writeJson(folders.configuration() / "global-configuration.json", {{"service_grpc-connector", "0x010005"}});
    folders.writeJson(folders.configuration() / "grpc-connector-configuration.json", {{"messageBufferSize", -1}});
    OstrelIot::Testing::LogCapture log;
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&] { host.systemService->stop(); });
    // The scripter comes after the connector in the load order.
    ASSERT_TRUE(log.waitFor("system: Started service scripter", 30s)) << log.dump();

    EXPECT_TRUE(log.contains("grpc-connector: Couldn't start: messageBufferSize -1")) << log.dump();
    // The host says the service did not start, and never that it did.
    EXPECT_TRUE(log.contains("system: Couldn't start service grpc-connector")) << log.dump();
    EXPECT_FALSE(log.containsExactly("system: Started service grpc-connector")) << log.dump();
    std::shared_ptr<IService> connector;
    for (auto const& service : host.broker->getServiceManagementService()->getAllServices()) {
        if (auto const loaded = service.lock(); loaded && loaded->serviceName() == "grpc-connector") connector = loaded;
    }
    ASSERT_TRUE(connector);
    EXPECT_FALSE(connector->started());
    // The rest of the host runs on: the tag cache takes up the project's tags.
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] { return !host.broker->getTagCacheService()->readAll(std::nullopt).empty(); }, 10s));

    host.systemService->stop();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
}
