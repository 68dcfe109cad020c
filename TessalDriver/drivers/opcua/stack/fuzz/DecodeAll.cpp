#include "DecodeAll.hpp"

#include "ChunkCodec.hpp"
#include "ostrel/opcua/BinaryCodec.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"

namespace OstrelIot::OpcUa::Fuzzing {

namespace {

template <typename T> void decodeAs(std::string_view bytes) {
    BinaryDecoder decoder(bytes);
    T value{};
    decode(decoder, value);
    // What was decoded must encode again without failing.
    (void)encodeToBytes(value);
}

template <typename Message> void decodeMessage(std::string_view bytes) {
    BinaryDecoder decoder(bytes);
    NodeId typeId;
    decode(decoder, typeId);
    Message message;
    decode(decoder, message);
    std::string out;
    BinaryEncoder encoder(out);
    encodeMessage(encoder, message);
}

}  // namespace

void decodeAll(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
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
            (void)parseSecureChunk(header.type, rest.substr(kMessageHeaderSize));
            break;
        }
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
        default: (void)parseError(rest); break;
        }
    } catch (CodecError const&) {
    }
}

}  // namespace OstrelIot::OpcUa::Fuzzing
