// The telemetry connector as a service of the broker, beside the real tag
// cache, sending to a device-twin endpoint on loopback.
#include "ostrel/grpc-connector/Service.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/DeviceTwinPeer.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/Sanitizers.hpp"
#include "ostrel/testing/TagDefinitions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <sstream>

using namespace OstrelIot;
using namespace std::chrono_literals;
using OstrelIot::Testing::ChildProcess;
using OstrelIot::Testing::DeviceTwinPeer;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::heapInUse;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::PeakSampler;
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
    // (the peer answers at once once connected): a request sent twice for a
    // late answer is a fault, not the machine's speed. The connection
    // attempt itself has its own limit, and a retry after it is no fault.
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
    // Writes `id` with a new value each time until `done`: what a test waits
    // for comes with a batch, and a batch may reach the connector's loop
    // before what makes it the one (definitions, an endpoint gone).
    bool writeUntil(std::string const& id, std::function<bool()> const& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        double value = 100.0;
        return eventually(
            [&] {
                write(id, value += 1.0);
                return done();
            },
            timeout);
    }
    // The twin goes out with the first batch the connector takes after its
    // definitions: the tag (the level unless named) is written until `twins`
    // twin properties have arrived.
    bool writeUntilTwins(std::size_t twins, std::string const& id = "2_Level") {
        return writeUntil(id, [&] { return count(Kind::SingleValue) >= twins; });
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

// The device-twin peer in a process of its own (testing/device-twin's
// program), so that the heap of the test's process is the tag cache's and
// the connector's alone, not the peer's copies of what it receives.
class PeerProcess {
public:
    // `options`: the program's ("--answer-bytes", "<n>").
    explicit PeerProcess(std::vector<std::string> const& options = {}) : process(programWith(options)) {
        auto const line = process.waitForLine("port ", 30s);
        if (!line) throw std::runtime_error("the device-twin peer did not start");
        port = std::stoi(line->substr(5));
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
    // Waits until the peer has taken that many requests in all.
    bool waitForReceived(std::size_t count, std::chrono::milliseconds timeout) {
        return waitFor([&] { return requests >= count; }, timeout);
    }
    // Waits until the last time series the peer took was at least that large.
    bool waitForSeriesOf(std::uint64_t bytes, std::chrono::milliseconds timeout) {
        return waitFor([&] { return lastSeriesBytes >= bytes; }, timeout);
    }
    template <class Condition>
    bool waitFor(Condition condition, std::chrono::milliseconds timeout) {
        auto const until = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            auto const line = process.waitForLine("received ", std::max(left, 0ms));
            if (!line) return false;
            std::istringstream fields(line->substr(9));
            fields >> requests >> seriesValues >> seriesBytes >> lastSeriesBytes;
        }
        return true;
    }
    void stop() {
        process.signal(SIGUSR1);
        if (!process.waitForLine("stopped", 30s)) throw std::runtime_error("the device-twin peer did not stop");
    }
    bool restart() {
        process.signal(SIGUSR2);
        return process.waitForLine("restarted", 30s).has_value();
    }
    // Answers as the schema says from now on.
    bool answerEmpty() {
        process.signal(SIGHUP);
        return process.waitForLine("answers empty", 30s).has_value();
    }

    // What the peer had taken at its last line read.
    std::size_t requests = 0;
    std::uint64_t seriesValues = 0;
    std::uint64_t seriesBytes = 0;
    std::uint64_t lastSeriesBytes = 0;

private:
    static std::vector<std::string> programWith(std::vector<std::string> options) {
        options.insert(options.begin(), DEVICE_TWIN_PEER);
        return options;
    }

    ChildProcess process;
    int port = 0;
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
    // A batch without a cloud tag sends the twin too. One twin property per
    // element: Level and both pumps.
    ASSERT_TRUE(writeUntilTwins(3, "2_Other")) << log.dump();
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
    // The twin went out once, every request after it is a series, and each
    // payload reads as what it claims to be. A loaded machine may time out
    // the first connection before the peer's settings, and the connector
    // then tries again, with a line, as it should: what the endpoint took is
    // what counts here, not whether a retry was needed.
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_TRUE(received[i].decoded) << "request " << i;
        if (i >= 3) {
            EXPECT_EQ(received[i].kind, Kind::TimeSeries) << "request " << i << "\n" << log.dump();
        }
    }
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

// A change tag goes out whole after every tag batch, also when it did not
// change, and a cloud peer may rely on that: a tag of large texts is sent
// again and again. Beside the texts the tag cache keeps and the connector's
// own current values of them, the connector holds one request of the tag's
// size, on its way or waiting in the retry buffer: no copy of the values
// per step to the wire, none per attempt, and no more waiting than the
// buffer's bound in bytes (16 MiB by default) takes.
TEST_F(ConnectorServiceTest, ALargeChangeTagGoesOutAtEveryBatchBesideOneRequestOfItsSize) {
    if (!OstrelIot::Testing::HEAP_FIGURES) GTEST_SKIP() << "the allocator's figures say nothing here";
    PeerProcess remote;
    auto configuration = this->configuration();
    configuration["grpcEndpoint"] = TagValue{remote.endpoint()};
    connector->start(configuration);
    auto texts = tagDefinition("2_Texts", "Texts", TagType::String, 64, "");
    texts.publishType = PublishType::Change;
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
        {texts, tagDefinition("2_Other", "Other", TagType::Numeric)});
    double other = 0;
    // The twin (64 properties) goes out with the first batch after the
    // definitions, and the series after it.
    ASSERT_TRUE(writeUntil(
        "2_Other", [&] { return log.contains("grpc-connector: twin properties transferred"); }, 30s))
        << log.dump();

    // 60 texts of 260,000 bytes: 15.6 MB, within the tag cache's 16 MiB.
    std::size_t constexpr TEXT = 260'000;
    std::size_t constexpr WRITTEN = 60;
    std::size_t constexpr TEXTS = TEXT * WRITTEN;
    // The texts in the tag cache and in the connector's current values, one
    // request of them, and room for the allocator's and gRPC's own.
    std::size_t constexpr HELD_AT_MOST = 3 * TEXTS + 6 * 1024 * 1024;
    auto const textOf = [](std::size_t index) { return std::string(TEXT, static_cast<char>('a' + index % 26)); };
    auto const heapBefore = heapInUse();
    PeakSampler connected(200us, heapBefore);
    // Each once a series has carried the one before, as the tag cache takes
    // only so many bytes of writes waiting at once.
    for (std::size_t i = 0; i < WRITTEN; ++i) {
        broker->getTagService()->writeTag("2_Texts", TagValue{textOf(i)}, i, std::nullopt);
        ASSERT_TRUE(remote.waitForSeriesOf((i + 1) * TEXT, 60s)) << log.dump();
    }
    // Every batch from now on sends the whole tag: 64 values a series, the
    // texts among them.
    auto const requestsBefore = remote.requests;
    auto const valuesBefore = remote.seriesValues;
    auto const bytesBefore = remote.seriesBytes;
    for (int batch = 0; batch < 5; ++batch) {
        write("2_Other", other += 1);
        ASSERT_TRUE(remote.waitForReceived(remote.requests + 1, 60s)) << log.dump();
    }
    auto const connectedPeak = connected.stop();
    EXPECT_GE(remote.requests, requestsBefore + 5);
    EXPECT_EQ(remote.seriesValues - valuesBefore, 64 * (remote.requests - requestsBefore));
    EXPECT_GE(remote.seriesBytes - bytesBefore, TEXTS * (remote.requests - requestsBefore));
    {
        auto const tags = broker->getTagCacheService()->read(std::nullopt, {"2_Texts"});
        ASSERT_EQ(tags.size(), 1u);
        for (std::size_t i = 0; i < WRITTEN; ++i) ASSERT_EQ(tags[0].values.at(i).value, TagValue{textOf(i)}) << i;
    }

    // The endpoint away: what fits the buffer waits, the newest beyond it
    // is dropped with one line.
    std::string const processed = "grpc-connector: All queued messages processed";
    auto const processedBefore = log.count(processed);
    PeakSampler away(200us, heapBefore);
    remote.stop();
    ASSERT_TRUE(writeUntil(
        "2_Other", [&] { return log.contains("grpc-connector: Message buffer overflow, message lost."); }, 60s))
        << log.dump();
    auto const awayPeak = away.stop();

    // Back: what waited goes out, then a series per batch again. (A batch
    // before the buffer has drained would find no room behind the series
    // that waits.)
    ASSERT_TRUE(remote.restart());
    ASSERT_TRUE(eventually([&] { return log.count(processed) > processedBefore; }, 60s)) << log.dump();
    ASSERT_TRUE(remote.waitForReceived(remote.requests + 1, 60s)) << log.dump();
    auto const requestsBack = remote.requests;
    write("2_Other", other += 1);
    ASSERT_TRUE(remote.waitForReceived(requestsBack + 1, 60s)) << log.dump();
    EXPECT_EQ(remote.seriesValues - valuesBefore, 64 * (remote.requests - requestsBefore));
    EXPECT_GE(remote.seriesBytes - bytesBefore, TEXTS * (remote.requests - requestsBefore));

    std::cout << "heap above the start: connected " << connectedPeak / 1e6 << " MB, endpoint away " << awayPeak / 1e6
              << " MB (texts " << TEXTS / 1e6 << " MB)\n";
    RecordProperty("connectedPeakBytes", std::to_string(connectedPeak));
    RecordProperty("awayPeakBytes", std::to_string(awayPeak));
    EXPECT_LE(connectedPeak, HELD_AT_MOST);
    EXPECT_LE(awayPeak, HELD_AT_MOST);
}

// An endpoint that answers every call with 100 MiB: the connector reads the
// answer's length, not the answer, and the requests wait for an endpoint that
// answers as its schema says. Measured as the peak of the process's
// resident memory, which counts gRPC's buffers whatever allocates them.
TEST_F(ConnectorServiceTest, AnAnswerOf100MiBIsRefusedUnreadAndTheTwinWaitsForARightAnswer) {
    PeerProcess remote({"--answer-bytes", std::to_string(100 * 1024 * 1024)});
    auto configuration = this->configuration();
    configuration["grpcEndpoint"] = TagValue{remote.endpoint()};
    if (!OstrelIot::Testing::resetResidentPeak()) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    auto const residentBefore = OstrelIot::Testing::statusMegabytes("VmRSS:");
    connector->start(configuration);
    define();
    std::string const answerLine = "grpc-connector: The endpoint's answer to twin property ";
    ASSERT_TRUE(writeUntil("2_Other", [&] { return log.contains(answerLine); }, 180s)) << log.dump();
    // Sent again, and answered with 100 MiB again. (On a loaded machine
    // a call may first run out of its deadline while the peer makes its
    // answer: that is a passing failure too, and the call is made again.)
    ASSERT_TRUE(remote.waitForReceived(3, 180s)) << log.dump();
    ASSERT_TRUE(eventually([&] { return log.count(answerLine) >= 3; }, 180s)) << log.dump();
    auto const grown = OstrelIot::Testing::statusMegabytes("VmHWM:") - residentBefore;
    std::cout << "resident memory peak above the start: " << grown << " MB for answers of 100 MiB\n";
    RecordProperty("residentPeakGrowthMB", std::to_string(grown));
    // The answers' own bytes never come in; gRPC's buffers and the tag
    // cache's work stay far below one of them.
    EXPECT_LT(grown, 24.0);
    EXPECT_FALSE(log.contains("twin properties transferred")) << log.dump();

    ASSERT_TRUE(remote.answerEmpty());
    ASSERT_TRUE(log.waitFor("grpc-connector: twin properties transferred", 180s)) << log.dump();
    EXPECT_FALSE(log.contains("dropped")) << log.dump();
}
