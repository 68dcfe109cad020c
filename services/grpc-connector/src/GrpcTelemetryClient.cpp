#include "GrpcTelemetryClient.hpp"

#include "ostreliiotconnector_interface.grpc.pb.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/slice.h>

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

std::string methodName(char const* method) {
    return fmt::format("/{}/{}", ostrel::iiot::v1::DeviceTwin::service_full_name(), method);
}

std::string const SINGLE_VALUE_METHOD = methodName("SendSingleValueMessage");
std::string const TIME_SERIES_METHOD = methodName("SendTimeSeriesMessage");

// gRPC lets its share go when its send buffer is done with the bytes, on a
// thread of its own, possibly after the call has returned.
void releaseShare(void* share) { delete static_cast<std::shared_ptr<std::string const>*>(share); }

// The request's bytes as gRPC's send buffer: a slice over them holding a
// share, so that neither the call nor the transport copies them.
grpc::ByteBuffer sendBuffer(SerializedRequest const& request) {
    auto const& bytes = request.bytes();
    if (bytes.empty()) {
        grpc::Slice empty;
        return grpc::ByteBuffer(&empty, 1);
    }
    grpc::Slice slice(const_cast<char*>(bytes.data()), bytes.size(), releaseShare,
                      new std::shared_ptr<std::string const>(request.share()));
    return grpc::ByteBuffer(&slice, 1);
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
    // What an endpoint can make the process hold: an answer's message, its
    // headers and trailers. gRPC checks the message's size only once it
    // holds the whole message (an answer of 100 MiB was read whole, and
    // more than once); the channel's memory bound ends the call before.
    arguments.SetMaxReceiveMessageSize(MAX_ANSWER_BYTES);
    arguments.SetInt(GRPC_ARG_MAX_METADATA_SIZE, MAX_ANSWER_METADATA_BYTES);
    memory.Resize(MAX_CHANNEL_MEMORY);
    arguments.SetResourceQuota(memory);
    auto created = grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), arguments);
    // A channel that has not tried to connect yet is idle; one in failure
    // right away could not be built from the text (an empty or malformed
    // target), and every call on it would fail for good.
    if (created->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        throw std::invalid_argument(
            fmt::format("grpcEndpoint \"{}\" is not a target a channel can be made to", endpoint));
    }
    channel = std::move(created);
    stub = std::make_unique<grpc::GenericStub>(channel);
}

void GrpcTelemetryClient::cancel() {
    std::lock_guard lock(callMutex);
    cancelled = true;
    if (callInProgress) callInProgress->TryCancel();
}

bool GrpcTelemetryClient::ready() { return channel && channel->GetState(true) == GRPC_CHANNEL_READY; }

void GrpcTelemetryClient::setCallDeadLine(grpc::ClientContext& context, std::uint64_t milliseconds) {
    auto const bounded = static_cast<std::int64_t>(std::min(milliseconds, MAX_CALL_TIMEOUT));
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(bounded));
}

grpc::Status GrpcTelemetryClient::send(SerializedRequest const& request, std::uint64_t timeout) {
    if (!stub) return {grpc::StatusCode::FAILED_PRECONDITION, "client not started"};
    auto const single = request.kind() == SerializedRequest::Kind::SingleValue;
    grpc::ClientContext context;
    setCallDeadLine(context, timeout);
    {
        std::lock_guard lock(callMutex);
        if (cancelled) return {grpc::StatusCode::CANCELLED, "the connector stops"};
        callInProgress = &context;
    }
    struct Done {
        GrpcTelemetryClient& client;
        ~Done() {
            std::lock_guard lock(client.callMutex);
            client.callInProgress = nullptr;
        }
    } done{*this};
    // A queue of the call's own, as a generated stub's blocking call has: the
    // call ends by its deadline at the latest, and nothing else waits on it.
    grpc::CompletionQueue queue;
    grpc::ByteBuffer reply;
    grpc::Status status;
    auto call = stub->PrepareUnaryCall(&context, single ? SINGLE_VALUE_METHOD : TIME_SERIES_METHOD, sendBuffer(request),
                                       &queue);
    call->StartCall();
    call->Finish(&reply, &status, &status);
    void* tag = nullptr;
    bool ok = false;
    if (!queue.Next(&tag, &ok) || tag != &status) {
        status = grpc::Status(grpc::StatusCode::INTERNAL, "the call ended without its answer");
    }
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return status;
}

}  // namespace OstrelIot::gRPCConnector
