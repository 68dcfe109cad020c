/*
 * Runs one untrusted byte string through one decoder of the client stack and tells whether it was
 * accepted. The first byte selects the decoder; values and service messages are also encoded
 * again, while chunk, acknowledge and error inputs are only parsed. Secured chunks pass through a
 * client-end channel first, built from the two test identities and fixed nonces, and their plain
 * text is then parsed like any other chunk. Refusals travel as CodecError up to decodeAll, which
 * turns them into false.
 */
#include "DecodeAll.hpp"

#include "ChunkCodec.hpp"
#include "TestIdentity.hpp"
#include "ostrel/opcua/BinaryCodec.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"

namespace OstrelIot::OpcUa::Fuzzing {

namespace {

// Reads a bare value with no type id in front. Bytes left over after the value are not looked at.
template <typename T>
void decodeAs(std::string_view bytes) {
    BinaryDecoder decoder(bytes);
    T value{};
    decode(decoder, value);
    // What was decoded must encode again without failing.
    (void)encodeToBytes(value);
}

// Reads a type id and then the body, the layout encodeMessage writes. The id is only stepped over:
// the selector has already fixed Message, so it is not compared with the type being decoded.
template <typename Message>
void decodeMessage(std::string_view bytes) {
    BinaryDecoder decoder(bytes);
    NodeId typeId;
    decode(decoder, typeId);
    Message message;
    decode(decoder, message);
    std::string out;
    BinaryEncoder encoder(out);
    encodeMessage(encoder, message);
}

// A secured chunk (message header first) as the client end opens it.
void openSecured(std::string_view chunk, MessageSecurityMode mode) {
    // Static, so the key work is done once and not for each input. Policy and mode must match the
    // seeds of selectors 27 and 28, or those seeds would no longer open.
    static auto const sign = testChannelSecurity(SECURITY_POLICY_BASIC256_SHA256, MessageSecurityMode::Sign, false);
    static auto const encrypt =
        testChannelSecurity(SECURITY_POLICY_AES128_SHA256_RSA_OAEP, MessageSecurityMode::SignAndEncrypt, false);
    auto const& security = mode == MessageSecurityMode::Sign ? *sign : *encrypt;
    auto const header = parseMessageHeader(chunk, 1u << 20);
    // The size in the header counts the header itself, so it must equal the length of the whole
    // input.
    if (header.size != chunk.size()) {
        BinaryDecoder::fail("chunk size differs from its header");
    }
    std::string plain;
    // Open chunks are protected with the certificates' keys, other chunks with the keys derived
    // from the nonces. The header is passed along because the signature covers it too.
    StatusCode const status =
        header.type == MessageType::Open
            ? security.openOpenChunk(chunk.substr(0, MESSAGE_HEADER_SIZE), chunk.substr(MESSAGE_HEADER_SIZE), plain)
            : security.openSymmetricChunk(chunk.substr(0, MESSAGE_HEADER_SIZE), chunk.substr(MESSAGE_HEADER_SIZE),
                                          plain);
    // Rethrown as a CodecError so that decodeAll counts a refused chunk as a normal decoding
    // error.
    if (status != StatusCodes::Good) {
        throw CodecError(status, "refused by the channel security");
    }
    (void)parseSecureChunk(header.type, plain);
}

}  // namespace

std::unique_ptr<ChannelSecurity> testChannelSecurity(std::string const& policyUri, MessageSecurityMode mode,
                                                     bool serverEnd) {
    auto const& client = testIdentity(0);
    auto const& server = testIdentity(1);
    ByteString const clientNonce(32, 'c');
    ByteString const serverNonce(32, 's');
    std::unique_ptr<ChannelSecurity> security;
    // The server's end is a client end with the roles swapped: its "client"
    // keys are the client end's server keys.
    auto const& own = serverEnd ? server : client;
    auto const& peer = serverEnd ? client : server;
    // deriveKeys takes the end's own nonce first: the server end passes 's' then 'c', the client
    // end the reverse, so the two derive matching keys. It runs only if create returned Good,
    // since security is not set before that. A failure of either gives a null pointer.
    if (ChannelSecurity::create(policyUri, mode, own.certificate, own.privateKey, peer.certificate, security) !=
            StatusCodes::Good ||
        security->deriveKeys(1, serverEnd ? serverNonce : clientNonce, serverEnd ? clientNonce : serverNonce) !=
            StatusCodes::Good) {
        return nullptr;
    }
    return security;
}

bool decodeAll(std::string_view bytes) {
    if (bytes.empty()) {
        return false;
    }
    // Unsigned, so that bytes from 128 up give a remainder from 0 to 31: 229 % 32 is 5, a
    // LocalizedText, where a signed -27 would fall to the default. The case numbers are repeated
    // in makeSeeds and must change together with it.
    auto const selector = static_cast<unsigned char>(bytes.front());
    auto const rest = bytes.substr(1);
    try {
        switch (selector % 32) {
            case 0: decodeAs<Variant>(rest); break;
            case 1: decodeAs<DataValue>(rest); break;
            case 2: decodeAs<DiagnosticInfo>(rest); break;
            case 3: decodeAs<ExpandedNodeId>(rest); break;
            case 4: decodeAs<ExtensionObject>(rest); break;
            case 5: decodeAs<LocalizedText>(rest); break;
            case 6: decodeMessage<ReadResponse>(rest); break;
            case 7: decodeMessage<WriteResponse>(rest); break;
            case 8: decodeMessage<GetEndpointsResponse>(rest); break;
            case 9: decodeMessage<CreateSessionResponse>(rest); break;
            case 10: decodeMessage<ActivateSessionResponse>(rest); break;
            case 11: decodeMessage<OpenSecureChannelResponse>(rest); break;
            case 12: decodeMessage<ServiceFault>(rest); break;
            case 13: decodeMessage<CloseSessionResponse>(rest); break;
            case 14: decodeMessage<ReadRequest>(rest); break;
            case 15: decodeMessage<WriteRequest>(rest); break;
            case 16: {
                auto const header = parseMessageHeader(rest, 1u << 20);
                (void)parseSecureChunk(header.type, rest.substr(MESSAGE_HEADER_SIZE));
                break;
            }
            // The type is fixed here because this input carries no message header, only what
            // follows it.
            case 17: (void)parseSecureChunk(MessageType::Open, rest); break;
            case 18: (void)parseAcknowledge(rest); break;
            case 19: (void)parseError(rest); break;
            case 20: decodeMessage<PublishResponse>(rest); break;
            case 21: decodeAs<DataChangeNotification>(rest); break;
            case 22: decodeAs<StatusChangeNotification>(rest); break;
            case 23: decodeMessage<CreateSubscriptionResponse>(rest); break;
            case 24: decodeMessage<CreateMonitoredItemsResponse>(rest); break;
            case 25: decodeMessage<DeleteSubscriptionsResponse>(rest); break;
            case 26: decodeMessage<CreateMonitoredItemsRequest>(rest); break;
            case 27: openSecured(rest, MessageSecurityMode::Sign); break;
            case 28: openSecured(rest, MessageSecurityMode::SignAndEncrypt); break;
            case 29: decodeMessage<BrowseResponse>(rest); break;
            // Selectors 30 and 31 have no decoder of their own and share that of 19.
            default: (void)parseError(rest); break;
        }
    } catch (CodecError const&) {
        return false;
    }
    return true;
}

}  // namespace OstrelIot::OpcUa::Fuzzing
