// The ostrel-iot program with the telemetry connector switched on, on the
// example project with cloud tags and its simulated Modbus device: the
// device-twin endpoint sees the twin, then time series per batch and per
// interval, and an outage of the endpoint loses nothing.
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"
#include "ostrel/testing/DeviceTwinPeer.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace OstrelIot;
using namespace std::chrono_literals;
using OstrelIot::Testing::DeviceTwinPeer;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;
using Kind = DeviceTwinPeer::Received::Kind;
namespace fs = std::filesystem;

namespace {

// The example's tags published to the cloud in this test: three on change
// (one of them an array of four), one every second. Temperature changes at
// every poll of the simulated device, so two of its series never carry the
// same time.
std::map<std::string, std::pair<PublishType, std::uint64_t>> const CLOUD_TAGS{
    {"TankLevel", {PublishType::Change, 0}},
    {"ZoneTemperatures", {PublishType::Change, 0}},
    {"MachineName", {PublishType::Change, 0}},
    {"Temperature", {PublishType::Interval, 1}},
};

// The program on a copy of the example project with the connector switched
// on, through the shared program fixture.
class Installation {
public:
    explicit Installation(DeviceTwinPeer const& peer, std::uint64_t retryMessageSendTime = 300) {
        OstrelIot::Testing::pointExampleModbusConnectionsAt(project(), device.port());
        // At the verbose level the connector names each request an outage
        // keeps.
        writeTextFile(configuration() / "global-configuration.json",
                      R"({"service_grpc-connector": "0x010005", "logLevel": "verbose"})");
        writeTextFile(configuration() / "grpc-connector-configuration.json",
                      nlohmann::json{{"grpcEndpoint", peer.endpoint()},
                                     {"sendUpdateRate", 200},
                                     {"retrySendUpdateRate", 100},
                                     {"retryMessageSendTime", retryMessageSendTime}}
                          .dump());
        writeCloudTags();
    }

    fs::path project() const { return installation.projects / "ExamplePlant"; }
    fs::path configuration() const { return installation.userData / "configuration"; }

    void start() { program = installation.start(); }
    std::string log() const { return program ? program->log() : std::string(); }
    // Occurrences of the part in the log from that offset on.
    std::size_t count(std::string const& part, std::size_t from = 0) const {
        auto const text = log();
        return from < text.size() ? occurrences(std::string_view(text).substr(from), part) : 0;
    }
    static std::size_t occurrences(std::string_view text, std::string_view part) {
        std::size_t found = 0;
        for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++found;
        return found;
    }
    bool waitForLog(std::string const& part, std::chrono::milliseconds timeout) {
        return program->waitForLog(part, timeout);
    }

private:
    // The runtime tag list takes precedence over the designer's: it is the
    // example's list with the cloud tags marked.
    void writeCloudTags() const {
        auto const designer = nlohmann::json::parse(readTextFile(project() / "Tags.json"));
        nlohmann::json runtime = nlohmann::json::array();
        for (auto const& element : designer.at("Tags")) {
            auto definition = TessalWebTagDefinitionConverter::fromJson(element);
            if (auto const cloud = CLOUD_TAGS.find(definition.name); cloud != CLOUD_TAGS.end()) {
                definition.publishType = cloud->second.first;
                definition.publishInterval = cloud->second.second;
            }
            runtime.push_back(TagDefinitionConverter::toJson(definition));
        }
        writeTextFile(project() / "TagsRuntime.json", runtime.dump());
    }

    OstrelIot::Testing::Program::Installation installation;
    OstrelIot::Testing::ExampleModbusDevice device;
    std::unique_ptr<OstrelIot::Testing::Program::RunningProgram> program;
};

// The twin: one property per element of every cloud tag.
std::vector<std::string> const TWIN_NAMES{"MachineName",         "TankLevel",           "Temperature",
                                          "ZoneTemperatures[0]", "ZoneTemperatures[1]", "ZoneTemperatures[2]",
                                          "ZoneTemperatures[3]"};

std::vector<std::string> propertyNames(ostrel::iiot::v1::TimeSeriesMessage const& series) {
    std::vector<std::string> names;
    for (auto const& property : series.properties()) names.push_back(property.name());
    return names;
}

// Microseconds of a property's first value: its own time or the series' base.
std::uint64_t timeOf(ostrel::iiot::v1::TimeSeriesMessage const& series, std::string const& name) {
    for (auto const& property : series.properties()) {
        if (property.name() != name) continue;
        auto const& value = property.values(0);
        return value.has_timestamp() ? value.timestamp().microseconds() : series.base_timestamp().microseconds();
    }
    return 0;
}

}  // namespace

TEST(ConnectorInProgram, TheEndpointGetsTheTwinThenSeriesAndEverySeriesOfAnOutage) {
    DeviceTwinPeer peer;
    Installation installation(peer);
    installation.start();
    ASSERT_TRUE(installation.waitForLog("grpc-connector: twin properties transferred", 120s)) << installation.log();

    // The twin, before anything else.
    auto const& twinNames = TWIN_NAMES;
    auto const isSeries = [](DeviceTwinPeer::Received const& r) { return r.kind == Kind::TimeSeries; };
    auto const seriesCount = [&] {
        auto const received = peer.received();
        return static_cast<std::size_t>(std::count_if(received.begin(), received.end(), isSeries));
    };
    ASSERT_TRUE(eventually([&] { return seriesCount() >= 6; }, 90s)) << installation.log();
    auto received = peer.received();
    ASSERT_GE(received.size(), twinNames.size());
    std::multiset<std::string> twin;
    for (std::size_t i = 0; i < twinNames.size(); ++i) {
        ASSERT_EQ(received[i].kind, Kind::SingleValue) << i;
        EXPECT_EQ(received[i].twinName, "tag-editor");
        EXPECT_TRUE(received[i].decoded);
        twin.insert(received[i].propertyName);
    }
    EXPECT_THAT(twin, ::testing::UnorderedElementsAreArray(twinNames));

    // An outage of the endpoint: the connector keeps what it makes meanwhile,
    // one debug line per request, and the outage lasts until it has kept
    // thirty (some five seconds of series here), however slowly a loaded
    // machine makes them. When the endpoint returns, every request kept
    // reaches it before the buffer is reported empty. On a loaded machine the
    // first connection may already have timed out and the queue been emptied
    // once, so the lines of the outage are those that come after it begins.
    std::string const errorLine = "grpc-connector: Error";
    std::string const keptLine = "grpc-connector: time series message waits for the endpoint, ";
    std::string const processedLine = "grpc-connector: All queued messages processed";
    auto const errorsBefore = installation.count(errorLine);
    peer.stop();
    // Nothing arrives while the endpoint is away.
    auto const receivedBefore = seriesCount();
    auto const outageBegins = installation.log().size();
    ASSERT_TRUE(eventually([&] { return installation.count(keptLine, outageBegins) >= 30; }, 120s))
        << installation.log();
    ASSERT_TRUE(peer.restart());
    ASSERT_TRUE(eventually([&] { return installation.count(processedLine, outageBegins) > 0; }, 120s))
        << installation.log();
    auto const receivedOnceEmptied = seriesCount();
    auto const outage = installation.log().substr(outageBegins);
    auto const kept =
        Installation::occurrences(std::string_view(outage).substr(0, outage.find(processedLine)), keptLine);
    EXPECT_GE(receivedOnceEmptied - receivedBefore, kept) << "every series kept in the outage reaches the endpoint";
    auto const afterOutage = seriesCount();
    ASSERT_TRUE(eventually([&] { return seriesCount() >= afterOutage + 3; }, 90s)) << installation.log();

    received = peer.received();
    std::vector<ostrel::iiot::v1::TimeSeriesMessage> changeSeries;
    std::vector<ostrel::iiot::v1::TimeSeriesMessage> intervalSeries;
    for (std::size_t i = twinNames.size(); i < received.size(); ++i) {
        ASSERT_TRUE(isSeries(received[i])) << "a twin property after the first series, at " << i;
        ASSERT_TRUE(received[i].decoded);
        auto const names = propertyNames(received[i].timeSeries);
        if (names == std::vector<std::string>{"Temperature"}) {
            intervalSeries.push_back(received[i].timeSeries);
        } else {
            ASSERT_THAT(names,
                        ::testing::ElementsAre("MachineName", "TankLevel", "ZoneTemperatures[0]", "ZoneTemperatures[1]",
                                               "ZoneTemperatures[2]", "ZoneTemperatures[3]"));
            changeSeries.push_back(received[i].timeSeries);
        }
    }
    // In the order they were made: every interval series carries the same
    // or a newer reading of Temperature than the one before (the same when
    // a loaded machine polled no new reading within the interval).
    for (std::size_t i = 1; i < intervalSeries.size(); ++i) {
        EXPECT_GE(timeOf(intervalSeries[i], "Temperature"), timeOf(intervalSeries[i - 1], "Temperature"))
            << "interval series " << i;
    }
    for (std::size_t i = 1; i < changeSeries.size(); ++i) {
        EXPECT_GE(timeOf(changeSeries[i], "TankLevel"), timeOf(changeSeries[i - 1], "TankLevel")) << i;
    }
    EXPECT_GE(changeSeries.size(), 3u);
    // One line for the whole outage.
    EXPECT_EQ(installation.count(errorLine) - errorsBefore, 1u) << installation.log();
    EXPECT_EQ(installation.count("grpc-connector: twin properties transferred"), 1u);
}

// An endpoint that fails every twin property with a status that may be the
// property's own: each is tried again apart, a retry period later, and the
// series do not wait for those tries. With the period at ten minutes, a
// queue held behind the tries would send no series for over an hour.
TEST(ConnectorInProgram, SeriesGoOutWhileTheEndpointFailsEveryTwinProperty) {
    DeviceTwinPeer peer;
    for (auto const& name : TWIN_NAMES) peer.refuseProperty(name, grpc::StatusCode::UNKNOWN);
    Installation installation(peer, 600'000);
    installation.start();
    auto const seriesCount = [&] {
        auto const received = peer.received();
        return static_cast<std::size_t>(std::count_if(received.begin(), received.end(), [](auto const& r) {
            return r.kind == Kind::TimeSeries && r.decoded;
        }));
    };
    ASSERT_TRUE(eventually([&] { return seriesCount() >= 5; }, 120s)) << installation.log();
    EXPECT_EQ(installation.count(fmt::format("grpc-connector: twin properties not all transferred yet: {} failed by "
                                             "the endpoint are tried again while the series go out",
                                             TWIN_NAMES.size())),
              1u)
        << installation.log();
    // Each property tried once so far, none taken; nothing but series
    // arrived.
    EXPECT_EQ(peer.refusedCount(), TWIN_NAMES.size());
    EXPECT_EQ(peer.received().size(), seriesCount());
    EXPECT_EQ(installation.count("grpc-connector: The endpoint failed twin property "), TWIN_NAMES.size())
        << installation.log();
}
