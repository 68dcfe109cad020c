// The telemetry connector as a service of the broker, beside the real tag
// cache, sending to a device-twin endpoint on loopback.
#include "ostrel/grpc-connector/Service.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/DeviceTwinPeer.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TagDefinitions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace std::chrono_literals;
using OstrelIot::Testing::DeviceTwinPeer;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::tagDefinition;
using SystemService::Testing::BrokerTest;
using Kind = DeviceTwinPeer::Received::Kind;

namespace {

class ConnectorServiceTest : public BrokerTest {
protected:
    void SetUp() override {
        load({cache, connector});
        cache->start({});
    }
    void TearDown() override {
        connector->stop();
        cache->stop();
    }

    // Calls may take long enough for a first connection on a loaded machine
    // (the peer answers at once once connected): an error line here is a
    // fault, not the machine's speed.
    ConfigurationMap configuration() const {
        return {{"grpcEndpoint", TagValue{peer.endpoint()}}, {"sendUpdateRate", TagValue{100}},
                {"retrySendUpdateRate", TagValue{100}},      {"retryMessageSendTime", TagValue{100}},
                {"singleMessageTimeout", TagValue{30000}},   {"seriesMessageTimeout", TagValue{30000}}};
    }
    void define() {
        auto level = tagDefinition("2_Level", "Level", TagType::Numeric);
        level.publishType = PublishType::Change;
        auto pumps = tagDefinition("1_Pumps", "Pumps", TagType::Boolean, 2, false);
        pumps.publishType = PublishType::Change;
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
            {level, pumps, tagDefinition("2_Other", "Other", TagType::Numeric)});
    }
    // A write of an internal tag, which the cache publishes as a batch.
    void write(std::string const& id, TagValue const& value) {
        broker->getTagService()->writeTag(id, value, 0, std::nullopt);
    }
    // The twin goes out with the first batch the connector takes after its
    // definitions. A batch may reach its loop before the definitions (they
    // come by different hand-overs) and is not that batch: the level is
    // written until `twins` twin properties have arrived.
    bool writeUntilTwins(std::size_t twins) {
        double level = 100.0;
        return eventually(
            [&] {
                write("2_Level", level += 1.0);
                return count(Kind::SingleValue) >= twins;
            },
            10s);
    }
    std::size_t count(Kind kind) const {
        std::size_t n = 0;
        for (auto const& request : peer.received()) n += request.kind == kind ? 1 : 0;
        return n;
    }

    DeviceTwinPeer peer;
    LogCapture log;
    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<IService> connector = gRPCConnector::Service::create();
};

}  // namespace

TEST(ConnectorService, NamesAndDefaults) {
    auto const service = gRPCConnector::ServicePImpl::create();
    EXPECT_EQ(service->serviceName(), "grpc-connector");
    EXPECT_EQ(service->serviceDisplayName(), "grpc-connector");
    EXPECT_EQ(service->moduleName(), "System Management");
    EXPECT_FALSE(service->started());
    EXPECT_TRUE(service->currentConfig().empty());
    service->stop();  // never started: nothing to do

    auto const defaults = service->defaultConfig();
    EXPECT_EQ(defaults, (ConfigurationMap{{"grpcEndpoint", TagValue{"127.0.0.1:7319"}},
                                          {"sendUpdateRate", TagValue{1000}},
                                          {"retrySendUpdateRate", TagValue{2000}},
                                          {"singleMessageTimeout", TagValue{5000}},
                                          {"seriesMessageTimeout", TagValue{5000}},
                                          {"twinName", TagValue{"tag-editor"}},
                                          {"messageBufferSize", TagValue{1000}},
                                          {"messageBufferBytes", TagValue{16 * 1024 * 1024}},
                                          {"retryMessageSendTime", TagValue{10000}}}));
    EXPECT_TRUE(defaults.at("grpcEndpoint").isText());
    EXPECT_TRUE(defaults.at("twinName").isText());
    EXPECT_TRUE(defaults.at("messageBufferSize").isNumber());
}

TEST(ConnectorService, ASettingItCannotWorkWithLeavesItNotStarted) {
    LogCapture log;
    struct Case {
        std::string key;
        TagValue value;
    };
    for (auto const& [key, bad] : std::vector<Case>{{"messageBufferSize", TagValue{-1}},
                                                    {"messageBufferSize", TagValue{"-1"}},
                                                    {"messageBufferSize", TagValue{2'000'000}},
                                                    {"messageBufferSize", TagValue{5'000'000'000.0}},
                                                    {"grpcEndpoint", TagValue{""}},
                                                    {"grpcEndpoint", TagValue{"ipv4:bogus"}}}) {
        auto const service = gRPCConnector::Service::create();
        ConfigurationMap const configuration{{key, bad}};
        log.clear();
        service->start(configuration);
        EXPECT_FALSE(service->started()) << key << " " << bad.toString();
        EXPECT_TRUE(log.contains("grpc-connector: Couldn't start: " + key)) << log.dump();
        EXPECT_FALSE(log.contains("grpc-connector: current instance started")) << log.dump();
        EXPECT_EQ(service->currentConfig(), configuration);
        service->stop();
    }
}

TEST_F(ConnectorServiceTest, TheTwinThenASeriesPerBatchReachTheEndpoint) {
    // Before the start the connector's events are dropped without a word.
    define();
    write("2_Level", 1.0);
    broker->getTagCacheService()->readAll(std::nullopt);
    EXPECT_EQ(peer.receivedCount(), 0u);
    EXPECT_FALSE(log.contains("grpc-connector:"));

    connector->start(configuration());
    ASSERT_TRUE(connector->started());
    EXPECT_EQ(connector->currentConfig(), configuration());
    define();
    write("2_Other", 3.0);
    // One twin property per element: Level and both pumps.
    ASSERT_TRUE(peer.waitForReceived(3, 10s)) << log.dump();
    ASSERT_TRUE(log.waitFor("grpc-connector: twin properties transferred", 10s)) << log.dump();
    write("2_Level", 7.5);
    ASSERT_TRUE(eventually(
        [&] {
            auto const received = peer.received();
            auto const& last = received.back();
            return last.kind == Kind::TimeSeries && last.timeSeries.properties_size() == 3 &&
                   last.timeSeries.properties(0).name() == "Level" &&
                   last.timeSeries.properties(0).values(0).value().double_value() == 7.5;
        },
        10s));
    auto const received = peer.received();
    std::vector<std::string> twin;
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(received[i].kind, Kind::SingleValue);
        twin.push_back(received[i].propertyName);
    }
    // In id order: the boolean array "1_Pumps" before "2_Level".
    EXPECT_THAT(twin, ::testing::ElementsAre("Pumps[0]", "Pumps[1]", "Level"));
    EXPECT_EQ(received.back().timeSeries.properties(1).name(), "Pumps[0]");
    EXPECT_FALSE(log.contains("grpc-connector: Error")) << log.dump();
}

TEST_F(ConnectorServiceTest, AStartAfterAStopBeginsAfreshWithTheTwin) {
    connector->start(configuration());
    define();
    ASSERT_TRUE(writeUntilTwins(3)) << log.dump();
    ASSERT_TRUE(log.waitFor("grpc-connector: twin properties transferred", 10s)) << log.dump();

    connector->stop();
    EXPECT_FALSE(connector->started());
    EXPECT_TRUE(log.contains("grpc-connector: current instance stopped"));
    auto const twinsBefore = count(Kind::SingleValue);
    EXPECT_EQ(twinsBefore, 3u);

    connector->start(configuration());
    // Without definitions the new connector has no cloud tags yet.
    write("2_Level", 2.0);
    broker->getTagCacheService()->readAll(std::nullopt);
    define();
    ASSERT_TRUE(writeUntilTwins(2 * twinsBefore)) << log.dump();
    EXPECT_EQ(count(Kind::SingleValue), 2 * twinsBefore);
    EXPECT_EQ(log.count("grpc-connector: current instance started"), 2u);
}
