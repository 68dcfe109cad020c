#include "MessageLayer.hpp"

#include "GrpcTelemetryClient.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace OstrelIot::gRPCConnector {

namespace v1 = ostrel::iiot::v1;

namespace {

// Failures that say nothing against the request itself: the endpoint is away,
// slow, busy or was interrupted, and the same request can pass later. Every
// other status (INVALID_ARGUMENT, UNIMPLEMENTED, PERMISSION_DENIED, an
// exception of the endpoint's handler as UNKNOWN ...) would come back for
// that request every time, and at the head of the buffer it would hold back
// everything behind it for good.
bool retryable(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::DEADLINE_EXCEEDED:
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
        case grpc::StatusCode::ABORTED:
        case grpc::StatusCode::CANCELLED: return true;
        default: return false;
    }
}

std::size_t sizeOf(MessageLayer::PendingRequest const& request) {
    return std::visit([](auto const& message) { return message.ByteSizeLong(); }, request);
}

}  // namespace

MessageLayer::MessageLayer(std::shared_ptr<ServiceAsioHandler> eventLoop)
    : eventLoop(std::move(eventLoop)), serializer(*this), pending(messageBufferSize) {}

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
    messageBufferBytes = options.messageBufferBytes;
    retryMessageSendTime = options.retryMessageSendTime;
    if (messageBufferSize != pending.capacity()) {
        pending.set_capacity(messageBufferSize);
        bytesBuffered = 0;
        for (auto const& entry : pending) bytesBuffered += entry.bytes;
    }
    client = startTelemetryClient();
}

std::shared_ptr<IGrpcTelemetryClient> MessageLayer::startTelemetryClient() {
    // The channel looks for a returning endpoint at least every few seconds,
    // also when retries are rarer: delivery resumes as soon as it is found.
    auto telemetryClient = std::make_shared<GrpcTelemetryClient>(
        singleMessageTimeout, seriesMessageTimeout,
        std::min<std::uint64_t>(retryMessageSendTime, GrpcTelemetryClient::MAX_RECONNECT_PAUSE));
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
    if (!pending.empty()) {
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
    if (!pending.empty()) {
        queueBehind(PendingRequest(std::move(request)));
        return;
    }
    auto const status = client->sendRawTimeSeriesMessage(request);
    checkSendStatus(status, PendingRequest(std::move(request)), TIME_SERIES_ERROR);
}

void MessageLayer::checkSendStatus(grpc::Status const& status, PendingRequest&& request, std::string_view format) {
    if (status.ok()) {
        sendErrorLog.setLogErrorOnce();
        refusedLog.setLogErrorOnce();
        return;
    }
    if (!retryable(status.error_code())) {
        dropRefused(status);
        return;
    }
    // The buffer was empty: this request starts the retry chain if it is
    // kept.
    if (buffer(std::move(request))) scheduleRetry();
    sendErrorLog(format, status.error_message());
}

bool MessageLayer::buffer(PendingRequest&& request) {
    auto const bytes = sizeOf(request);
    if (pending.full() || bytes > messageBufferBytes - std::min(bytesBuffered, messageBufferBytes)) {
        dropNewest();
        return false;
    }
    pending.push_back(Buffered{std::move(request), bytes});
    bytesBuffered += bytes;
    overflowLog.setLogErrorOnce();
    return true;
}

// A request that was not tried is no news about the endpoint: the attempt
// that filled the buffer has said so already, and while the buffer drains
// after the endpoint came back a line per new request would read as
// failures of an endpoint that is answering.
void MessageLayer::queueBehind(PendingRequest&& request) { buffer(std::move(request)); }

void MessageLayer::dropNewest() {
    // The newest request is the one lost: the buffered ones are older and
    // the endpoint is owed them first.
    overflowLog("grpc-connector: Message buffer overflow, {}.", "message lost");
}

// Retried, it would be refused again. One line per run of refusals: an
// endpoint that refuses every message (another service at the port) must not
// write a line per tag batch.
void MessageLayer::dropRefused(grpc::Status const& status) {
    auto const name = statusName(status.error_code());
    refusedLog(
        "grpc-connector: Message refused by the endpoint and dropped: {}",
        status.error_message().empty() ? std::string(name) : fmt::format("{} ({})", name, status.error_message()));
}

void MessageLayer::popFront() {
    bytesBuffered -= std::min(bytesBuffered, static_cast<std::uint64_t>(pending.front().bytes));
    pending.pop_front();
}

// A new chain supersedes the timers and the watch of the previous one.
void MessageLayer::scheduleRetry() {
    ++retryChain;
    queueBufferSend(retryMessageSendTime);
    if (!client->ready()) watchEndpoint(retryChain);
}

void MessageLayer::queueBufferSend(std::uint64_t delay) {
    if (eventLoop->stopped()) return;
    eventLoop->callInContextTimer(delay, [this, chain = retryChain] {
        if (chain == retryChain) sendBufferMessage();
    });
}

// While the endpoint is away the channel keeps looking for it; once it is
// connected again the buffer is sent at once instead of at the next retry,
// which may be many seconds later. Asking the channel costs no I/O.
void MessageLayer::watchEndpoint(std::uint64_t chain) {
    if (eventLoop->stopped()) return;
    eventLoop->callInContextTimer(ENDPOINT_WATCH_PERIOD, [this, chain] {
        if (chain != retryChain || pending.empty()) return;
        if (!client->ready()) {
            watchEndpoint(chain);
            return;
        }
        ++retryChain;
        sendBufferMessage();
    });
}

grpc::Status MessageLayer::sendConnectorMessage(PendingRequest const& request) {
    if (auto const* single = std::get_if<v1::SendSingleValueMessageRequest>(&request)) {
        return client->sendRawTwinMessage(*single);
    }
    return client->sendRawTimeSeriesMessage(std::get<v1::SendTimeSeriesMessageRequest>(request));
}

void MessageLayer::sendBufferMessage() {
    if (pending.empty() || !client) return;
    auto const& front = pending.front().request;
    auto const status = sendConnectorMessage(front);
    if (!status.ok() && retryable(status.error_code())) {
        // Silent while the outage that filled the buffer goes on; a line when
        // the endpoint went away again after a retry had gone through.
        sendErrorLog(
            std::holds_alternative<v1::SendSingleValueMessageRequest>(front) ? SINGLE_VALUE_ERROR : TIME_SERIES_ERROR,
            status.error_message());
        scheduleRetry();
        return;
    }
    if (status.ok()) {
        sendErrorLog.setLogErrorOnce();
        refusedLog.setLogErrorOnce();
    } else {
        dropRefused(status);
    }
    popFront();
    if (!pending.empty()) {
        // The next one as a task of its own, behind the work queued meanwhile.
        queueBufferSend(0);
    } else {
        spdlog::info("grpc-connector: All queued messages processed");
    }
}

std::string_view MessageLayer::statusName(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::OK: return "OK";
        case grpc::StatusCode::CANCELLED: return "CANCELLED";
        case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
        case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
        case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
        case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
        case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
        case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
        case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
        case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
        case grpc::StatusCode::ABORTED: return "ABORTED";
        case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
        case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
        case grpc::StatusCode::INTERNAL: return "INTERNAL";
        case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
        case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
        case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
        default: return "status";
    }
}

}  // namespace OstrelIot::gRPCConnector
