#include "ostrel/testing/StopAtScopeEnd.hpp"
#include "ostrel/testing/DriverTestSupport.hpp"
#include "DummyDriverService.hpp"

#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <future>

using namespace OstrelIot;
using namespace OstrelIot::DriverTesting;
using OstrelIot::SystemService::Testing::ListLoader;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::TempHome;
using OstrelIot::Testing::writeTextFile;
using namespace std::chrono_literals;

// The program's own host: its store starts the driver on the first
// definitions event and hands it the project's connections.
TEST(DriverHostTest, TheFirstDefinitionsEventStartsTheDriverWithTheProjectsConnections) {
    TempHome home;
    auto const projects = DirectoryHelper().getFolderLocation(OstrelIotDirectory::Projects);
    writeTextFile(projects / "projects.json", R"(["P"])");
    writeTextFile(projects / "P" / "driver-dummy" / "configuration.json",
                  R"({"serviceParameter": {"connections": [
                        {"name": "plc", "parameters": {"ip": "10.0.0.9", "port": 502}}]}})");
    auto store = std::make_shared<FakeDefinitionStore>();
    auto service = std::make_shared<DummyService>();
    auto subscriber = std::make_shared<RecordingSubscriber>();
    LogCapture log;
    auto host = SystemService::composeHost(
        std::make_shared<ServiceAsioHandler>(ServiceName{"system"}),
        std::make_unique<ListLoader>(std::vector<std::shared_ptr<IService>>{store, service, subscriber}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&] { host.systemService->stop(); });
    // The host starts the services that are not drivers once the broker is bound.
    ASSERT_TRUE(eventually([&] { return store->started(); }));
    EXPECT_FALSE(service->started());
    EXPECT_EQ(service->moduleName(), "Driver");
    EXPECT_EQ(service->serviceDisplayName(), "driver-dummy");

    store->publish({ownTag("2_1"), ownTag("2_2", OstrelIot::IOType::Output)});
    ASSERT_TRUE(log.waitFor("system: Started service driver-dummy")) << log.dump();
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::connections).size() == 1; }));
    auto const connection = service->probe->get(&DriverProbe::connections)[0];
    EXPECT_EQ(connection.first, "plc");
    EXPECT_EQ(connection.second, (DriverParameters{{"ip", "10.0.0.9"}, {"port", "502"}}));
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::definitionIds).size() == 2; }));
    // Fetched at start and once more from the event that came before it.
    EXPECT_EQ(log.count("driver-dummy: Got new tag definitions"), 2u);
    EXPECT_EQ(log.count("driver-dummy: Got new connections"), 1u);

    // Raw 100 of 0..200 is 5 in 0..10, published by the buffer's thread.
    service->probe->get (&DriverProbe::report)(
        TagUpdatedMessage{"2_1", ::TagValue(100.0), 0, ::TagState::OK, {}, false});
    // (The Output tag 2_2 may come first: OK without a value from the
    // driver's start, which is what reaches the dummy's device.)
    auto const updateOf = [&](std::string const& id, OstrelIot::TagValue const& value) {
        std::optional<TagUpdate> found;
        for (auto const& update : subscriber->updates()) {
            if (update.id == id && !update.values.empty() && update.values[0].value == value) found = update;
        }
        return found;
    };
    ASSERT_TRUE(eventually([&] { return updateOf("2_1", OstrelIot::TagValue(5.0)).has_value(); }));
    auto const update = *updateOf("2_1", OstrelIot::TagValue(5.0));
    EXPECT_EQ(update.name, "name of 2_1");
    for (auto const& batch : subscriber->batches()) EXPECT_EQ(batch.thread, "driver-dummy-mb");

    // A write of 15 reaches the device limited to 200; the Output tag echoes.
    host.broker->getTagService()->writeTag("2_2", 15.0, 0, std::nullopt);
    ASSERT_TRUE(eventually([&] { return service->probe->get(&DriverProbe::writes).size() == 1; }));
    EXPECT_EQ(service->probe->get(&DriverProbe::writes)[0], (std::pair<std::string, double>{"2_2", 200.0}));
    EXPECT_TRUE(eventually([&] { return updateOf("2_2", OstrelIot::TagValue(10.0)).has_value(); }));

    host.systemService->stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(service->started());
}
