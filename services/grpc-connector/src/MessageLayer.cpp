#include "MessageLayer.hpp"

#include "GrpcTelemetryClient.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace OstrelIot::gRPCConnector {

namespace v1 = ostrel::iiot::v1;

MessageLayer::MessageLayer(std::shared_ptr<ServiceAsioHandler> eventLoop)
    : eventLoop(std::move(eventLoop)), serializer(*this), buffer(messageBufferSize) {}

MessageLayer::~MessageLayer() = default;

void MessageLayer::setTagInfo(ITagDefInfo const& info) { tagInfo = &info; }

void MessageLayer::start(GrpcClientOptions const& newOptions) {
    if (newOptions.messageBufferSize > MAX_MESSAGE_BUFFER_SIZE) {
        throw std::length_error(fmt::format("messageBufferSize {} is above the limit of {} requests",
                                            newOptions.messageBufferSize, MAX_MESSAGE_BUFFER_SIZE));
    }
    options = newOptions;
    twinName = options.twinName;
    singleMessageTimeout = options.singleMessageTimeout;
    seriesMessageTimeout = options.seriesMessageTimeout;
    messageBufferSize = options.messageBufferSize;
    retryMessageSendTime = options.retryMessageSendTime;
    if (messageBufferSize != buffer.capacity()) buffer.set_capacity(messageBufferSize);
    client = startTelemetryClient();
}

std::shared_ptr<IGrpcTelemetryClient> MessageLayer::startTelemetryClient() {
    auto telemetryClient =
        std::make_shared<GrpcTelemetryClient>(singleMessageTimeout, seriesMessageTimeout, retryMessageSendTime);
    telemetryClient->start(options.endpoint);
    return telemetryClient;
}

bool MessageLayer::isArray(TagFieldValue const& element, std::string const& tagId) const {
    return tagInfo ? tagInfo->isArray(tagId) : element.index != 0;
}

std::string MessageLayer::formatTagName(std::string const& name, TagFieldValue const& element,
                                        std::string const& tagId) const {
    if (isArray(element, tagId)) return fmt::format("{}[{}]", name, element.index);
    return name;
}

void MessageLayer::onTwinUpdated(std::vector<TagUpdate> const& updates) {
    for (auto const& update : updates) {
        for (auto const& element : update.values) {
            v1::SendSingleValueMessageRequest request;
            request.set_twinname(twinName);
            request.set_propertyname(formatTagName(update.name, element, update.id));
            request.set_propertymessage(SerializeData::serializeSingleValue(element).SerializeAsString());
            sendTwinMessage(std::move(request));
        }
    }
}

void MessageLayer::onTimeSeriesUpdated(std::vector<std::vector<TagUpdate>> const& records) {
    auto const message = serializer.serializeTimeSeries(records);
    if (!message) return;
    v1::SendTimeSeriesMessageRequest request;
    request.set_twinname(twinName);
    request.set_timeseriesmessage(message->SerializeAsString());
    sendTimeSeriesMessage(std::move(request));
}

void MessageLayer::sendTwinMessage(v1::SendSingleValueMessageRequest&& request) {
    if (!client) {
        spdlog::error("grpc-connector: ConnectorClient is null. Need start call.");
        return;
    }
    // Behind a waiting request a new one is not tried: the endpoint would
    // receive it ahead of older ones, and an unreachable endpoint would cost
    // one deadline per request instead of one per retry.
    if (!buffer.empty()) {
        queueBehind(PendingRequest(std::move(request)));
        return;
    }
    auto const status = client->sendRawTwinMessage(request);
    checkSendStatus(status, PendingRequest(std::move(request)), SINGLE_VALUE_ERROR);
}

void MessageLayer::sendTimeSeriesMessage(v1::SendTimeSeriesMessageRequest&& request) {
    if (!client) {
        spdlog::error("grpc-connector: ConnectorClient is null. Need start call.");
        return;
    }
    if (!buffer.empty()) {
        queueBehind(PendingRequest(std::move(request)));
        return;
    }
    auto const status = client->sendRawTimeSeriesMessage(request);
    checkSendStatus(status, PendingRequest(std::move(request)), TIME_SERIES_ERROR);
}

void MessageLayer::checkSendStatus(grpc::Status const& status, PendingRequest&& request, std::string_view format) {
    if (status.ok()) {
        sendErrorLog.setLogErrorOnce();
        return;
    }
    // The buffer was empty (or holds nothing by its size): this request
    // starts the retry chain if it is kept.
    if (buffer.full()) {
        dropNewest();
    } else {
        buffer.push_back(std::move(request));
        overflowLog.setLogErrorOnce();
        queueBufferSend(retryMessageSendTime);
    }
    sendErrorLog(format, status.error_message());
}

// A request that was not tried is no news about the endpoint: the attempt
// that filled the buffer has said so already, and while the buffer drains
// after the endpoint came back a line per new request would read as
// failures of an endpoint that is answering.
void MessageLayer::queueBehind(PendingRequest&& request) {
    if (buffer.full()) {
        dropNewest();
        return;
    }
    buffer.push_back(std::move(request));
    overflowLog.setLogErrorOnce();
}

void MessageLayer::dropNewest() {
    // The newest request is the one lost: the buffered ones are older and
    // the endpoint is owed them first.
    overflowLog("grpc-connector: Message buffer overflow, {}.", "message lost");
}

void MessageLayer::queueBufferSend(std::uint64_t delay) {
    if (eventLoop->stopped()) return;
    eventLoop->callInContextTimer(delay, [this] { sendBufferMessage(); });
}

grpc::Status MessageLayer::sendConnectorMessage(PendingRequest const& request) {
    if (auto const* single = std::get_if<v1::SendSingleValueMessageRequest>(&request)) {
        return client->sendRawTwinMessage(*single);
    }
    return client->sendRawTimeSeriesMessage(std::get<v1::SendTimeSeriesMessageRequest>(request));
}

void MessageLayer::sendBufferMessage() {
    if (buffer.empty() || !client) return;
    auto const& front = buffer.front();
    if (auto const status = sendConnectorMessage(front); !status.ok()) {
        // Silent while the outage that filled the buffer goes on; a line when
        // the endpoint went away again after a retry had gone through.
        sendErrorLog(std::holds_alternative<v1::SendSingleValueMessageRequest>(front) ? SINGLE_VALUE_ERROR
                                                                                      : TIME_SERIES_ERROR,
                     status.error_message());
        queueBufferSend(retryMessageSendTime);
        return;
    }
    sendErrorLog.setLogErrorOnce();
    buffer.pop_front();
    if (!buffer.empty()) {
        // The next one as a task of its own, behind the work queued meanwhile.
        queueBufferSend(0);
    } else {
        spdlog::info("grpc-connector: All queued messages processed");
    }
}

}  // namespace OstrelIot::gRPCConnector
