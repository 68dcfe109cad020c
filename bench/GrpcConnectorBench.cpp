// The telemetry connector under load: 10,000 cloud tags that all change
// every 100 ms, published through the broker to the tag cache and the
// connector, which sends a time series per batch to a device-twin endpoint
// on loopback. Prints the values the endpoint received per second and the
// CPU the connector's thread and the whole process used; then the same
// with batches as fast as the connector takes them.
#include "ostrel/grpc-connector/Service.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/DeviceTwinPeer.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/TagDefinitions.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::SystemService::Testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t TAG_COUNT = 10'000;
constexpr auto BATCH_PERIOD = std::chrono::milliseconds(100);
constexpr auto MEASURED = std::chrono::seconds(10);
// Batches published but not yet delivered while the connector runs flat
// out: a publisher that queues without bound measures how fast it fills a
// queue, not a rate the connector keeps up with.
constexpr std::uint64_t MAX_AHEAD = 4;

TimePoint now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

std::vector<TagDefinition> definitions() {
    std::vector<TagDefinition> result;
    for (std::size_t i = 0; i < TAG_COUNT; ++i) {
        auto definition = Testing::tagDefinition(fmt::format("2_{}", i), fmt::format("Tag{}", i), TagType::Numeric, 0,
                                                 0.0, false, "driver-bench");
        definition.publishType = PublishType::Change;
        result.push_back(std::move(definition));
    }
    return result;
}

// Every tag with a new value, as a driver publishes a cycle that changed all.
TagUpdateBatch batch(std::size_t round) {
    std::vector<TagUpdate> updates;
    updates.reserve(TAG_COUNT);
    auto const stamp = now();
    for (std::size_t i = 0; i < TAG_COUNT; ++i) {
        updates.push_back(
            TagUpdate{fmt::format("2_{}", i),
                      fmt::format("Tag{}", i),
                      std::nullopt,
                      {TagFieldValue{0, static_cast<double>(round * TAG_COUNT + i), stamp, TagState::OK}}});
    }
    return std::make_shared<std::vector<TagUpdate> const>(std::move(updates));
}

}  // namespace

int main() {
    Testing::DeviceTwinPeer peer;
    peer.keepRequests(false);

    auto const journal = std::make_shared<Journal>();
    auto const systemLoop = std::make_shared<ServiceAsioHandler>(ServiceName{"system"});
    auto const store = std::make_shared<FakeServiceStore>(journal);
    auto const broker = SystemService::createBroker(
        {systemLoop, store, std::make_shared<SystemService::WebserverPortStore>(),
         std::make_unique<FakeProjectHelper>(journal, "bench"), std::make_unique<FakeConfigurationLoader>(journal),
         std::make_unique<FakeServiceConfigurator>(journal)});
    auto const cache = TagCache::Service::create();
    auto const connector = gRPCConnector::Service::create();
    cache->setBroker(broker);
    connector->setBroker(broker);
    broker->start({cache, connector});
    cache->start({});
    connector->start({{"grpcEndpoint", TagValue{peer.endpoint()}}, {"retrySendUpdateRate", TagValue{100}}});

    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions());
    auto const publisher = broker->getTagUpdatedHandler();
    std::size_t round = 0;
    // The first batch sends the twin: one call per tag, not measured.
    auto const twinStart = Clock::now();
    publisher->tagsUpdated(batch(round++));
    bool const twinArrived = peer.waitForReceived(TAG_COUNT, std::chrono::minutes(5));
    double const twinSeconds = std::chrono::duration<double>(Clock::now() - twinStart).count();
    if (!twinArrived) {
        fmt::print(stderr, "the twin did not arrive\n");
        return 1;
    }

    auto const valuesBefore = peer.timeSeriesValues();
    auto const connectorCpuBefore = Testing::threadCpuSeconds("grpc-connector");
    auto const processCpuBefore = Testing::statCpuSeconds("/proc/self/stat");
    auto const start = Clock::now();
    auto next = start;
    while (Clock::now() - start < MEASURED) {
        publisher->tagsUpdated(batch(round++));
        next += BATCH_PERIOD;
        std::this_thread::sleep_until(next);
    }
    // What is still on its way counts when it arrives within one more period.
    std::this_thread::sleep_for(BATCH_PERIOD);
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double const values = static_cast<double>(peer.timeSeriesValues() - valuesBefore);
    double const connectorCpu = Testing::threadCpuSeconds("grpc-connector") - connectorCpuBefore;
    double const processCpu = Testing::statCpuSeconds("/proc/self/stat") - processCpuBefore;
    double const offered = static_cast<double>((round - 1) * TAG_COUNT);

    // Flat out: the next batch as soon as the connector is no more than
    // MAX_AHEAD batches behind.
    auto const saturatedBefore = peer.timeSeriesValues();
    auto const saturatedCpuBefore = Testing::threadCpuSeconds("grpc-connector");
    auto const saturatedStart = Clock::now();
    std::uint64_t sent = 0;
    while (Clock::now() - saturatedStart < MEASURED) {
        publisher->tagsUpdated(batch(round++));
        ++sent;
        if (sent > MAX_AHEAD &&
            !peer.waitForTimeSeriesValues(saturatedBefore + (sent - MAX_AHEAD) * TAG_COUNT, std::chrono::minutes(1))) {
            fmt::print(stderr, "the connector stopped delivering\n");
            return 1;
        }
    }
    double const saturatedSeconds = std::chrono::duration<double>(Clock::now() - saturatedStart).count();
    double const saturatedValues = static_cast<double>(peer.timeSeriesValues() - saturatedBefore);
    double const saturatedCpu = Testing::threadCpuSeconds("grpc-connector") - saturatedCpuBefore;

    connector->stop();
    cache->stop();
    systemLoop->stop();

    fmt::print("cloud_tags: {} tags\n", TAG_COUNT);
    fmt::print("twin_transfer: {:.2f} s\n", twinSeconds);
    fmt::print("values_offered_per_second: {:.0f} values/s\n", offered / seconds);
    fmt::print("values_delivered_per_second: {:.0f} values/s\n", values / seconds);
    fmt::print("connector_thread_cpu: {:.1f} %\n", 100.0 * connectorCpu / seconds);
    fmt::print("process_cpu_with_cache_and_endpoint: {:.1f} %\n", 100.0 * processCpu / seconds);
    fmt::print("saturated_values_delivered_per_second: {:.0f} values/s\n", saturatedValues / saturatedSeconds);
    fmt::print("saturated_connector_thread_cpu: {:.1f} %\n", 100.0 * saturatedCpu / saturatedSeconds);
    fmt::print("resident_memory: {:.1f} MB\n", Testing::statusMegabytes("VmRSS:"));
}
