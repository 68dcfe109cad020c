#pragma once

#include "ostreliiotconnector_interface.pb.h"

#include <grpcpp/support/status.h>

#include <string>

namespace OstrelIot::gRPCConnector {

// The two unary calls of the device twin. A failed call is a status, never
// an exception, and is never retried here.
class IGrpcTelemetryClient {
public:
    virtual ~IGrpcTelemetryClient() = default;
    virtual void start(std::string const& endpoint) = 0;
    virtual grpc::Status sendRawTwinMessage(ostrel::iiot::v1::SendSingleValueMessageRequest const& request) = 0;
    virtual grpc::Status sendRawTimeSeriesMessage(ostrel::iiot::v1::SendTimeSeriesMessageRequest const& request) = 0;
    // Whether the channel is connected to the endpoint now; asks an idle
    // channel to connect. Never waits.
    virtual bool ready() = 0;
};

}  // namespace OstrelIot::gRPCConnector
