#pragma once

#include "SerializedRequest.hpp"

#include <grpcpp/support/status.h>

#include <cstdint>
#include <string>

namespace OstrelIot::gRPCConnector {

// The two unary calls of the device twin. A failed call is a status, never
// an exception, and is never retried here.
class IGrpcTelemetryClient {
public:
    virtual ~IGrpcTelemetryClient() = default;
    virtual void start(std::string const& endpoint) = 0;
    // SendSingleValueMessage or SendTimeSeriesMessage, by the request's kind,
    // with a deadline of timeout ms; blocks until the answer or the deadline.
    virtual grpc::Status send(SerializedRequest const& request, std::uint64_t timeout) = 0;
    // Whether the channel is connected to the endpoint now; asks an idle
    // channel to connect. Never waits.
    virtual bool ready() = 0;
    // From any thread: ends the call in progress and every later one at
    // once with CANCELLED, so that a stop does not wait out a deadline.
    virtual void cancel() = 0;
};

}  // namespace OstrelIot::gRPCConnector
