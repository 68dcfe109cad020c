/*
 * Builds and takes apart UA TCP messages. A writer reserves the eight header bytes with
 * beginMessage, encodes the body behind them and has finishMessage fill in the size, which is
 * known only then. For reading, parseMessageHeader judges the first eight bytes, and the type it
 * finds tells parseSecureChunk which security header to expect. Nothing is kept between calls, and
 * malformed input ends in an exception.
 */
#include "ChunkCodec.hpp"

#include <fmt/format.h>

#include <cstring>

namespace OstrelIot::OpcUa {

namespace {

struct TypeName {
    char const* text;
    MessageType type;
};

// Serves both directions. Each text must be three characters long, since reading compares and
// writing copies exactly three bytes.
constexpr TypeName TYPES[] = {
    {"HEL", MessageType::Hello},        {"ACK", MessageType::Acknowledge}, {"ERR", MessageType::Error},
    {"RHE", MessageType::ReverseHello}, {"OPN", MessageType::Open},        {"MSG", MessageType::Message},
    {"CLO", MessageType::Close},
};

char const* typeText(MessageType type) {
    for (auto const& entry : TYPES) {
        if (entry.type == type) {
            return entry.text;
        }
    }
    return "MSG";
}

// The header's size field is patched once the chunk is complete.
std::size_t beginMessage(std::string& out, MessageType type, char chunkType) {
    // An offset stays valid when the string reallocates, and out may already hold earlier chunks,
    // so start need not be 0.
    std::size_t const start = out.size();
    out.append(typeText(type), 3);
    out.push_back(chunkType);
    out.append(4, '\0');
    return start;
}

void finishMessage(std::string& out, std::size_t start) {
    // The size counts from start, header included, and goes out lowest byte first: 300 (0x012C)
    // becomes 2C 01 00 00.
    auto const size = static_cast<std::uint32_t>(out.size() - start);
    for (int i = 0; i < 4; ++i) {
        out[start + 4 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
}

}  // namespace

MessageHeader parseMessageHeader(std::string_view eightBytes, std::uint32_t maxChunkSize) {
    // Comes first because the comparison and the index below read the bytes unchecked.
    if (eightBytes.size() < MESSAGE_HEADER_SIZE) {
        BinaryDecoder::fail("message header too short");
    }
    MessageHeader header;
    bool known = false;
    for (auto const& entry : TYPES) {
        if (std::memcmp(eightBytes.data(), entry.text, 3) == 0) {
            header.type = entry.type;
            known = true;
        }
    }
    if (!known) {
        throw CodecError(StatusCodes::BadTcpMessageTypeInvalid, "unknown message type");
    }
    header.chunkType = eightBytes[3];
    if (header.chunkType != 'F' && header.chunkType != 'C' && header.chunkType != 'A') {
        throw CodecError(StatusCodes::BadTcpMessageTypeInvalid, "unknown chunk type");
    }
    BinaryDecoder decoder(eightBytes.substr(4, 4));
    header.size = decoder.readUInt32();
    // A size of 8 is a message without a body and passes; anything smaller could not cover the
    // header already read.
    if (header.size < MESSAGE_HEADER_SIZE) {
        BinaryDecoder::fail("message size below its header");
    }
    // The limit itself still passes: with 8192 allowed, 8192 is accepted and 8193 refused.
    if (header.size > maxChunkSize) {
        throw CodecError(StatusCodes::BadTcpMessageTooLarge,
                         fmt::format("chunk of {} bytes exceeds the receive buffer of {}", header.size, maxChunkSize));
    }
    return header;
}

AcknowledgeMessage parseAcknowledge(std::string_view body) {
    BinaryDecoder decoder(body);
    AcknowledgeMessage ack;
    // The order of these reads is the wire order. The values are taken as the peer sent them;
    // MIN_BUFFER_SIZE is not applied here.
    ack.protocolVersion = decoder.readUInt32();
    ack.receiveBufferSize = decoder.readUInt32();
    ack.sendBufferSize = decoder.readUInt32();
    ack.maxMessageSize = decoder.readUInt32();
    ack.maxChunkCount = decoder.readUInt32();
    return ack;
}

ErrorMessage parseError(std::string_view body) {
    BinaryDecoder decoder(body);
    ErrorMessage error;
    error.error = decoder.readUInt32();
    error.reason = decoder.readString();
    return error;
}

std::string buildHello(TransportLimits const& limits, std::string const& endpointUrl) {
    std::string out;
    auto const start = beginMessage(out, MessageType::Hello, 'F');
    BinaryEncoder e(out);
    e.writeUInt32(0);  // protocol version
    e.writeUInt32(limits.receiveBufferSize);
    e.writeUInt32(limits.sendBufferSize);
    e.writeUInt32(limits.maxMessageSize);
    e.writeUInt32(limits.maxChunkCount);
    e.writeString(endpointUrl);
    finishMessage(out, start);
    return out;
}

// The payload refers to the bytes of body, which must therefore outlive the chunk returned, while
// the policy URI is a copy.
SecureChunk parseSecureChunk(MessageType type, std::string_view body) {
    BinaryDecoder decoder(body);
    SecureChunk chunk;
    chunk.channelId = decoder.readUInt32();
    if (type == MessageType::Open) {
        chunk.securityPolicyUri = decoder.readString();
        (void)decoder.readString();  // sender certificate
        (void)decoder.readString();  // receiver certificate thumbprint
    } else if (type == MessageType::Message || type == MessageType::Close) {
        chunk.tokenId = decoder.readUInt32();
    } else {
        BinaryDecoder::fail("not a secure conversation message");
    }
    chunk.sequenceNumber = decoder.readUInt32();
    chunk.requestId = decoder.readUInt32();
    chunk.payload = body.substr(decoder.position());
    return chunk;
}

std::size_t secureChunkOverhead(MessageType type) {
    // Both results must stay in step with what appendSecureChunk writes ahead of the payload.
    if (type == MessageType::Open) {
        // Header, channel id, policy URI (length + text), two null byte
        // strings, sequence header.
        return MESSAGE_HEADER_SIZE + 4 + 4 + std::strlen(SECURITY_POLICY_NONE) + 4 + 4 + 8;
    }
    // 8 + 4 + 4 + 8 = 24 bytes, so a chunk of 8192 leaves 8168 for the payload.
    return SYMMETRIC_CHUNK_OVERHEAD;
}

void appendSecureChunk(std::string& out, MessageType type, char chunkType, std::uint32_t channelId,
                       std::uint32_t tokenId, std::uint32_t sequenceNumber, std::uint32_t requestId,
                       std::string_view payload) {
    // A payload of 10 bytes in a MSG chunk gives a size field of 34. Splitting a larger message
    // into chunks is left to the caller, and tokenId is ignored for OPN.
    auto const start = beginMessage(out, type, chunkType);
    BinaryEncoder e(out);
    e.writeUInt32(channelId);
    if (type == MessageType::Open) {
        e.writeString(SECURITY_POLICY_NONE);
        e.writeInt32(-1);  // no sender certificate
        e.writeInt32(-1);  // no receiver thumbprint
    } else {
        e.writeUInt32(tokenId);
    }
    e.writeUInt32(sequenceNumber);
    e.writeUInt32(requestId);
    e.writeRaw(payload);
    finishMessage(out, start);
}

}  // namespace OstrelIot::OpcUa
