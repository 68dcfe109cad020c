#include "ostrel/broker/ISessionClosedHandler.hpp"
#include "ostrel/standins/Standins.hpp"
#include "ostrel/testing/CallRecorder.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;

namespace {

struct Names {
    std::string service;
    std::string display;
    std::string module;
};

}  // namespace

TEST(Standins, CarryTheNamesOfTheirServicesAndFollowTheServiceLifecycle) {
    std::vector<Names> const table{
        {"tag-cache", "telemetry-cache", "Telemetry"},
        {"tag-definition-store", "telemetry-definitions", "Telemetry"},
        {"driver-modbus", "driver-modbus", "Driver"},
        {"driver-opcua", "driver-opcua", "Driver"},
        {"driver-cp8050", "driver-cp8050", "Driver"},
        {"driver-brimset-web", "driver-brimset-web", "Driver"},
        {"driver-brimset-studio", "driver-brimset-studio", "Driver"},
        {"tessal-webserver", "tessal-webserver", "SCADA Management"},
        {"user-management", "user-management", "User Management"},
        {"alert-notifier", "alert-notifier", "Alerts"},
        {"data-logger", "data-logger", "Dadodoruz"},
        {"scripter", "scripter", "Scripts"},
        {"data-management", "data-management", "Recipes"},
        {"tag-editor-webserver", "telemetry-web-interface", "Telemetry"},
        {"project-streamer", "project-streamer", "System Management"},
        {"grpc-connector", "grpc-connector", "System Management"},
    };
    ConfigurationMap const configuration{{"httpPort", TagValue(16700)}};
    for (auto const& names : table) {
        // The rows share the same assertions, so the trace is what tells which service a failure
        // belongs to.
        SCOPED_TRACE(names.service);
        auto service = Standins::createStandin(names.service);
        // A null service would be dereferenced below, so this ends the whole test, and the rows
        // after it are not checked.
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->serviceName(), names.service);
        EXPECT_EQ(service->serviceDisplayName(), names.display);
        EXPECT_EQ(service->moduleName(), names.module);
        EXPECT_FALSE(service->started());
        EXPECT_TRUE(service->currentConfig().empty());

        service->start(configuration);
        EXPECT_TRUE(service->started());
        EXPECT_EQ(service->currentConfig(), configuration);
        service->stop();
        EXPECT_FALSE(service->started());
        EXPECT_TRUE(service->currentConfig().empty());
        // A second start after stop must work, here with an empty configuration.
        service->start({});
        EXPECT_TRUE(service->started());
    }
    EXPECT_EQ(Standins::createStandin("system-webserver"), nullptr);
}

TEST(Standins, KeepOnlyTheNewestCalls) {
    auto cache = Standins::createStandin("tag-cache");
    auto& calls = Standins::recorderOf(*cache);
    // The cast goes sideways from IService to another interface of the same object. The pointer
    // owns nothing and is valid only while cache lives.
    auto* sessions = dynamic_cast<ISessionClosedHandler*>(cache.get());
    // Sends five calls more than the recorder holds. If CAPACITY were 100, the ids would run from
    // 0 to 104; calls 0 to 4 would be dropped, the count would stay at 100 and the last argument
    // would be 104.
    for (std::uint32_t session = 0; session < Standins::CallRecorder::CAPACITY + 5; ++session) {
        sessions->onSessionClosed(session);
    }
    EXPECT_EQ(calls.count("onSessionClosed"), Standins::CallRecorder::CAPACITY);
    EXPECT_EQ(std::get<0>(calls.lastArguments<std::uint32_t>("onSessionClosed")), Standins::CallRecorder::CAPACITY + 4);
}
