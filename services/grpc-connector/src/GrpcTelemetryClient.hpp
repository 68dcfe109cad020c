#pragma once

#include "IGrpcTelemetryClient.hpp"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/resource_quota.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace OstrelIot::gRPCConnector {

// The device twin's client: one channel, blocking calls with a deadline. A
// request goes out as the bytes it was serialised to: gRPC's send buffer
// holds a share of them, not a copy, as long as it needs them.
class GrpcTelemetryClient : public IGrpcTelemetryClient {
public:
    // The longest pause (ms) between two connection attempts of the channel
    // while the endpoint is away, so that a returning endpoint is found
    // within seconds.
    static constexpr std::uint64_t MAX_RECONNECT_PAUSE = 5000;
    // The longest call timeout (ms): one day. Far beyond any call, and far
    // below the clock's range, so that the deadline cannot overflow.
    static constexpr std::uint64_t MAX_CALL_TIMEOUT = 24ull * 60 * 60 * 1000;
    // The most the connector reads of an answer (bytes of the message).
    // Both calls answer google.protobuf.Empty, which has no bytes at all;
    // what is allowed beyond leaves room for fields a newer endpoint may
    // add. A larger answer fails its call with RESOURCE_EXHAUSTED
    // ("Received message larger than max (<its size> vs. 4096)") once its
    // length prefix has arrived.
    static constexpr int MAX_ANSWER_BYTES = 4 * 1024;
    // The most the connector reads of the headers or the trailers of an
    // answer (the status's message among them): gRPC's own default, named
    // here as part of what an endpoint can make the process hold.
    static constexpr int MAX_ANSWER_METADATA_BYTES = 16 * 1024;
    // The most the channel's transport holds of what the endpoint sends.
    // gRPC reads a whole message before it checks its size: past this the
    // call in progress ends with RESOURCE_EXHAUSTED ("Buffers full"). The
    // requests, however large, are the connector's own bytes and do not
    // count here.
    static constexpr std::size_t MAX_CHANNEL_MEMORY = 8 * 1024 * 1024;

    // reconnectLimit: the longest pause (ms) between two connection attempts,
    // at most MAX_RECONNECT_PAUSE.
    GrpcTelemetryClient(std::uint64_t singleMessageTimeout, std::uint64_t seriesMessageTimeout,
                        std::uint64_t reconnectLimit = MAX_RECONNECT_PAUSE);

    // Creates the channel; neither waits for the peer nor checks that it is
    // there. Throws std::invalid_argument for a text no channel can be made
    // to (an empty one, say).
    void start(std::string const& endpoint) override;
    grpc::Status send(SerializedRequest const& request, std::uint64_t timeout) override;
    // With the deadline of the request's kind.
    grpc::Status send(SerializedRequest const& request) {
        return send(request, request.kind() == SerializedRequest::Kind::SingleValue ? singleMessageTimeout
                                                                                    : seriesMessageTimeout);
    }
    bool ready() override;
    void cancel() override;

    // Now plus the timeout, at most MAX_CALL_TIMEOUT.
    static void setCallDeadLine(grpc::ClientContext& context, std::uint64_t milliseconds);

private:
    std::uint64_t singleMessageTimeout;
    std::uint64_t seriesMessageTimeout;
    std::uint64_t reconnectLimit;
    grpc::ResourceQuota memory{"grpc-connector"};
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
    // The call in progress, for cancel() from another thread.
    std::mutex callMutex;
    grpc::ClientContext* callInProgress = nullptr;
    bool cancelled = false;
};

}  // namespace OstrelIot::gRPCConnector
