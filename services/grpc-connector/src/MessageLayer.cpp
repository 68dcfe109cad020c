#include "MessageLayer.hpp"

#include "GrpcTelemetryClient.hpp"

#include "ostreliiotconnector_interface.pb.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace OstrelIot::gRPCConnector {

namespace v1 = ostrel::iiot::v1;

namespace {

// What a failed call says about its request. Refused for itself: sent
// again it would be refused again, and at the head of the buffer it would
// hold back everything behind it for good. About the endpoint: it is away,
// slow, not letting us in or busy, and the same request passes once that
// ends; the request waits, as a request that is lost is a value the twin
// never gets. Anything else may be about the request or the endpoint (an
// exception in its handler, UNKNOWN or INTERNAL; a conflict, ABORTED): the
// request is tried again, a few times only.
enum class Refusal { OfTheRequest, OfTheEndpoint, Unclear };

Refusal refusalOf(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::INVALID_ARGUMENT:
        case grpc::StatusCode::FAILED_PRECONDITION:
        case grpc::StatusCode::OUT_OF_RANGE:
        case grpc::StatusCode::UNIMPLEMENTED: return Refusal::OfTheRequest;
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::DEADLINE_EXCEEDED:
        case grpc::StatusCode::UNAUTHENTICATED:
        case grpc::StatusCode::PERMISSION_DENIED:
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
        case grpc::StatusCode::CANCELLED: return Refusal::OfTheEndpoint;
        default: return Refusal::Unclear;
    }
}

// What a dropped request was, for its line.
std::string describe(SerializedRequest const& request) {
    if (request.kind() == SerializedRequest::Kind::SingleValue) {
        v1::SendSingleValueMessageRequest twin;
        if (twin.ParseFromString(request.bytes())) return "twin property " + quotedForLog(twin.propertyname());
        return "a twin property";
    }
    return fmt::format("a time series of {} bytes", request.bytes().size());
}

// gRPC fails a call whose message is above the size limit of the side that
// receives it with RESOURCE_EXHAUSTED and "Received message larger than max
// (N vs. M)", N being the size of the message refused: the endpoint that
// refuses a request names the request's size (it is sent uncompressed, its
// message is its bytes), the client that refuses an answer above
// GrpcTelemetryClient::MAX_ANSWER_BYTES names the answer's. A request above
// a limit of its own sender fails with "Sent message larger than max". Any
// other RESOURCE_EXHAUSTED (a quota, a busy endpoint) is a passing failure.
enum class SizeRefusal { None, OfTheRequest, OfTheAnswer };

SizeRefusal sizeRefusalOf(grpc::Status const& status, SerializedRequest const& request) {
    if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return SizeRefusal::None;
    // error_message() answers a copy: the view looks at one that lives as
    // long as it.
    std::string const text = status.error_message();
    std::string_view const message = text;
    // The channel's memory bound (GrpcTelemetryClient::MAX_CHANNEL_MEMORY)
    // ends a call whose answer would take more, before the answer's length
    // is checked.
    if (message == "Buffers full") return SizeRefusal::OfTheAnswer;
    constexpr std::string_view LARGER = "larger than max (";
    auto const at = message.find(LARGER);
    if (at == std::string_view::npos) return SizeRefusal::None;
    if (auto const before = message.substr(0, at); before.ends_with("Sent message ") || before.ends_with("sent message ")) {
        return SizeRefusal::OfTheRequest;
    }
    auto const digits = message.substr(at + LARGER.size());
    std::uint64_t size = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // A text without the size (another implementation's) is taken as the
    // endpoint's refusal of the request, which is what it says first.
    if (error != std::errc() || end == digits.data()) return SizeRefusal::OfTheRequest;
    return size == request.bytes().size() ? SizeRefusal::OfTheRequest : SizeRefusal::OfTheAnswer;
}

// A half of a series: its own request, made from the half's properties in
// place.
SerializedRequest seriesRequest(std::string const& twinName, v1::TimeSeriesMessage const& part) {
    return RequestPlan(SerializedRequest::Kind::TimeSeries, {twinName},
                       [&part](RequestPlan::FieldVisitor const& visit) {
                           visit(1, part.base_timestamp());
                           for (auto const& property : part.properties()) visit(2, property);
                       })
        .make();
}

// A time series in halves: its properties, or the values of its one
// property. Both halves keep the base time, against which the values that
// carry no time of their own are read. Nothing for a single value.
std::optional<std::pair<SerializedRequest, SerializedRequest>> halves(SerializedRequest const& request) {
    if (request.kind() != SerializedRequest::Kind::TimeSeries) return std::nullopt;
    v1::SendTimeSeriesMessageRequest whole;
    if (!whole.ParseFromString(request.bytes())) return std::nullopt;
    v1::TimeSeriesMessage series;
    {
        // The payload's copy goes as soon as it is parsed.
        std::unique_ptr<std::string> const payload(whole.release_timeseriesmessage());
        if (!payload || !series.ParseFromString(*payload)) return std::nullopt;
    }
    v1::TimeSeriesMessage first;
    v1::TimeSeriesMessage second;
    *first.mutable_base_timestamp() = series.base_timestamp();
    *second.mutable_base_timestamp() = series.base_timestamp();
    auto& properties = *series.mutable_properties();
    if (properties.size() >= 2) {
        auto const middle = properties.size() / 2;
        for (int i = 0; i < properties.size(); ++i) {
            auto& target = i < middle ? first : second;
            target.mutable_properties()->Add(std::move(properties[i]));
        }
    } else if (properties.size() == 1 && properties[0].values_size() >= 2) {
        auto& property = properties[0];
        auto const middle = property.values_size() / 2;
        auto& firstProperty = *first.add_properties();
        auto& secondProperty = *second.add_properties();
        firstProperty.set_name(property.name());
        secondProperty.set_name(property.name());
        for (int i = 0; i < property.values_size(); ++i) {
            auto& target = i < middle ? firstProperty : secondProperty;
            target.mutable_values()->Add(std::move(*property.mutable_values(i)));
        }
    } else {
        return std::nullopt;
    }
    return std::pair<SerializedRequest, SerializedRequest>{seriesRequest(whole.twinname(), first),
                                                           seriesRequest(whole.twinname(), second)};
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
        for (auto const& entry : apart) bytesBuffered += entry.bytes;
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
            send(SerializeData::singleValueRequest(twinName, formatTagName(update.name, element, update.id), element));
        }
    }
}

void MessageLayer::onTimeSeriesUpdated(RecordLists const& records) {
    if (auto const plan = serializer.timeSeriesRequest(twinName, records)) send(*plan);
}

void MessageLayer::send(RequestPlan const& plan) {
    if (!client) {
        spdlog::error("grpc-connector: ConnectorClient is null. Need start call.");
        return;
    }
    // Behind a waiting request a new one is not tried: the endpoint would
    // receive it ahead of older ones, and an unreachable endpoint would cost
    // one deadline per request instead of one per retry. Nor is it made when
    // it has no room to wait in: only its size was measured.
    //
    // Not tried, it is no news about the endpoint: the attempt that filled
    // the buffer has said so already, and while the buffer drains after the
    // endpoint came back a line per new request would read as failures of an
    // endpoint that is answering.
    if (!pending.empty()) {
        if (hasRoomFor(plan.heapBytes())) {
            buffer(plan.make());
        } else {
            dropNewest(plan.kind());
        }
        return;
    }
    auto request = plan.make();
    auto const status = attempt(request);
    checkSendStatus(status, std::move(request));
}

std::uint64_t MessageLayer::deadlineOf(SerializedRequest::Kind kind) const {
    auto const configured =
        kind == SerializedRequest::Kind::SingleValue ? singleMessageTimeout : seriesMessageTimeout;
    // Never longer than the retry period, never shorter than configured.
    auto const longest = std::max(configured, retryMessageSendTime);
    if (deadlineStretch <= 1 || configured == 0) return configured;
    if (configured > longest / deadlineStretch) return longest;
    return configured * deadlineStretch;
}

grpc::Status MessageLayer::attempt(SerializedRequest const& request) {
    auto const deadline = deadlineOf(request.kind());
    auto const started = std::chrono::steady_clock::now();
    auto status = client->send(request, deadline);
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto const configured =
        request.kind() == SerializedRequest::Kind::SingleValue ? singleMessageTimeout : seriesMessageTimeout;
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        // The endpoint may have taken the request and still be at it: the
        // next call waits twice as long, so that it is not sent the same
        // request again and again.
        auto const longest = std::max(configured, retryMessageSendTime);
        if (deadline < longest) deadlineStretch *= 2;
        if (auto const more = slowLog.admit("deadline")) {
            spdlog::warn("grpc-connector: The endpoint did not answer within {} ms; its calls now wait up to {} ms{}",
                         deadline, deadlineOf(request.kind()), *more);
        }
    } else if (status.ok() && static_cast<std::uint64_t>(took.count()) < configured) {
        deadlineStretch = 1;
    }
    return status;
}

void MessageLayer::checkSendStatus(grpc::Status const& status, SerializedRequest&& request) {
    if (status.ok()) {
        sendErrorLog.setLogErrorOnce();
        return;
    }
    if (sizeRefusalOf(status, request) == SizeRefusal::OfTheRequest) {
        // The buffer was empty: the halves are the next to go.
        splitAhead(std::move(request));
        sendSplitNow();
        return;
    }
    auto const refusal = refusalOf(status.error_code());
    if (refusal == Refusal::OfTheRequest) {
        dropRefused(status, request, 1);
        return;
    }
    if (refusal == Refusal::Unclear) {
        retryApart(status, Buffered{std::move(request), 0, 1});
        return;
    }
    // The buffer was empty: this request starts the retry chain if it is
    // kept.
    logKept(status, request);
    if (buffer(std::move(request))) scheduleRetry();
}

void MessageLayer::logKept(grpc::Status const& status, SerializedRequest const& request) {
    if (sizeRefusalOf(status, request) != SizeRefusal::OfTheAnswer) {
        sendErrorLog(errorFormat(request.kind()), cutForLog(status.error_message()));
        return;
    }
    // Said each time within the limiter's budget, not once per outage: the
    // endpoint is there and takes the requests; what it answers is wrong.
    if (auto const more = answerTooLargeLog.admit("answer too large")) {
        spdlog::error("grpc-connector: The endpoint's answer to {} was more than the connector reads ({}); the "
                      "message is kept and sent again{}",
                      describe(request), cutForLog(status.error_message()), *more);
    }
}

bool MessageLayer::hasRoomFor(std::size_t requestHeapBytes) const {
    auto const bytes = entryBytes(requestHeapBytes);
    return pending.size() + apart.size() < messageBufferSize &&
           bytes <= messageBufferBytes - std::min(bytesBuffered, messageBufferBytes);
}

bool MessageLayer::buffer(SerializedRequest&& request, std::uint32_t failedTries) {
    auto const heapBytes = request.heapBytes();
    if (!hasRoomFor(heapBytes)) {
        dropNewest(request.kind());
        return false;
    }
    auto const bytes = entryBytes(heapBytes);
    auto const kind = request.kind();
    pending.push_back(Buffered{std::move(request), bytes, failedTries});
    bytesBuffered += bytes;
    overflowLog.setLogErrorOnce();
    // A line per request at debug level only: the error line of the outage
    // is the operator's, this one shows what the outage holds back.
    spdlog::debug("grpc-connector: {} message waits for the endpoint, {} waiting",
                  kind == SerializedRequest::Kind::SingleValue ? "single value" : "time series", pending.size());
    return true;
}

void MessageLayer::dropNewest(SerializedRequest::Kind kind) {
    // The newest request is the one lost: the buffered ones are older and
    // the endpoint is owed them first.
    countDropped(kind);
    overflowLog("grpc-connector: Message buffer overflow, {}.", "message lost");
}

void MessageLayer::countDropped(SerializedRequest::Kind kind) {
    if (kind == SerializedRequest::Kind::SingleValue) ++droppedTwin;
}

// The endpoint takes requests up to a size; a time series above it goes
// again in halves, ahead of everything else waiting, and its values arrive
// in their order. A single value above it cannot be split and is lost: it
// must not stay at the head of the buffer for ever.
void MessageLayer::splitAhead(SerializedRequest&& request) {
    auto parts = halves(request);
    if (!parts) {
        countDropped(request.kind());
        if (auto const more = tooLargeLog.admit("too large")) {
            spdlog::error("grpc-connector: Message of {} bytes is larger than the endpoint takes and was dropped{}",
                          request.bytes().size(), *more);
        }
        return;
    }
    // The halves may take the buffer past its count of requests for a
    // while; their bytes are the whole's, and the bound in bytes holds.
    if (pending.capacity() < pending.size() + 2) pending.set_capacity(pending.size() + 2);
    for (auto* part : {&parts->second, &parts->first}) {
        auto const bytes = entryBytes(part->heapBytes());
        pending.push_front(Buffered{std::move(*part), bytes});
        bytesBuffered += bytes;
    }
}

// After a split the halves go out as the next step of the loop, as a new
// retry chain: a timer of the chain before them would send them twice.
void MessageLayer::sendSplitNow() {
    if (pending.empty()) return;
    ++retryChain;
    queueBufferSend(0);
}

// A line per request dropped, within the limiter's budget: an endpoint
// that refuses every message (another service at the port) must not write
// a line per tag batch.
void MessageLayer::dropRefused(grpc::Status const& status, SerializedRequest const& request, std::uint32_t tries) {
    countDropped(request.kind());
    auto const more = droppedLog.admit("refused");
    if (!more) return;
    auto const name = statusName(status.error_code());
    spdlog::error("grpc-connector: Message refused by the endpoint and dropped after {} {}: {}: {}{}", tries,
                  tries == 1 ? "try" : "tries", describe(request),
                  status.error_message().empty() ? std::string(name)
                                                 : fmt::format("{} ({})", name, cutForLog(status.error_message())),
                  *more);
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

void MessageLayer::sendBufferMessage() {
    if (pending.empty() || !client) return;
    // The front request itself: the attempt shares its bytes.
    auto& entry = pending.front();
    auto const& front = entry.request;
    auto const status = attempt(front);
    if (sizeRefusalOf(status, front) == SizeRefusal::OfTheRequest) {
        auto whole = std::move(entry.request);
        popFront();
        splitAhead(std::move(whole));
        sendSplitNow();
        if (pending.empty()) bufferEmptied();
        return;
    }
    if (!status.ok()) {
        auto const refusal = refusalOf(status.error_code());
        if (refusal == Refusal::OfTheEndpoint) {
            // Silent while the outage that filled the buffer goes on; a line
            // when the endpoint went away again after a retry had gone
            // through.
            logKept(status, front);
            scheduleRetry();
            return;
        }
        if (refusal == Refusal::Unclear) {
            // The endpoint is there: the requests behind this one go on
            // while it waits apart.
            ++entry.failedTries;
            auto refused = std::move(entry);
            popFront();
            retryApart(status, std::move(refused));
        } else {
            dropRefused(status, front, 1);
            popFront();
        }
    } else {
        sendErrorLog.setLogErrorOnce();
        popFront();
    }
    if (!pending.empty()) {
        // The next one as a task of its own, behind the work queued meanwhile.
        queueBufferSend(0);
    } else {
        bufferEmptied();
    }
}

void MessageLayer::retryApart(grpc::Status const& status, Buffered&& entry) {
    if (entry.failedTries >= MAX_TRIES) {
        dropRefused(status, entry.request, entry.failedTries);
        return;
    }
    auto const heapBytes = entry.request.heapBytes();
    if (!hasRoomFor(heapBytes)) {
        // No room to wait: refused, it is lost like a request the endpoint
        // refuses for itself, not held in the way of the new ones.
        dropRefused(status, entry.request, entry.failedTries);
        return;
    }
    if (auto const more = apartLog.admit("apart")) {
        spdlog::warn("grpc-connector: The endpoint failed {} ({}); it is tried again in {} ms, the others go on{}",
                     describe(entry.request),
                     status.error_message().empty()
                         ? std::string(statusName(status.error_code()))
                         : fmt::format("{}: {}", statusName(status.error_code()), cutForLog(status.error_message())),
                     retryMessageSendTime, *more);
    }
    entry.bytes = entryBytes(heapBytes);
    entry.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryMessageSendTime);
    bytesBuffered += entry.bytes;
    apart.push_back(std::move(entry));
    // The first one apart starts the timer; the others are behind it.
    if (apart.size() == 1) scheduleApart();
}

// One timer for the requests apart, set for the first of them.
void MessageLayer::scheduleApart() {
    if (apart.empty() || eventLoop->stopped()) return;
    auto const now = std::chrono::steady_clock::now();
    auto const due = apart.front().due;
    auto const delay = due > now ? std::chrono::ceil<std::chrono::milliseconds>(due - now).count() : 0;
    eventLoop->callInContextTimer(static_cast<std::uint64_t>(delay), [this, timer = ++apartTimer] {
        if (timer == apartTimer) sendApart();
    });
}

void MessageLayer::sendApart() {
    if (apart.empty() || !client) return;
    // While requests wait for the endpoint, a try would fail as theirs do or
    // overtake them: the requests apart go on once the buffer is empty.
    if (!pending.empty()) return;
    if (apart.front().due > std::chrono::steady_clock::now()) {
        scheduleApart();
        return;
    }
    auto entry = std::move(apart.front());
    apart.pop_front();
    bytesBuffered -= std::min(bytesBuffered, static_cast<std::uint64_t>(entry.bytes));
    auto const status = attempt(entry.request);
    if (status.ok()) {
        sendErrorLog.setLogErrorOnce();
    } else if (sizeRefusalOf(status, entry.request) == SizeRefusal::OfTheRequest) {
        splitAhead(std::move(entry.request));
        sendSplitNow();
    } else {
        switch (refusalOf(status.error_code())) {
            case Refusal::OfTheRequest: dropRefused(status, entry.request, entry.failedTries + 1); break;
            case Refusal::Unclear:
                ++entry.failedTries;
                retryApart(status, std::move(entry));
                break;
            case Refusal::OfTheEndpoint:
                // The endpoint went away: the request waits for it at the
                // head of the buffer, as the others will.
                logKept(status, entry.request);
                if (buffer(std::move(entry.request), entry.failedTries)) scheduleRetry();
                break;
        }
    }
    if (!pending.empty()) return;
    if (apart.empty()) {
        allProcessed();
    } else {
        // The next one due as a task of its own.
        scheduleApart();
    }
}

void MessageLayer::bufferEmptied() {
    if (apart.empty()) {
        allProcessed();
        return;
    }
    scheduleApart();
}

std::size_t MessageLayer::twinRetriedApartCount() const {
    return static_cast<std::size_t>(std::count_if(apart.begin(), apart.end(), [](Buffered const& entry) {
        return entry.request.kind() == SerializedRequest::Kind::SingleValue;
    }));
}

// Once per emptied buffer, within the limiter's budget: with every series
// too large for the endpoint the buffer empties several times a second.
void MessageLayer::allProcessed() {
    if (auto const more = processedLog.admit("processed")) {
        spdlog::info("grpc-connector: All queued messages processed{}", *more);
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
