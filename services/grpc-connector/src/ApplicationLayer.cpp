#include "ApplicationLayer.hpp"

#include "GrpcTelemetryClient.hpp"

#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/core/ConfigurationHelper.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <concepts>
#include <limits>
#include <stdexcept>

namespace OstrelIot::gRPCConnector {

namespace {

// A period of a timer of ours. Shorter than this, a mistyped setting (0, or
// seconds meant as milliseconds) would keep the loop busy with timers.
constexpr std::uint64_t MIN_PERIOD = 100;

template <std::integral T>
T readPeriod(ConfigurationMap const& configuration, std::string const& key, T defaultValue) {
    return ConfigurationHelper::readNumberInRange<T>(configuration, key, MIN_PERIOD, std::numeric_limits<T>::max(),
                                                     defaultValue, "grpc-connector");
}

}  // namespace

ApplicationLayer::ApplicationLayer(std::shared_ptr<IBroker> broker, ConfigurationMap configuration,
                                   std::shared_ptr<ServiceAsioHandler> eventLoop,
                                   std::unique_ptr<IMessageLayer> messageLayer)
    : sendUpdateRate(readPeriod<std::uint32_t>(configuration, "sendUpdateRate", 1000)),
      retrySendUpdateRate(readPeriod<std::uint32_t>(configuration, "retrySendUpdateRate", 2000)),
      messageLayer(std::move(messageLayer)),
      configuration(std::move(configuration)),
      broker(std::move(broker)),
      eventLoop(std::move(eventLoop)) {}

ApplicationLayer::~ApplicationLayer() {
    if (started) stop();
}

GrpcClientOptions ApplicationLayer::readClientOptions(ConfigurationMap const& configuration) {
    GrpcClientOptions options;
    options.endpoint = ConfigurationHelper::readStringDefault(configuration, "grpcEndpoint", "127.0.0.1:7319");
    // Read wide, so that a negative size is refused rather than taken as
    // the default or wrapped into four billion.
    auto const bufferSize =
        ConfigurationHelper::readNumberDefault<std::int64_t>(configuration, "messageBufferSize", 1000);
    if (bufferSize < 0 || bufferSize > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error(fmt::format("messageBufferSize {} is not a number of requests", bufferSize));
    }
    options.messageBufferSize = static_cast<std::uint32_t>(bufferSize);
    // A call's deadline is now plus the timeout in the clock's nanoseconds:
    // beyond GrpcTelemetryClient::MAX_CALL_TIMEOUT a mistyped value would
    // overflow that sum. Such a value gives the default, with a warning.
    options.singleMessageTimeout = ConfigurationHelper::readNumberInRange<std::uint64_t>(
        configuration, "singleMessageTimeout", 0, GrpcTelemetryClient::MAX_CALL_TIMEOUT, 5000, "grpc-connector");
    options.seriesMessageTimeout = ConfigurationHelper::readNumberInRange<std::uint64_t>(
        configuration, "seriesMessageTimeout", 0, GrpcTelemetryClient::MAX_CALL_TIMEOUT, 5000, "grpc-connector");
    options.twinName = ConfigurationHelper::readStringDefault(configuration, "twinName", "tag-editor");
    options.retryMessageSendTime = readPeriod<std::uint64_t>(configuration, "retryMessageSendTime", 10000);
    options.messageBufferBytes = ConfigurationHelper::readNumberDefault<std::uint64_t>(
        configuration, "messageBufferBytes", GrpcClientOptions{}.messageBufferBytes);
    return options;
}

void ApplicationLayer::start() {
    auto const options = readClientOptions(configuration);
    messageLayer->setTagInfo(*this);
    messageLayer->start(options);
    started = true;
    spdlog::info("grpc-connector: current instance started");
}

void ApplicationLayer::stop() {
    phase = Phase::Idle;
    started = false;
    spdlog::info("grpc-connector: current instance stopped");
}

bool ApplicationLayer::isArray(std::string const& tagId) const {
    auto const found = cloudDefinitions.find(tagId);
    return found != cloudDefinitions.end() && found->second.arraySize > 1;
}

void ApplicationLayer::onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) {
    filterForConnectorCloudTags(definitions);
    getCurrentCloudTagValues();
    getCurrentCloudTagTriggers();
    createCloudTwinValues();
}

void ApplicationLayer::filterForConnectorCloudTags(std::vector<TagDefinition> const& definitions) {
    std::map<std::string, TagDefinition> cloud;
    for (auto const& definition : definitions) {
        if (definition.publishType == PublishType::None) continue;
        cloud.emplace(definition.id, definition);
    }
    cloudDefinitions = std::move(cloud);
}

void ApplicationLayer::getCurrentCloudTagValues() {
    cloudValues.clear();
    if (cloudDefinitions.empty()) return;
    // Only the published tags: a read of every tag copies a project near the
    // element limit (a million elements) on the tag cache's loop, at every
    // change of the definitions.
    std::vector<std::string> ids;
    ids.reserve(cloudDefinitions.size());
    for (auto const& [id, definition] : cloudDefinitions) ids.push_back(id);
    std::vector<Tag> tags;
    try {
        tags = broker->getTagCacheService()->read(std::nullopt, ids);
    } catch (std::exception const& error) {
        // Without current values there is nothing true to publish: the
        // connector stays quiet until the next definitions update.
        spdlog::error("grpc-connector: Couldn't read the current tag values: {}", error.what());
        return;
    }
    for (auto& tag : tags) {
        auto const definition = cloudDefinitions.find(tag.id);
        if (definition == cloudDefinitions.end()) continue;
        tag.name = definition->second.name;
        snapshot.note(tag);
        cloudValues.emplace(tag.id, std::move(tag));
    }
    snapshot.seal();
}

void ApplicationLayer::getCurrentCloudTagTriggers() {
    triggers.clear();
    auto const now = std::chrono::steady_clock::now();
    for (auto const& [id, definition] : cloudDefinitions) {
        if (definition.publishType != PublishType::Interval) continue;
        // publishInterval counts seconds; the product stays far inside the
        // range of milliseconds for any interval a project can name.
        auto const seconds = std::min<std::uint64_t>(definition.publishInterval, 1'000'000'000'000ULL);
        triggers.emplace(id, TriggerInfo{now, std::chrono::milliseconds(seconds * 1000)});
    }
}

TagUpdate ApplicationLayer::getUpdateValue(Tag const& tag) {
    return TagUpdate{tag.id, tag.name, std::nullopt, tag.values};
}

void ApplicationLayer::createCloudTwinValues() {
    twinValues.clear();
    twinValues.reserve(cloudValues.size());
    for (auto const& [id, tag] : cloudValues) twinValues.push_back(getUpdateValue(tag));
    phase = Phase::TwinPending;
}

void ApplicationLayer::onTagsUpdated(TagUpdateBatch const& batch) {
    if (cloudValues.empty() || !batch) return;
    updateCloudValues(*batch);
    runAfterBatchAction();
}

void ApplicationLayer::updateCloudValues(std::vector<TagUpdate> const& batch) {
    for (auto const& update : batch) {
        auto const found = cloudValues.find(update.id);
        if (found == cloudValues.end()) continue;
        auto& stored = found->second.values;
        for (auto const& element : update.values) {
            if (element.index >= stored.size() || snapshot.stale(update, element)) continue;
            auto& target = stored[element.index];
            target.value = element.value;
            target.timestamp = element.timestamp;
            target.state = element.state;
        }
    }
}

void ApplicationLayer::runAfterBatchAction() {
    switch (phase) {
        case Phase::TwinPending: sendTwinToCloud(); break;
        case Phase::Series: sendTimeSeriesData(); break;
        case Phase::Idle:
        case Phase::TwinDraining: break;
    }
}

void ApplicationLayer::sendTwinToCloud() {
    twinDroppedBefore = messageLayer->droppedTwinMessageCount();
    twinProperties = 0;
    for (auto const& update : twinValues) twinProperties += update.values.size();
    messageLayer->onTwinUpdated(twinValues);
    twinValues = {};
    phase = Phase::TwinDraining;
    auto const twin = ++twinGeneration;
    eventLoop->callInContext([this, twin] { waitTwinInCloud(twin); });
}

void ApplicationLayer::waitTwinInCloud(std::uint64_t twin) {
    // A newer definitions update has made this twin stale: its own twin
    // (pending, or handed over with a wait of its own) decides when the
    // series begin. Ending here keeps the newer twin from being skipped.
    if (twin != twinGeneration || phase != Phase::TwinDraining) return;
    if (messageLayer->hasBufferedMessages()) {
        eventLoop->callInContextTimer(retrySendUpdateRate, [this, twin] { waitTwinInCloud(twin); });
        return;
    }
    // An empty buffer also follows a request that was dropped: the twin is
    // transferred only when every one of its properties was answered OK.
    // Properties the endpoint failed for what may be their own reason are
    // tried again apart: the series do not wait for their tries.
    if (auto const dropped = messageLayer->droppedTwinMessageCount() - twinDroppedBefore; dropped > 0) {
        spdlog::error("grpc-connector: twin properties not all transferred: {} of {} dropped", dropped, twinProperties);
    } else if (auto const apart = messageLayer->twinRetriedApartCount(); apart > 0) {
        spdlog::warn("grpc-connector: twin properties not all transferred yet: {} failed by the endpoint are tried "
                     "again while the series go out",
                     apart);
    } else {
        spdlog::info("grpc-connector: twin properties transferred");
    }
    phase = Phase::Series;
    sendTimeSeriesData();
    if (!cyclicCheckRunning) {
        cyclicCheckRunning = true;
        eventLoop->callInContext([this] { sendCyclicTimeSeriesValues(); });
    }
}

void ApplicationLayer::sendTimeSeriesData() {
    eventLoop->callInContext([this] { sendNoCyclicTimeSeriesValues(); });
}

std::vector<TagRecord> ApplicationLayer::createEventTriggeredRecord() const {
    std::vector<TagRecord> records;
    for (auto const& [id, tag] : cloudValues) {
        if (triggers.contains(id)) continue;
        records.emplace_back(tag);
    }
    return records;
}

void ApplicationLayer::sendNoCyclicTimeSeriesValues() {
    if (!messageLayer) return;
    auto records = createEventTriggeredRecord();
    if (!records.empty()) sendTimeSeries(std::move(records));
}

std::vector<TagRecord> ApplicationLayer::createCyclicTriggeredRecord() {
    std::vector<TagRecord> records;
    auto const now = std::chrono::steady_clock::now();
    for (auto& [id, trigger] : triggers) {
        if (trigger.dueTime > now) continue;
        // From the old due time, not from now: a late check does not shift
        // the tag's schedule.
        trigger.dueTime += trigger.interval;
        auto const value = cloudValues.find(id);
        if (value != cloudValues.end()) records.emplace_back(value->second);
    }
    return records;
}

void ApplicationLayer::sendCyclicTimeSeriesValues() {
    if (!messageLayer) return;
    auto const start = std::chrono::steady_clock::now();
    auto records = createCyclicTriggeredRecord();
    if (!records.empty()) sendTimeSeries(std::move(records));
    auto const delay = getNextTriggerDelay(start, std::chrono::steady_clock::now(), sendUpdateRate);
    eventLoop->callInContextTimer(delay, [this] { sendCyclicTimeSeriesValues(); });
}

std::uint64_t ApplicationLayer::getNextTriggerDelay(std::chrono::steady_clock::time_point start,
                                                    std::chrono::steady_clock::time_point now, std::uint64_t period) {
    auto const elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
    if (elapsed < std::chrono::nanoseconds(1'000'000)) return period;
    auto const elapsedMs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return elapsedMs >= period ? 0 : period - elapsedMs;
}

void ApplicationLayer::sendTimeSeries(std::vector<TagRecord>&& records) {
    RecordLists recordLists;
    recordLists.push_back(std::move(records));
    messageLayer->onTimeSeriesUpdated(recordLists);
}

}  // namespace OstrelIot::gRPCConnector
