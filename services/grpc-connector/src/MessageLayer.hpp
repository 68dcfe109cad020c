#pragma once

#include "FirstErrorLog.hpp"
#include "IGrpcTelemetryClient.hpp"
#include "IMessageLayer.hpp"
#include "SerializeData.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"

#include <boost/circular_buffer.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace OstrelIot::gRPCConnector {

// Turns tag values into device-twin requests and sends them. A request that
// does not go through waits in a bounded buffer and is retried on a timer;
// while the buffer holds anything, new requests queue behind it, so the
// endpoint receives them in the order they were made.
//
// Runs on the service's loop; only the constructor and start run on the
// host's thread, before the loop sees any work of this layer.
class MessageLayer : public IMessageLayer, public IFormatTagInfo {
public:
    using PendingRequest = std::variant<ostrel::iiot::v1::SendSingleValueMessageRequest,
                                        ostrel::iiot::v1::SendTimeSeriesMessageRequest>;

    // The largest "messageBufferSize" taken: the buffer grows with its
    // content only, but a size beyond this is a mistyped setting, not a plan.
    static constexpr std::uint32_t MAX_MESSAGE_BUFFER_SIZE = 1'000'000;

    explicit MessageLayer(std::shared_ptr<ServiceAsioHandler> eventLoop);
    ~MessageLayer() override;

    void setTagInfo(ITagDefInfo const& tagInfo) override;
    // Throws std::length_error for a buffer size above MAX_MESSAGE_BUFFER_SIZE.
    void start(GrpcClientOptions const& options) override;
    void onTwinUpdated(std::vector<TagUpdate> const& updates) override;
    void onTimeSeriesUpdated(std::vector<std::vector<TagUpdate>> const& records) override;
    bool hasBufferedMessages() const override { return !buffer.empty(); }
    std::size_t getBufferedMessageCount() const override { return buffer.size(); }
    std::string formatTagName(std::string const& name, TagFieldValue const& element,
                              std::string const& tagId) const override;

    std::size_t bufferCapacity() const { return buffer.capacity(); }

protected:
    virtual void queueBufferSend(std::uint64_t delay);
    virtual std::shared_ptr<IGrpcTelemetryClient> startTelemetryClient();

private:
    static constexpr std::string_view SINGLE_VALUE_ERROR = "grpc-connector: Error sending single value message: {}";
    static constexpr std::string_view TIME_SERIES_ERROR = "grpc-connector: Error sending time series message: {}";

    bool isArray(TagFieldValue const& element, std::string const& tagId) const;
    void sendTwinMessage(ostrel::iiot::v1::SendSingleValueMessageRequest&& request);
    void sendTimeSeriesMessage(ostrel::iiot::v1::SendTimeSeriesMessageRequest&& request);
    void checkSendStatus(grpc::Status const& status, PendingRequest&& request, std::string_view format);
    void queueBehind(PendingRequest&& request);
    void dropNewest();
    grpc::Status sendConnectorMessage(PendingRequest const& request);
    void sendBufferMessage();

    std::uint64_t singleMessageTimeout = 5000;
    std::uint64_t seriesMessageTimeout = 5000;
    std::string twinName = "tag-editor";
    std::uint32_t messageBufferSize = 1000;
    std::uint64_t retryMessageSendTime = 10000;
    std::shared_ptr<ServiceAsioHandler> eventLoop;
    ITagDefInfo const* tagInfo = nullptr;
    GrpcClientOptions options;
    std::shared_ptr<IGrpcTelemetryClient> client;
    SerializeData serializer;
    // Space for the entries only as they come: an endpoint that is always
    // there never costs the capacity.
    boost::circular_buffer_space_optimized<PendingRequest> buffer;
    FirstErrorLog sendErrorLog;
    FirstErrorLog overflowLog;
};

}  // namespace OstrelIot::gRPCConnector
