#pragma once

#include "FirstErrorLog.hpp"
#include "IGrpcTelemetryClient.hpp"
#include "IMessageLayer.hpp"
#include "SerializeData.hpp"

#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"

#include <boost/circular_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace OstrelIot::gRPCConnector {

// Turns tag values into device-twin requests and sends them. Each request is
// serialised once, sized before it is made, and travels as those bytes: the
// retry buffer and every attempt share them. A request that does not go
// through waits in a buffer bounded in requests and in the bytes it holds on
// the heap, and is retried on a timer, or as soon as the channel finds the
// endpoint again; while the buffer holds anything, new requests queue behind
// it, so the endpoint receives them in the order they were made. A request
// the endpoint refuses for itself (a wrong argument or precondition, a call
// it does not have) is dropped at once, one it fails with a status that may
// be about the request (UNKNOWN, INTERNAL...) after MAX_TRIES attempts; one
// refused for its size goes again in halves. The endpoint answered such a
// request, so it is there: the request waits apart, to be tried again a
// retry period later, and the requests behind it go on at once; one refused
// request never holds the others behind its tries. The requests waiting
// apart share the buffer's bounds (requests and bytes), are tried only while
// nothing waits for the endpoint, and in the order they were refused. A failure of the endpoint
// (away, slow, not letting us in, busy) is passing, and the request waits
// for as long as it lasts. A call that runs out of time makes the next ones
// wait longer, up to the retry period, until the endpoint answers within
// the configured deadline again: a slow endpoint is not sent the same
// request over and over. An answer larger than the connector reads
// (GrpcTelemetryClient::MAX_ANSWER_BYTES) is the endpoint's failure, not the
// request's: the request waits and goes again, whole. At debug level each request that starts to wait is
// logged with the number waiting.
//
// Runs on the service's loop; only the constructor and start run on the
// host's thread, before the loop sees any work of this layer.
class MessageLayer : public IMessageLayer, public IFormatTagInfo {
public:
    // The largest "messageBufferSize" taken: the buffer grows with its
    // content only, but a size beyond this is a mistyped setting, not a plan.
    static constexpr std::uint32_t MAX_MESSAGE_BUFFER_SIZE = 1'000'000;
    // Attempts of a request the endpoint fails with a status that may be
    // about the request itself: an endpoint that fails inside its handler
    // now and then gets it again, one that always does cannot hold the
    // queue for ever.
    static constexpr std::uint32_t MAX_TRIES = 3;

    explicit MessageLayer(std::shared_ptr<ServiceAsioHandler> eventLoop);
    ~MessageLayer() override;

    void setTagInfo(ITagDefInfo const& tagInfo) override;
    // Throws std::length_error for a buffer size above MAX_MESSAGE_BUFFER_SIZE.
    void start(GrpcClientOptions const& options) override;
    void onTwinUpdated(std::vector<TagUpdate> const& updates) override;
    void onTimeSeriesUpdated(RecordLists const& records) override;
    // The requests that wait for the endpoint; not those that wait apart.
    bool hasBufferedMessages() const override { return !pending.empty(); }
    std::size_t getBufferedMessageCount() const override { return pending.size(); }
    std::size_t retriedApartCount() const { return apart.size(); }
    std::size_t twinRetriedApartCount() const override;
    std::uint64_t droppedTwinMessageCount() const override { return droppedTwin; }
    void cancelCalls() override {
        if (client) client->cancel();
    }
    std::string formatTagName(std::string const& name, TagFieldValue const& element,
                              std::string const& tagId) const override;

    std::size_t bufferCapacity() const { return pending.capacity(); }
    std::uint64_t bufferedBytes() const { return bytesBuffered; }

    // The standard name of a status code, for log lines.
    static std::string_view statusName(grpc::StatusCode code);

protected:
    virtual void queueBufferSend(std::uint64_t delay);
    virtual std::shared_ptr<IGrpcTelemetryClient> startTelemetryClient();

private:
    // How often a waiting buffer asks whether the channel has found the
    // endpoint again.
    static constexpr std::uint64_t ENDPOINT_WATCH_PERIOD = 250;
    static constexpr std::string_view SINGLE_VALUE_ERROR = "grpc-connector: Error sending single value message: {}";
    static constexpr std::string_view TIME_SERIES_ERROR = "grpc-connector: Error sending time series message: {}";
    static std::string_view errorFormat(SerializedRequest::Kind kind) {
        return kind == SerializedRequest::Kind::SingleValue ? SINGLE_VALUE_ERROR : TIME_SERIES_ERROR;
    }

    // A request in the retry buffer with what it holds on the heap, which
    // counts against the buffer's bound in bytes.
    struct Buffered {
        SerializedRequest request;
        std::size_t bytes = 0;
        // Attempts that failed with a status that may be about the request.
        std::uint32_t failedTries = 0;
        // Apart: when it is tried next.
        std::chrono::steady_clock::time_point due{};
    };
    // What a request of that many heap bytes holds in the buffer: its bytes
    // and holder, and its entry.
    static std::size_t entryBytes(std::size_t requestHeapBytes) { return requestHeapBytes + sizeof(Buffered); }

    bool isArray(TagFieldValue const& element, std::string const& tagId) const;
    void send(RequestPlan const& plan);
    // One call with the deadline in force, which it adjusts by the answer.
    grpc::Status attempt(SerializedRequest const& request);
    std::uint64_t deadlineOf(SerializedRequest::Kind kind) const;
    void checkSendStatus(grpc::Status const& status, SerializedRequest&& request);
    // The error line of a failed attempt that keeps its request: the
    // outage's, once, or the answer's own when that was what was too large.
    void logKept(grpc::Status const& status, SerializedRequest const& request);
    bool hasRoomFor(std::size_t requestHeapBytes) const;
    // false when a bound is reached and the request was dropped.
    bool buffer(SerializedRequest&& request, std::uint32_t failedTries = 0);
    void dropNewest(SerializedRequest::Kind kind);
    void dropRefused(grpc::Status const& status, SerializedRequest const& request, std::uint32_t tries);
    void countDropped(SerializedRequest::Kind kind);
    void splitAhead(SerializedRequest&& request);
    void sendSplitNow();
    void popFront();
    void scheduleRetry();
    void watchEndpoint(std::uint64_t chain);
    void sendBufferMessage();
    // After a failure that may be the request's: apart until its next try,
    // or dropped when it has had its tries or finds no room.
    void retryApart(grpc::Status const& status, Buffered&& entry);
    void scheduleApart();
    void sendApart();
    // The buffer is empty: the requests apart have their turn.
    void bufferEmptied();
    void allProcessed();

    std::uint64_t singleMessageTimeout = 5000;
    std::uint64_t seriesMessageTimeout = 5000;
    std::string twinName = "tag-editor";
    std::uint32_t messageBufferSize = 1000;
    std::uint64_t messageBufferBytes = GrpcClientOptions{}.messageBufferBytes;
    std::uint64_t retryMessageSendTime = 10000;
    std::shared_ptr<ServiceAsioHandler> eventLoop;
    ITagDefInfo const* tagInfo = nullptr;
    GrpcClientOptions options;
    std::shared_ptr<IGrpcTelemetryClient> client;
    SerializeData serializer;
    // Space for the entries only as they come: an endpoint that is always
    // there never costs the capacity.
    boost::circular_buffer_space_optimized<Buffered> pending;
    // Held apart in the order they were refused, so also in that of their
    // next tries.
    std::deque<Buffered> apart;
    // The bytes of the buffer and of the requests apart.
    std::uint64_t bytesBuffered = 0;
    // The timer in force for the requests apart; older ones do nothing.
    std::uint64_t apartTimer = 0;
    // The retry chain in force; timers and watches of an older one do nothing.
    std::uint64_t retryChain = 0;
    // The deadlines of the kinds are multiplied by this while the endpoint
    // lets calls run out of time.
    std::uint64_t deadlineStretch = 1;
    FirstErrorLog sendErrorLog;
    FirstErrorLog overflowLog;
    // A request dropped for what the endpoint answered it: a line each,
    // within the limiter's budget.
    LogRepeatLimiter droppedLog;
    LogRepeatLimiter apartLog;
    LogRepeatLimiter tooLargeLog;
    LogRepeatLimiter answerTooLargeLog;
    LogRepeatLimiter slowLog;
    LogRepeatLimiter processedLog;
    // Twin requests lost for good (refused, too large, or no room): the
    // application layer tells a transferred twin from one that was not.
    std::uint64_t droppedTwin = 0;
};

}  // namespace OstrelIot::gRPCConnector
