#pragma once

// The UA TCP and secure conversation framing: message headers, Hello,
// Acknowledge and Error messages, and the headers of OPN, MSG and CLO
// chunks. Pure functions over bytes, so that the fuzz target reaches them
// without a socket.

#include "ostrel/opcua/BinaryCodec.hpp"
#include "ostrel/opcua/ClientConfig.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace OstrelIot::OpcUa {

enum class MessageType : std::uint8_t { Hello, Acknowledge, Error, ReverseHello, Open, Message, Close };

inline constexpr std::size_t MESSAGE_HEADER_SIZE = 8;
// Message header, secure channel id, token id, sequence number, request id.
inline constexpr std::size_t SYMMETRIC_CHUNK_OVERHEAD = 8 + 4 + 4 + 8;
// The smallest buffer sizes a peer may announce.
inline constexpr std::uint32_t MIN_BUFFER_SIZE = 8192;

struct MessageHeader {
    MessageType type = MessageType::Message;
    char chunkType = 'F';    // 'F' final, 'C' continued, 'A' abort
    std::uint32_t size = 0;  // of the whole chunk, header included
};

// Throws CodecError for an unknown message type or chunk type, and for a
// size below the header's own or above maxChunkSize.
MessageHeader parseMessageHeader(std::string_view eightBytes, std::uint32_t maxChunkSize);

struct AcknowledgeMessage {
    std::uint32_t protocolVersion = 0;
    std::uint32_t receiveBufferSize = 0;
    std::uint32_t sendBufferSize = 0;
    std::uint32_t maxMessageSize = 0;
    std::uint32_t maxChunkCount = 0;
};

struct ErrorMessage {
    StatusCode error = StatusCodes::Good;
    std::string reason;
};

// The bodies below are the bytes after the 8-byte message header.
AcknowledgeMessage parseAcknowledge(std::string_view body);
ErrorMessage parseError(std::string_view body);
std::string buildHello(TransportLimits const& limits, std::string const& endpointUrl);

// One chunk of OPN, MSG or CLO, its headers taken apart.
struct SecureChunk {
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;      // MSG and CLO
    std::string securityPolicyUri;  // OPN
    std::uint32_t sequenceNumber = 0;
    std::uint32_t requestId = 0;
    std::string_view payload;  // views into the body given
};

SecureChunk parseSecureChunk(MessageType type, std::string_view body);

// Appends one chunk with the None policy: asymmetric security header for
// OPN, token id for MSG and CLO.
void appendSecureChunk(std::string& out, MessageType type, char chunkType, std::uint32_t channelId,
                       std::uint32_t tokenId, std::uint32_t sequenceNumber, std::uint32_t requestId,
                       std::string_view payload);

// Chunk overhead before the payload for a message of this type (None policy).
std::size_t secureChunkOverhead(MessageType type);

}  // namespace OstrelIot::OpcUa
