#pragma once

#include "GrpcClientOptions.hpp"
#include "IMessageLayer.hpp"
#include "TagInfo.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"
#include "ostrel/core/TagValue.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::gRPCConnector {

// One cloud tag published at an interval.
struct TriggerInfo {
    std::chrono::steady_clock::time_point dueTime;
    std::chrono::milliseconds interval;
};

// Decides what reaches the device twin and when. After every definitions
// update the current values of the cloud tags go out once as twin
// properties; once those have drained from the retry buffer, every tag batch
// sends the tags published on change as one time series, and a cyclic check
// sends the interval tags whose interval has passed.
//
// Everything but the constructor and start runs on the service's loop.
class ApplicationLayer : public ITagDefInfo {
public:
    ApplicationLayer(std::shared_ptr<IBroker> broker, ConfigurationMap configuration,
                     std::shared_ptr<ServiceAsioHandler> eventLoop, std::unique_ptr<IMessageLayer> messageLayer);
    ~ApplicationLayer() override;

    // Reads the client options and starts the message layer; throws for a
    // setting the retry buffer cannot take.
    void start();
    void stop();
    // From the stopping thread: see IMessageLayer::cancelCalls.
    void cancelCalls() { messageLayer->cancelCalls(); }

    void onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions);
    void onTagsUpdated(TagUpdateBatch const& batch);
    bool isArray(std::string const& tagId) const override;
    std::uint32_t sendUpdateRateMs() const { return sendUpdateRate; }
    std::uint32_t retrySendUpdateRateMs() const { return retrySendUpdateRate; }

    static GrpcClientOptions readClientOptions(ConfigurationMap const& configuration);
    // Milliseconds until the next check, so that checks keep their period
    // however long a send took.
    static std::uint64_t getNextTriggerDelay(std::chrono::steady_clock::time_point start,
                                             std::chrono::steady_clock::time_point now, std::uint64_t period);

private:
    enum class Phase { Idle, TwinPending, TwinDraining, Series };

    void filterForConnectorCloudTags(std::vector<TagDefinition> const& definitions);
    void getCurrentCloudTagValues();
    void getCurrentCloudTagTriggers();
    void createCloudTwinValues();
    void updateCloudValues(std::vector<TagUpdate> const& batch);
    void runAfterBatchAction();
    void sendTwinToCloud();
    void waitTwinInCloud(std::uint64_t twin);
    void sendTimeSeriesData();
    void sendNoCyclicTimeSeriesValues();
    void sendCyclicTimeSeriesValues();
    // The records name the current values where they are kept: a series is
    // serialised from them, not from a copy.
    std::vector<TagRecord> createEventTriggeredRecord() const;
    std::vector<TagRecord> createCyclicTriggeredRecord();
    void sendTimeSeries(std::vector<TagRecord>&& records);
    static TagUpdate getUpdateValue(Tag const& tag);

    std::uint32_t sendUpdateRate;
    std::uint32_t retrySendUpdateRate;
    std::unique_ptr<IMessageLayer> messageLayer;
    ConfigurationMap configuration;
    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ServiceAsioHandler> eventLoop;
    std::map<std::string, TagDefinition> cloudDefinitions;
    std::map<std::string, Tag> cloudValues;
    // The twin and the series that follow it go out from cloudValues: a
    // batch that waited behind the values' snapshot must not put an older
    // value back, which the cloud would take as the current one.
    TagSnapshotGuard snapshot{eventLoop};
    std::map<std::string, TriggerInfo> triggers;
    // The values of the twin from the definitions update until it is handed
    // over, then let go: a copy of every cloud value, texts and all.
    std::vector<TagUpdate> twinValues;
    // The properties of the twin handed over last, for its log line.
    std::size_t twinProperties = 0;
    // The after-batch action of the phase table: Idle and TwinDraining do
    // nothing, TwinPending sends the twin, Series sends a time series.
    Phase phase = Phase::Idle;
    // Counts the twins handed over; a wait ends silently for a stale one.
    std::uint64_t twinGeneration = 0;
    // The message layer's count of dropped twin requests when the current
    // twin was handed over.
    std::uint64_t twinDroppedBefore = 0;
    bool cyclicCheckRunning = false;
    bool started = false;
};

}  // namespace OstrelIot::gRPCConnector
