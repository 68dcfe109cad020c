// Seeds of the decoder fuzz target, encoded by the stack itself so that a
// build makes them without any other tool.
#include "ChunkCodec.hpp"
#include "DecodeAll.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"

namespace OstrelIot::OpcUa::Fuzzing {

namespace {

// The bare encoding that decodeAs reads; for selectors whose input has no type id.
template <typename T>
std::string plain(T const& value) {
    return encodeToBytes(value);
}

// Type id and body, as decodeMessage reads them. Also used as the payload of the chunks further
// down.
template <typename Message>
std::string message(Message const& value) {
    std::string out;
    BinaryEncoder encoder(out);
    encodeMessage(encoder, value);
    return out;
}

// The values are fixed, so the encoded bytes do not change from run to run. The string table has
// an entry, so that its elements are decoded and not just an empty length.
ResponseHeader responseHeader() {
    ResponseHeader header;
    header.timestamp = dateTimeFromUnixMilliseconds(1700000000000);
    header.requestHandle = 7;
    header.stringTable = {"a"};
    return header;
}

// Carries a value and both timestamps; these lie 1 ms apart, so the two fields differ in the
// bytes.
DataValue dataValue(double value) {
    DataValue result;
    result.value = Variant::scalar<BuiltinType::Double>(value);
    result.status = StatusCodes::Good;
    result.sourceTimestamp = dateTimeFromUnixMilliseconds(1700000000123);
    result.serverTimestamp = dateTimeFromUnixMilliseconds(1700000000124);
    return result;
}

}  // namespace

// Each block fills one structure, encodes it and adds it under its selector. Some structures are
// used again later: endpoint in the session response, read in the plain chunk, open and publish in
// the secured chunks, so those must be filled first. The seed names become file names when the
// seeds are written out, so they must be unique; a second seed of the same name would replace the
// first.
std::vector<Seed> makeSeeds() {
    std::vector<Seed> seeds;
    // Puts the selector in front as a single byte, which decodeAll strips again: selector 20 gives
    // a byte of value 20 followed by the encoded message. Several seeds may share a selector.
    auto add = [&](int selector, std::string name, std::string const& bytes) {
        seeds.push_back(Seed{std::move(name), std::string(1, static_cast<char>(selector)) + bytes});
    };

    // The product of the dimensions must equal the number of elements, here 3 and 3.
    add(0, "variant-array", plain(Variant::array<BuiltinType::Double>({1, 2, 3}, {3})));
    add(0, "variant-string", plain(Variant::scalar<BuiltinType::String>("text")));
    add(1, "data-value", plain(dataValue(1.5)));
    DiagnosticInfo diagnostics;
    diagnostics.symbolicId = 1;
    diagnostics.additionalInfo = "info";
    // One nested entry, so that the decoder also goes through its recursive branch.
    diagnostics.inner.emplace_back().innerStatusCode = StatusCodes::BadTimeout;
    add(2, "diagnostic-info", plain(diagnostics));
    // Namespace URI and server index are the optional parts of this encoding; both are set so that
    // both are read.
    add(3, "expanded-node-id", plain(ExpandedNodeId{NodeId::string(2, "x"), "urn:a", 1}));
    add(4, "extension-object", plain(makeExtensionObject(AnonymousIdentityToken{"anonymous"})));
    add(5, "localized-text", plain(LocalizedText{"en", "text"}));

    ReadResponse read;
    read.responseHeader = responseHeader();
    read.results = {dataValue(1), dataValue(2)};
    add(6, "read-response", message(read));
    WriteResponse write;
    // One success and one failure, since results are reported per node and not for the whole
    // request.
    write.results = {StatusCodes::Good, StatusCodes::BadNotWritable};
    add(7, "write-response", message(write));
    EndpointDescription endpoint;
    endpoint.endpointUrl = "opc.tcp://127.0.0.1:4840";
    endpoint.serverCertificate = "certificate";
    endpoint.securityMode = MessageSecurityMode::SignAndEncrypt;
    endpoint.securityPolicyUri = SECURITY_POLICY_BASIC256_SHA256;
    endpoint.userIdentityTokens = {UserTokenPolicy{"user", UserTokenType::UserName, "", "", SECURITY_POLICY_NONE}};
    GetEndpointsResponse endpoints;
    endpoints.endpoints = {endpoint};
    add(8, "get-endpoints-response", message(endpoints));
    CreateSessionResponse session;
    session.sessionId = NodeId(1, 5);
    session.serverNonce = ByteString(32, 'n');
    session.serverEndpoints = {endpoint};
    session.serverSignature = SignatureData{RSA_SHA256_SIGNATURE_URI, "signature"};
    add(9, "create-session-response", message(session));
    ActivateSessionResponse activate;
    activate.results = {StatusCodes::Good};
    add(10, "activate-session-response", message(activate));
    OpenSecureChannelResponse open;
    open.securityToken = ChannelSecurityToken{1, 2, 3, 600000};
    open.serverNonce = ByteString(32, 's');
    add(11, "open-secure-channel-response", message(open));
    ServiceFault fault;
    fault.responseHeader.serviceResult = StatusCodes::BadTimeout;
    add(12, "service-fault", message(fault));
    add(13, "close-session-response", message(CloseSessionResponse{}));
    ReadRequest readRequest;
    // The index range 1:2 asks for elements 1 and 2 of an array value.
    readRequest.nodesToRead = {ReadValueId{NodeId::string(2, "a"), AttributeId::Value, "1:2", {}}};
    add(14, "read-request", message(readRequest));
    WriteRequest writeRequest;
    writeRequest.nodesToWrite.emplace_back().value = dataValue(3);
    add(15, "write-request", message(writeRequest));

    std::string chunk;
    // 'F' marks the final chunk of a message, so this single chunk holds all of it.
    appendSecureChunk(chunk, MessageType::Message, 'F', 1, 2, 3, 4, message(read));
    add(16, "message-chunk", chunk);
    // The append functions add to the end of the string; without clearing, the next seed would
    // start with the previous chunk.
    chunk.clear();
    appendSecureChunk(chunk, MessageType::Open, 'F', 1, 0, 1, 1, message(open));
    // Selector 17 parses what follows the message header, so the header is cut off.
    add(17, "open-chunk-body", chunk.substr(MESSAGE_HEADER_SIZE));
    std::string ack;
    BinaryEncoder ackEncoder(ack);
    // The body of an Acknowledge is five UInt32 values, 20 bytes: protocol version, receive and
    // send buffer sizes, then the limits for message size and chunk count. The order is set by the
    // protocol.
    for (std::uint32_t value : {0u, 65535u, 65535u, 16777216u, 4096u}) {
        ackEncoder.writeUInt32(value);
    }
    add(18, "acknowledge", ack);
    std::string error;
    BinaryEncoder errorEncoder(error);
    // An Error body is the status code followed by the reason text, in that order.
    errorEncoder.writeUInt32(StatusCodes::BadTcpMessageTooLarge);
    errorEncoder.writeString("too large");
    add(19, "error", error);

    DataChangeNotification changes;
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Gives handles 0, 1 and 2 with the values 0.0, 1.0 and 2.0.
        changes.monitoredItems.push_back(MonitoredItemNotification{i, dataValue(i)});
    }
    PublishResponse publish;
    publish.responseHeader = responseHeader();
    publish.subscriptionId = 1;
    publish.availableSequenceNumbers = {1, 2};
    publish.notificationMessage.sequenceNumber = 2;
    // Two kinds of notification in one message, each wrapped in an extension object whose type id
    // tells them apart.
    publish.notificationMessage.notificationData = {makeExtensionObject(changes),
                                                    makeExtensionObject(StatusChangeNotification{})};
    publish.results = {StatusCodes::Good};
    add(20, "publish-response", message(publish));
    // A keep-alive has no notification data, only a sequence number; it covers the empty list that
    // the seed before it does not.
    PublishResponse keepAlive;
    keepAlive.subscriptionId = 1;
    keepAlive.notificationMessage.sequenceNumber = 3;
    add(20, "publish-response-keep-alive", message(keepAlive));
    add(21, "data-change-notification", plain(changes));
    add(22, "status-change-notification", plain(StatusChangeNotification{StatusCodes::BadTimeout, {}}));
    add(23, "create-subscription-response", message(CreateSubscriptionResponse{{}, 1, 250, 10000, 10}));
    CreateMonitoredItemsResponse created;
    created.results = {MonitoredItemCreateResult{StatusCodes::Good, 1, 250, 1, {}},
                       MonitoredItemCreateResult{StatusCodes::BadNodeIdUnknown, 0, 0, 0, {}}};
    add(24, "create-monitored-items-response", message(created));
    add(25, "delete-subscriptions-response", message(DeleteSubscriptionsResponse{{}, {StatusCodes::Good}, {}}));
    CreateMonitoredItemsRequest items;
    items.subscriptionId = 1;
    items.itemsToCreate.emplace_back().itemToMonitor.nodeId = NodeId::string(2, "a");
    add(26, "create-monitored-items-request", message(items));
    BrowseResponse browse;
    browse.responseHeader = responseHeader();
    auto& supertype = browse.results.emplace_back().references.emplace_back();
    // An inverse HasSubtype reference leads from a subtype to its supertype, here the standard
    // data type Int16 with id 4 in namespace 0. Node class 64 is DataType.
    supertype.referenceTypeId = NodeId::numeric(0, ReferenceTypeId::HasSubtype);
    supertype.isForward = false;
    supertype.nodeId.nodeId = NodeId::numeric(0, 4);
    supertype.browseName = QualifiedName{0, "Int16"};
    supertype.displayName = LocalizedText{"", "Int16"};
    supertype.nodeClass = 64;
    // Added after the last use of supertype, which refers into the first result: growing the list
    // may move its elements.
    browse.results.emplace_back().statusCode = StatusCodes::BadNodeIdUnknown;
    add(29, "browse-response", message(browse));

    // Secured chunks as the server's end writes them.
    struct Secured {
        int selector;
        char const* policy;
        MessageSecurityMode mode;
        char const* name;
    };
    // These policies and modes must be the ones openSecured uses for selectors 27 and 28, because
    // chunks open only with matching algorithms and keys.
    for (auto const& s :
         {Secured{27, SECURITY_POLICY_BASIC256_SHA256, MessageSecurityMode::Sign, "signed"},
          Secured{28, SECURITY_POLICY_AES128_SHA256_RSA_OAEP, MessageSecurityMode::SignAndEncrypt, "encrypted"}}) {
        auto const server = testChannelSecurity(s.policy, s.mode, true);
        // If the channel cannot be set up, its seeds are left out and the others are still
        // returned.
        if (!server) {
            continue;
        }
        chunk.clear();
        // Only a chunk written with status Good becomes a seed.
        if (server->appendOpenChunk(chunk, 1, 1, 1, message(open), 65536) == StatusCodes::Good) {
            add(s.selector, std::string(s.name) + "-open-chunk", chunk);
        }
        chunk.clear();
        if (server->appendSymmetricChunk(chunk, MessageType::Message, 'F', 1, 1, 2, 2, message(publish)) ==
            StatusCodes::Good) {
            add(s.selector, std::string(s.name) + "-message-chunk", chunk);
        }
    }
    return seeds;
}

}  // namespace OstrelIot::OpcUa::Fuzzing
