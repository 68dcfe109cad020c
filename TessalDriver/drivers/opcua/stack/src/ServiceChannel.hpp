#pragma once

// The client's secure channel as its services use it: request and reply
// matched by request id within the configured timeout, the channel's token
// and its renewal, the session's authentication token and the connection
// states the owner is told about.
#include "SecureChannel.hpp"
#include "ostrel/opcua/ClientConfig.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"

#include <chrono>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace OstrelIot::OpcUa {

// Decodes a response body: the expected type, or the ServiceFault a server
// sends instead of any response.
template <typename Response>
Response decodeResponse(std::string const& body, std::size_t memoryBudget = BinaryDecoder::DEFAULT_MEMORY_BUDGET) {
    Response response;
    try {
        BinaryDecoder decoder(body);
        decoder.setMemoryBudget(memoryBudget);
        NodeId typeId;
        decode(decoder, typeId);
        if (typeId == NodeId(0, Response::BINARY_ENCODING_ID)) {
            decode(decoder, response);
        } else if (typeId == NodeId(0, ServiceFault::BINARY_ENCODING_ID)) {
            decode(decoder, response.responseHeader);
            if (isGood(response.responseHeader.serviceResult)) {
                response.responseHeader.serviceResult = StatusCodes::BadUnexpectedError;
            }
        } else {
            response = Response();
            response.responseHeader.serviceResult = StatusCodes::BadUnknownResponse;
        }
    } catch (CodecError const& error) {
        response = Response();
        response.responseHeader.serviceResult = error.code();
    }
    return response;
}

// The services whose answer carries one result per item of the request, in
// the request's order: the results are paired with the items by position,
// so an answer with another count is refused whole. Nothing for the others.
template <typename Request>
std::optional<std::size_t> resultsExpected(Request const&) {
    return std::nullopt;
}
inline std::optional<std::size_t> resultsExpected(ReadRequest const& request) { return request.nodesToRead.size(); }
inline std::optional<std::size_t> resultsExpected(WriteRequest const& request) { return request.nodesToWrite.size(); }
inline std::optional<std::size_t> resultsExpected(BrowseRequest const& request) { return request.nodesToBrowse.size(); }
inline std::optional<std::size_t> resultsExpected(CreateMonitoredItemsRequest const& request) {
    return request.itemsToCreate.size();
}
inline std::optional<std::size_t> resultsExpected(DeleteSubscriptionsRequest const& request) {
    return request.subscriptionIds.size();
}

// What the channel hands on: the replies no call waits for, and the end of
// the session (the subscriptions end with it).
class IServiceChannelEvents {
public:
    virtual ~IServiceChannelEvents() = default;
    // A service message that is not the reply a call waits for: a Publish
    // response, or the late reply of a request given up earlier.
    virtual StatusCode takeUnawaited(ReceivedMessage& message) = 0;
    virtual void sessionEnded() = 0;
};

class ServiceChannel {
public:
    using TimePoint = Clock::time_point;
    // A few hundred ms: long for a server on the same network to answer,
    // short beside a stop's bound of seconds.
    static constexpr std::chrono::milliseconds SESSION_CLOSE_GRACE{300};
    // What one result of an answer may take in memory once decoded: the
    // allowance of an answer with one result per item is this times the
    // items asked for (at most the decoder's own limit). An empty data value
    // is one byte on the wire and a hundred in memory: without it a Read of
    // two nodes answered with a million results took over 100 MB.
    static constexpr std::size_t MAX_DECODED_BYTES_PER_RESULT = 4u << 20;

    ServiceChannel(ClientConfig& config, ClientStatistics& statistics, IServiceChannelEvents& events)
        : clientConfig(config), clientStatistics(statistics), events(events) {}

    // The waits of every connection from the next one on end with it.
    void interruptWith(std::shared_ptr<WaitInterrupt const> interrupt) { waitInterrupt = std::move(interrupt); }
    // For every other connection made on the channel's behalf (the
    // discovery of a secured one): its waits end with the same stop.
    std::shared_ptr<WaitInterrupt const> const& interruptOfWaits() const { return waitInterrupt; }
    // A new connection (TCP, Hello, Acknowledge) with that security; the
    // session of the previous one is gone.
    StatusCode connect(EndpointAddress const& address, std::string const& endpointUrl,
                       std::unique_ptr<ChannelSecurity> security);
    // The OPN exchange that opens the channel on the connection.
    StatusCode openChannel();
    // CLO and the end of the connection; no reply comes to a CLO.
    void close();
    // Drops a connection that is closed already.
    void release() { secureChannel.reset(); }
    bool isOpen() const { return secureChannel && secureChannel->isOpen(); }
    ChannelSecurity const* security() const { return secureChannel ? secureChannel->security() : nullptr; }

    // Sends the request and waits for its response, renewing the token
    // first when that is due. A session the server no longer knows ends
    // here.
    template <typename Response, typename Request>
    Response call(Request& request);
    // Sends a request whose reply is taken whenever it arrives, by the
    // events' takeUnawaited; on failure the channel is closed.
    StatusCode post(std::string const& body, std::uint32_t& requestId);
    void fillHeader(RequestHeader& header);
    // An OPN request for that channel: this one, or one of its own (the
    // discovery channel of a secured connection).
    std::string encodeOpenRequest(SecureChannel& channel, SecurityTokenRequestType type);

    // Waits until then for a message of the server: the owner's loop.
    StatusCode receive(ReceivedMessage& message, TimePoint until) { return secureChannel->receive(message, until); }
    // A message that is not the reply a call waits for: a token renewal, or
    // what the events take.
    StatusCode takeUnsolicited(ReceivedMessage& message);
    StatusCode renewIfDue();
    TimePoint renewAt() const { return renewDeadline; }

    // The server no longer knows the session: the answer to any call after
    // the session timed out or was closed on the server's side.
    static bool sessionLost(StatusCode code);
    void setAuthenticationToken(NodeId token) { authenticationToken = std::move(token); }
    bool hasAuthenticationToken() const { return !authenticationToken.isNull(); }
    // From the CreateSession request until the session is closed the server
    // holds a session of ours, which outlives the channel for its whole
    // timeout unless closed: an interrupt meanwhile ends the waits only after
    // SESSION_CLOSE_GRACE, time for the CreateSession reply and CloseSession.
    void guardSession(bool guarded);
    // Whether the owner gave the interrupt: no new request goes out then,
    // only the CloseSession of a guarded session.
    bool interrupted() const { return waitInterrupt && waitInterrupt->given(); }
    // The server no longer knows the session: the channel stays.
    void endSession(StatusCode status);
    // Ends channel and session after a failure and reports it.
    void fail(StatusCode status);
    // After an interrupt: the server may hold a session of ours that could
    // not be closed in the time the interrupt left.
    void logSessionLeftOnServer(std::string_view why) const;
    void setStates(SecureChannelState channel, SessionState session, StatusCode status);
    SecureChannelState channelState() const { return currentChannelState; }
    SessionState sessionState() const { return currentSessionState; }
    StatusCode connectStatus() const { return lastConnectStatus; }
    void log(LogLevel level, std::string_view text) const;

private:
    // An answer that is not one result per item: the whole answer is
    // refused, with a line.
    void refuseAnswer(std::size_t expected, std::size_t received, ResponseHeader& header) const;

    struct Reply {
        std::string body;
    };

    // Sends a message and waits for the reply with its request id, handling
    // token renewals that arrive meanwhile.
    StatusCode exchange(MessageType type, std::string const& body, Reply& reply);
    StatusCode awaitReply(std::uint32_t requestId, TimePoint deadline, Reply& reply);
    // After a call ran out of time, before the channel closes: CloseSession,
    // waiting at most SESSION_CLOSE_GRACE for its answer.
    void closeSessionAfterTimeout();
    StatusCode sendTokenRenewal();
    // The answer to the renewal sent earlier, arriving inside a later call;
    // BadConnectionClosed when it ends the channel.
    StatusCode takeRenewal(ReceivedMessage const& message);
    void takeOpenResponse(std::string const& body);
    void forgetToken();

    ClientConfig& clientConfig;
    ClientStatistics& clientStatistics;
    IServiceChannelEvents& events;
    std::unique_ptr<SecureChannel> secureChannel;
    std::shared_ptr<WaitInterrupt const> waitInterrupt;
    SecureChannelState currentChannelState = SecureChannelState::Fresh;
    SessionState currentSessionState = SessionState::Closed;
    StatusCode lastConnectStatus = StatusCodes::Good;
    NodeId authenticationToken;
    bool sessionGuarded = false;
    std::uint32_t requestHandle = 0;
    TimePoint renewDeadline = TimePoint::max();
    std::uint32_t renewRequestId = 0;
};

inline Clock::time_point deadlineAfter(std::uint32_t milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

template <typename Response, typename Request>
Response ServiceChannel::call(Request& request) {
    Response response;
    if (!isOpen() || (interrupted() && !std::is_same_v<Request, CloseSessionRequest>)) {
        response.responseHeader.serviceResult = StatusCodes::BadConnectionClosed;
        return response;
    }
    if (auto status = renewIfDue(); status != StatusCodes::Good) {
        response.responseHeader.serviceResult = status;
        return response;
    }
    fillHeader(request.requestHeader);
    std::string body;
    BinaryEncoder encoder(body);
    try {
        encodeMessage(encoder, request);
    } catch (CodecError const& error) {
        response.responseHeader.serviceResult = error.code();
        return response;
    }
    Reply reply;
    if (auto status = exchange(MessageType::Message, body, reply); status != StatusCodes::Good) {
        response.responseHeader.serviceResult = status;
        return response;
    }
    auto const expected = resultsExpected(request);
    std::size_t budget = BinaryDecoder::DEFAULT_MEMORY_BUDGET;
    if (expected) {
        budget = std::min(budget, std::max<std::size_t>(*expected, 1) * MAX_DECODED_BYTES_PER_RESULT);
    }
    response = decodeResponse<Response>(reply.body, budget);
    if constexpr (requires { response.results.size(); }) {
        if (expected && isGood(response.responseHeader.serviceResult) && response.results.size() != *expected) {
            refuseAnswer(*expected, response.results.size(), response.responseHeader);
            response.results.clear();
        }
    }
    if (response.responseHeader.serviceResult == StatusCodes::BadEncodingLimitsExceeded) {
        log(LogLevel::Error,
            "The server's answer would take more memory than its request allows: the answer is "
            "refused");
    }
    if (sessionLost(response.responseHeader.serviceResult) && currentSessionState == SessionState::Activated) {
        endSession(response.responseHeader.serviceResult);
    }
    return response;
}

}  // namespace OstrelIot::OpcUa
