#pragma once

#include "ChannelSecurity.hpp"
#include "ChunkCodec.hpp"
#include "TcpConnection.hpp"
#include "ostrel/opcua/ClientConfig.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace OstrelIot::OpcUa {

// One complete message received on the channel, its chunks joined.
struct ReceivedMessage {
    MessageType type = MessageType::Message;
    std::uint32_t requestId = 0;
    // Good, or why this one message failed while the channel stays usable:
    // the server aborted it, or it broke the size or chunk count limits.
    StatusCode status = StatusCodes::Good;
    std::string body;
};

// The secure conversation of one connection: UA TCP
// Hello/Acknowledge with buffer negotiation, then OPN, MSG and CLO messages
// split into and joined from chunks, with sequence numbers, request ids and
// the channel's security tokens, signed and encrypted when it is given a
// ChannelSecurity. It knows nothing of services: it moves encoded message
// bodies.
class SecureChannel {
public:
    SecureChannel(TransportLimits limits, ClientStatistics& statistics,
                  std::shared_ptr<WaitInterrupt const> interrupt = nullptr)
        : limits(limits), clientStatistics(statistics), connection(std::move(interrupt)) {}

    // Signs (and encrypts) everything from the OPN on; before connect.
    void secure(std::unique_ptr<ChannelSecurity> security) { channelSecurity = std::move(security); }
    ChannelSecurity const* security() const { return channelSecurity.get(); }

    // TCP connect, Hello, Acknowledge (or the server's Error).
    StatusCode connect(EndpointAddress const& address, std::string const& endpointUrl, Clock::time_point deadline);
    // Sends one message; BadRequestTooLarge (nothing sent) when it breaks
    // the server's message size or chunk count.
    StatusCode send(MessageType type, std::uint32_t requestId, std::string_view body, Clock::time_point deadline);
    // The next complete message. Anything else than Good means the channel
    // is unusable (BadTimeout aside, which only says nothing came in time).
    StatusCode receive(ReceivedMessage& message, Clock::time_point deadline);

    std::uint32_t nextRequestId();
    // The client nonce of the next OPN request (empty without security); the
    // channel keeps it for the keys of the token that answers it.
    ByteString newClientNonce();
    // Takes a token from an OPN response into use; the previous one stays
    // accepted for messages the server sent before it switched. With
    // security, derives the token's keys from the two nonces.
    StatusCode activateToken(ChannelSecurityToken const& token, ByteString const& serverNonce);
    std::uint32_t channelId() const { return secureChannelId; }
    std::uint32_t tokenId() const { return currentTokenId; }
    bool isOpen() const { return connection.isOpen(); }
    void close();
    // See TcpConnection::setInterruptGrace.
    void setInterruptGrace(std::chrono::milliseconds grace) { connection.setInterruptGrace(grace); }

private:
    // Handles one whole chunk at the front of the inbox; true when it
    // completed a message.
    StatusCode takeChunk(MessageHeader const& header, std::string_view rawHeader, std::string_view body,
                         ReceivedMessage& message, bool& complete);
    StatusCode checkSequence(std::uint32_t sequenceNumber);
    // The most body bytes all unfinished messages may hold together.
    std::size_t maxBufferedBytes() const;
    void dropPartial(std::uint32_t requestId);

    struct Partial {
        std::string body;
        std::uint32_t chunks = 0;
        bool tooLarge = false;
    };

    TransportLimits limits;
    ClientStatistics& clientStatistics;
    std::unique_ptr<ChannelSecurity> channelSecurity;
    ByteString clientNonce;
    // A secured chunk once checked and decrypted.
    std::string plainChunk;
    TcpConnection connection;
    std::string inbox;
    std::unordered_map<std::uint32_t, Partial> partialMessages;
    std::size_t partialBytes = 0;

    std::uint32_t sendChunkSize = MIN_BUFFER_SIZE;
    std::uint32_t remoteMaxMessageSize = 0;
    std::uint32_t remoteMaxChunkCount = 0;

    std::uint32_t secureChannelId = 0;
    std::uint32_t currentTokenId = 0;
    std::uint32_t previousTokenId = 0;
    std::uint32_t sendSequence = 0;
    std::uint32_t lastReceivedSequence = 0;
    bool anyReceived = false;
    std::uint32_t lastRequestId = 0;
};

}  // namespace OstrelIot::OpcUa
