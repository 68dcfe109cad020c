#include "GrpcTelemetryClient.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <google/protobuf/empty.pb.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <stdexcept>

namespace OstrelIot::gRPCConnector {

namespace {
int clampedMilliseconds(std::uint64_t milliseconds) {
    return static_cast<int>(std::min<std::uint64_t>(milliseconds, INT_MAX));
}
}  // namespace

GrpcTelemetryClient::GrpcTelemetryClient(std::uint64_t singleMessageTimeout, std::uint64_t seriesMessageTimeout,
                                         std::uint64_t reconnectLimit)
    : singleMessageTimeout(singleMessageTimeout),
      seriesMessageTimeout(seriesMessageTimeout),
      reconnectLimit(std::clamp<std::uint64_t>(reconnectLimit, 100, MAX_RECONNECT_PAUSE)) {}

void GrpcTelemetryClient::start(std::string const& endpoint) {
    // The channel's own reconnect pause grows to two minutes by default: an
    // endpoint back after a long outage would wait that long. gRPC stretches
    // each pause by up to a fifth at random, so the limit it is given is
    // five sixths of ours.
    auto const longest = reconnectLimit * 5 / 6;
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, clampedMilliseconds(longest));
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
                     clampedMilliseconds(std::min<std::uint64_t>(longest, 1000)));
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, clampedMilliseconds(std::min<std::uint64_t>(longest, 1000)));
    auto created = grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), arguments);
    // A channel that has not tried to connect yet is idle; one in failure
    // right away could not be built from the text (an empty or malformed
    // target), and every call on it would fail for good.
    if (created->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        throw std::invalid_argument(
            fmt::format("grpcEndpoint \"{}\" is not a target a channel can be made to", endpoint));
    }
    channel = std::move(created);
    stub = std::make_shared<ostrel::iiot::v1::DeviceTwin::Stub>(channel);
}

bool GrpcTelemetryClient::ready() { return channel && channel->GetState(true) == GRPC_CHANNEL_READY; }

void GrpcTelemetryClient::setCallDeadLine(grpc::ClientContext& context, std::uint64_t milliseconds) {
    auto const bounded = static_cast<std::int64_t>(std::min(milliseconds, MAX_CALL_TIMEOUT));
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(bounded));
}

grpc::Status GrpcTelemetryClient::sendRawTwinMessage(ostrel::iiot::v1::SendSingleValueMessageRequest const& request) {
    if (!stub) return {grpc::StatusCode::FAILED_PRECONDITION, "client not started"};
    grpc::ClientContext context;
    setCallDeadLine(context, singleMessageTimeout);
    google::protobuf::Empty reply;
    return stub->SendSingleValueMessage(&context, request, &reply);
}

grpc::Status GrpcTelemetryClient::sendRawTimeSeriesMessage(
    ostrel::iiot::v1::SendTimeSeriesMessageRequest const& request) {
    if (!stub) return {grpc::StatusCode::FAILED_PRECONDITION, "client not started"};
    grpc::ClientContext context;
    setCallDeadLine(context, seriesMessageTimeout);
    google::protobuf::Empty reply;
    return stub->SendTimeSeriesMessage(&context, request, &reply);
}

}  // namespace OstrelIot::gRPCConnector
