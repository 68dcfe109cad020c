#pragma once

#include "IGrpcTelemetryClient.hpp"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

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
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
    // The call in progress, for cancel() from another thread.
    std::mutex callMutex;
    grpc::ClientContext* callInProgress = nullptr;
    bool cancelled = false;
};

}  // namespace OstrelIot::gRPCConnector
