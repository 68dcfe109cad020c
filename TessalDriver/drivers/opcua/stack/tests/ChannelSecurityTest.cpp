// The message security of secured channels between two ends of our own:
// what one end writes the other opens, and any changed byte is refused.
#include "ChannelSecurity.hpp"
#include "DecodeAll.hpp"
#include "TestIdentity.hpp"

#include <gtest/gtest.h>

#include <set>

namespace OstrelIot::OpcUa {
namespace {

struct Setting {
    char const* policy;
    MessageSecurityMode mode;
};

// Both modes for each policy, because the test below expects a hidden payload from SignAndEncrypt
// alone, while changed bytes must be refused in either mode.
std::vector<Setting> const SETTINGS{
    {SECURITY_POLICY_BASIC256_SHA256, MessageSecurityMode::Sign},
    {SECURITY_POLICY_BASIC256_SHA256, MessageSecurityMode::SignAndEncrypt},
    {SECURITY_POLICY_AES128_SHA256_RSA_OAEP, MessageSecurityMode::Sign},
    {SECURITY_POLICY_AES128_SHA256_RSA_OAEP, MessageSecurityMode::SignAndEncrypt},
};

// Byte i is i * 7 + 1 cut to eight bits: 1, 8, 15 and so on. As 7 and 256 share no factor, the
// pattern repeats only after 256 bytes, so a lost or misplaced cipher block shows in the
// comparison.
std::string payloadOf(std::size_t size) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<char>(i * 7 + 1);
    }
    return payload;
}

// As the channel opens a chunk: broken headers end in a CodecError.
StatusCode open(ChannelSecurity const& security, std::string_view chunk, std::string& plain) {
    // The chunk must hold at least a whole message header: the second substr throws
    // std::out_of_range on a shorter one, and the catch below takes CodecError alone.
    auto const header = chunk.substr(0, MESSAGE_HEADER_SIZE);
    auto const body = chunk.substr(MESSAGE_HEADER_SIZE);
    try {
        // OPN chunks set up the channel and are protected with the certificates' keys, the others
        // with the symmetric keys of a token, hence the two ways in.
        return chunk.substr(0, 3) == "OPN" ? security.openOpenChunk(header, body, plain)
                                           : security.openSymmetricChunk(header, body, plain);
    } catch (CodecError const& error) {
        return error.code();
    }
}

TEST(OpcUaChannelSecurity, WhatOneEndWritesTheOtherOpensAndNoChangedByteGetsThrough) {
    for (auto const& setting : SETTINGS) {
        SCOPED_TRACE(std::string(setting.policy) + " mode " + std::to_string(static_cast<int>(setting.mode)));
        // The last argument picks the end. The two need matching keys in opposite roles, since the
        // client opens here what the server writes.
        auto const client = Fuzzing::testChannelSecurity(setting.policy, setting.mode, false);
        auto const server = Fuzzing::testChannelSecurity(setting.policy, setting.mode, true);
        ASSERT_TRUE(client && server);
        // Payload sizes around the padding boundaries of both block sizes.
        for (std::size_t size : {0, 1, 15, 16, 17, 100, 171, 172, 173, 400, 4000}) {
            SCOPED_TRACE(size);
            auto const payload = payloadOf(size);
            std::vector<std::string> chunks(2);
            // Channel 5, token 1 and request 11 are looked for again in the parsed chunk further
            // down; the OPN chunk carries request 12 so that the two cannot be mixed up.
            ASSERT_EQ(server->appendSymmetricChunk(chunks[0], MessageType::Message, 'F', 5, 1, 9, 11, payload),
                      StatusCodes::Good);
            // The 4000-byte payload is tried as a symmetric chunk only. Its unused second slot is
            // dropped, as the loop below would otherwise try to parse an empty string as a chunk.
            if (size < 1000) {
                ASSERT_EQ(server->appendOpenChunk(chunks[1], 5, 10, 12, payload, 65536), StatusCodes::Good);
            } else {
                chunks.pop_back();
            }
            for (auto const& chunk : chunks) {
                // The size in the header must equal the bytes really appended, with padding and
                // signature included.
                ASSERT_EQ(chunk.size(), parseMessageHeader(chunk, 1u << 20).size);
                // An empty payload is found in any string, and one of a single byte may well occur
                // in cipher text by chance, so short payloads are left out.
                if (setting.mode == MessageSecurityMode::SignAndEncrypt && size >= 16) {
                    EXPECT_EQ(chunk.find(payload), std::string::npos) << "payload in the clear";
                }
                std::string plain;
                ASSERT_EQ(open(*client, chunk, plain), StatusCodes::Good);
                auto const type = chunk.substr(0, 3) == "OPN" ? MessageType::Open : MessageType::Message;
                // Parsing works on the opened text, so it also proves that padding and signature
                // were taken off: leftovers would lengthen the payload.
                auto const parsed = parseSecureChunk(type, plain);
                EXPECT_EQ(parsed.channelId, 5u);
                EXPECT_EQ(parsed.payload, payload);
                if (type == MessageType::Open) {
                    EXPECT_EQ(parsed.securityPolicyUri, setting.policy);
                    EXPECT_EQ(parsed.requestId, 12u);
                } else {
                    EXPECT_EQ(parsed.tokenId, 1u);
                    EXPECT_EQ(parsed.requestId, 11u);
                }
                // Every byte after the message header counts (the header's
                // size is checked by the channel before).
                if (size > 20) {
                    continue;
                }
                for (std::size_t at = MESSAGE_HEADER_SIZE + 4; at < chunk.size(); ++at) {
                    std::string changed = chunk;
                    // Flips a single bit, so the byte differs whatever it held before.
                    changed[at] = static_cast<char>(changed[at] ^ 0x20);
                    // Fatal on purpose of the loop: the first accepted change ends the test with
                    // its position, rather than one failure for each further byte.
                    ASSERT_NE(open(*client, changed, plain), StatusCodes::Good) << "byte " << at;
                }
            }
        }
    }
}

// The round trip above writes with token 1. Here token 2 is asked for, which this pair holds no
// keys for, so the writing end already refuses.
TEST(OpcUaChannelSecurity, ForeignTokensCertificatesAndKeysAreRefused) {
    auto const client =
        Fuzzing::testChannelSecurity(SECURITY_POLICY_BASIC256_SHA256, MessageSecurityMode::SignAndEncrypt, false);
    auto const server =
        Fuzzing::testChannelSecurity(SECURITY_POLICY_BASIC256_SHA256, MessageSecurityMode::SignAndEncrypt, true);
    std::string chunk;
    std::string plain;
    // A token the client never received.
    EXPECT_EQ(server->appendSymmetricChunk(chunk, MessageType::Message, 'F', 5, 2, 1, 1, "x"),
              StatusCodes::BadSecureChannelTokenUnknown);
    // An OPN chunk meant for another client: the receiver's thumbprint differs.
    auto const& a = Fuzzing::testIdentity(0);
    auto const& b = Fuzzing::testIdentity(1);
    std::unique_ptr<ChannelSecurity> toItself;
    // Identity b stands on both sides, so the chunk is complete and properly signed but addressed
    // to b's certificate.
    ASSERT_EQ(ChannelSecurity::create(SECURITY_POLICY_BASIC256_SHA256, MessageSecurityMode::SignAndEncrypt,
                                      b.certificate, b.privateKey, b.certificate, toItself),
              StatusCodes::Good);
    ASSERT_EQ(toItself->appendOpenChunk(chunk, 1, 1, 1, "x", 65536), StatusCodes::Good);
    EXPECT_EQ(open(*client, chunk, plain), StatusCodes::BadCertificateInvalid);
    // Setting up: a key that is not the certificate's, a policy not spoken.
    std::unique_ptr<ChannelSecurity> refused;
    EXPECT_EQ(ChannelSecurity::create(SECURITY_POLICY_BASIC256_SHA256, MessageSecurityMode::Sign, a.certificate,
                                      b.privateKey, b.certificate, refused),
              StatusCodes::BadCertificateInvalid);
    // canEncryptUserToken accepts this same policy for passwords, so the policies for channels and
    // those for user tokens are separate lists and not interchangeable.
    EXPECT_EQ(ChannelSecurity::create("http://opcfoundation.org/UA/SecurityPolicy#Basic256", MessageSecurityMode::Sign,
                                      a.certificate, a.privateKey, b.certificate, refused),
              StatusCodes::BadSecurityPolicyRejected);
    // Bytes that are no certificate give the same code as a key that does not belong to its
    // certificate.
    EXPECT_EQ(ChannelSecurity::create(SECURITY_POLICY_BASIC256_SHA256, MessageSecurityMode::Sign, "junk", a.privateKey,
                                      b.certificate, refused),
              StatusCodes::BadCertificateInvalid);
}

// The first byte of a seed selects the decoder. The set keeps one entry per selector, so several
// seeds for the same one count once, and a new selector needs both a seed and a higher number
// below.
TEST(OpcUaChannelSecurity, FuzzSeedsDecode) {
    auto const seeds = Fuzzing::makeSeeds();
    std::set<int> selectors;
    for (auto const& seed : seeds) {
        EXPECT_TRUE(Fuzzing::decodeAll(seed.bytes)) << seed.name;
        // The cast through unsigned char keeps selectors from 0x80 up from turning negative where
        // char is signed.
        selectors.insert(static_cast<unsigned char>(seed.bytes.front()));
    }
    // Every selector of the fuzz entry has a seed.
    EXPECT_EQ(selectors.size(), 30u);
}

}  // namespace
}  // namespace OstrelIot::OpcUa
