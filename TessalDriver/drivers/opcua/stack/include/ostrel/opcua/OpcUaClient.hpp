#pragma once

#include "ostrel/opcua/BuiltinTypes.hpp"
#include "ostrel/opcua/ClientConfig.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"
#include "ostrel/opcua/StatusCode.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace OstrelIot::OpcUa {

class SecureChannel;
struct ReceivedMessage;
enum class MessageType : std::uint8_t;

// A client of one OPC UA server over "opc.tcp" with the None security
// policy: one secure channel and one session. Everything runs on the
// caller's thread: the network is only worked on inside the calls (connect,
// the services, runIterate), which block for at most the configured timeout
// per request. Not safe for use from several threads at once.
//
// Service calls answer a response whose serviceResult carries a failure of
// the call as a whole (the server's ServiceFault, a timeout, a lost
// connection); the value helpers answer a single status code.
class OpcUaClient {
public:
    explicit OpcUaClient(ClientConfig config = {});
    ~OpcUaClient();
    OpcUaClient(OpcUaClient const&) = delete;
    OpcUaClient& operator=(OpcUaClient const&) = delete;

    // The settings used by the next connect; the state callback applies at once.
    ClientConfig& config() { return config_; }
    // Puts the settings back to their defaults (the state callback too).
    void resetConfig();

    // Opens channel and session with the configured identity. A client that
    // is connected already answers Good at once.
    StatusCode connect(std::string const& endpointUrl);
    // Sets the identity to user name and password, then connects.
    StatusCode connectUsername(std::string const& endpointUrl, std::string const& userName,
                               std::string const& password);
    // Closes session and channel; a client that is not connected answers Good.
    StatusCode disconnect();

    // The request's header is filled in here; the rest is sent as it is, so
    // a poller can keep one request and send it again and again.
    ReadResponse read(ReadRequest& request);
    ReadResponse read(ReadRequest&& request) { return read(request); }
    WriteResponse write(WriteRequest& request);
    WriteResponse write(WriteRequest&& request) { return write(request); }

    // The Value attribute of one node: the service result, or when that is
    // Good the status of the value. An empty value reads as an empty variant.
    StatusCode readValueAttribute(NodeId const& nodeId, Variant& value);
    // Writes the Value attribute of one node: the service result, or when
    // that is Good the result of the one write.
    StatusCode writeValueAttribute(NodeId const& nodeId, Variant const& value);

    // Works on the connection for up to timeoutMs: receives what the server
    // sends, notices a lost connection and renews the channel token in time.
    StatusCode runIterate(std::uint32_t timeoutMs);

    SecureChannelState channelState() const { return channelState_; }
    SessionState sessionState() const { return sessionState_; }
    StatusCode connectStatus() const { return connectStatus_; }
    ClientStatistics statistics() const;
    // The endpoint the session was opened on (empty before the first connect).
    EndpointDescription const& endpoint() const { return endpoint_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Reply;

    template <typename Response, typename Request> Response call(Request& request);
    // Sends a message and waits for the reply with its request id, handling
    // token renewals that arrive meanwhile.
    StatusCode exchange(MessageType type, std::string const& body, Reply& reply);
    StatusCode awaitReply(std::uint32_t requestId, TimePoint deadline, Reply& reply);
    std::string encodeOpenRequest(SecurityTokenRequestType type);
    StatusCode openChannel();
    StatusCode sendTokenRenewal();
    StatusCode renewIfDue();
    // The answer to the renewal sent earlier, arriving inside a later call;
    // BadConnectionClosed when it ends the channel.
    StatusCode takeRenewal(ReceivedMessage const& message);
    void takeOpenResponse(std::string const& body);
    StatusCode openSession(std::string const& endpointUrl);
    ExtensionObject identityToken(EndpointDescription const& endpoint, UserTokenPolicy const& policy,
                                  ByteString const& serverNonce, ByteString const& serverCertificate,
                                  StatusCode& status) const;
    void closeSessionQuietly();
    // Ends channel and session after a failure and reports it.
    void fail(StatusCode status);
    void setStates(SecureChannelState channel, SessionState session, StatusCode status);
    void fillHeader(RequestHeader& header);

    ClientConfig config_;
    std::unique_ptr<SecureChannel> channel_;
    SecureChannelState channelState_ = SecureChannelState::Fresh;
    SessionState sessionState_ = SessionState::Closed;
    StatusCode connectStatus_ = StatusCodes::Good;
    NodeId authenticationToken_;
    EndpointDescription endpoint_;
    std::uint32_t requestHandle_ = 0;
    TimePoint renewAt_ = TimePoint::max();
    std::uint32_t renewRequestId_ = 0;
    ClientStatistics statistics_;
};

}  // namespace OstrelIot::OpcUa
