// The UA TCP and secure conversation framing, byte by byte.
#include "ChunkCodec.hpp"

#include <gtest/gtest.h>

namespace OstrelIot::OpcUa {
namespace {

// Takes int values so that bytes above 0x7F can be written without a narrowing error, and keeps
// zero bytes, at which a plain string literal would end.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// The expected 45 bytes are 8 of header, five UInt32 fields (20), the URL's length (4) and its 13
// characters.
TEST(OpcUaChunkCodec, HelloCarriesTheLimitsAndTheUrl) {
    TransportLimits limits;
    limits.receiveBufferSize = 8192;
    limits.sendBufferSize = 16384;
    limits.maxMessageSize = 1 << 20;
    limits.maxChunkCount = 128;
    auto const hello = buildHello(limits, "opc.tcp://h:1");
    EXPECT_EQ(hello.substr(0, 4), "HELF");
    EXPECT_EQ(hello.size(), 8u + 20 + 4 + 13);
    auto const header = parseMessageHeader(hello, 65535);
    EXPECT_EQ(header.type, MessageType::Hello);
    EXPECT_EQ(header.size, hello.size());
    // Offset 12 skips the header and the protocol version. The numbers are little-endian: 8192 is
    // 0x2000 and so 00 20 00 00, 16384 is 0x4000 and so 00 40 00 00.
    EXPECT_EQ(hello.substr(12, 8), bytes({0x00, 0x20, 0, 0, 0x00, 0x40, 0, 0}));
    EXPECT_EQ(hello.substr(hello.size() - 13), "opc.tcp://h:1");
}

TEST(OpcUaChunkCodec, AcknowledgeAndErrorBodies) {
    // Five UInt32 fields, the protocol version first; the bytes 0, 0, 1, 0 are 65536.
    auto const ack = parseAcknowledge(bytes({0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0x40, 0, 0, 0, 0, 1, 0, 5, 0, 0, 0}));
    EXPECT_EQ(ack.receiveBufferSize, 8192u);
    EXPECT_EQ(ack.sendBufferSize, 16384u);
    EXPECT_EQ(ack.maxMessageSize, 65536u);
    EXPECT_EQ(ack.maxChunkCount, 5u);
    EXPECT_THROW(parseAcknowledge(bytes({0, 0, 0})), CodecError);

    // The status 0x80830000 with its lowest byte first, then the length 3 and the text.
    auto const error = parseError(bytes({0, 0, 0x83, 0x80, 3, 0, 0, 0, 'u', 'r', 'l'}));
    EXPECT_EQ(error.error, StatusCodes::BadTcpEndpointUrlInvalid);
    EXPECT_EQ(error.reason, "url");
}

TEST(OpcUaChunkCodec, HeadersOutsideTheRulesAreRefused) {
    EXPECT_THROW(parseMessageHeader("XYZF\x10\0\0\0", 65535), CodecError);
    EXPECT_THROW(parseMessageHeader(std::string("MSGX\x10\0\0\0", 8), 65535), CodecError);
    // A size of 4 would not even cover the eight header bytes themselves.
    EXPECT_THROW(parseMessageHeader(std::string("MSGF\x04\0\0\0", 8), 65535), CodecError);
    try {
        // The size bytes give 0x00010001 = 65537, two past the limit. The try block is needed to
        // look at the code, which EXPECT_THROW cannot do.
        parseMessageHeader(std::string("MSGF\x01\x00\x01\x00", 8), 65535);
        FAIL();
    } catch (CodecError const& error) {
        EXPECT_EQ(error.code(), StatusCodes::BadTcpMessageTooLarge);
    }
}

TEST(OpcUaChunkCodec, SecureChunksRoundTrip) {
    for (auto type : {MessageType::Message, MessageType::Open, MessageType::Close}) {
        std::string out;
        // Channel 7, token 3, sequence number 41, request 9. The payload's seven characters are
        // the 7 added to the overhead above.
        appendSecureChunk(out, type, 'C', 7, 3, 41, 9, "payload");
        EXPECT_EQ(out.size(), secureChunkOverhead(type) + 7);
        auto const header = parseMessageHeader(out, 65535);
        EXPECT_EQ(header.type, type);
        EXPECT_EQ(header.chunkType, 'C');
        EXPECT_EQ(header.size, out.size());
        auto const chunk = parseSecureChunk(type, std::string_view(out).substr(MESSAGE_HEADER_SIZE));
        EXPECT_EQ(chunk.channelId, 7u);
        EXPECT_EQ(chunk.sequenceNumber, 41u);
        EXPECT_EQ(chunk.requestId, 9u);
        EXPECT_EQ(chunk.payload, "payload");
        // An OPN chunk names its security policy where the other types carry a token id, so the
        // token passed in is not expected back.
        if (type == MessageType::Open) {
            EXPECT_EQ(chunk.securityPolicyUri, SECURITY_POLICY_NONE);
        } else {
            EXPECT_EQ(chunk.tokenId, 3u);
        }
    }
    // Six bytes hold the channel id and half of the token id.
    EXPECT_THROW(parseSecureChunk(MessageType::Message, bytes({1, 0, 0, 0, 2, 0})), CodecError);
}

}  // namespace
}  // namespace OstrelIot::OpcUa
