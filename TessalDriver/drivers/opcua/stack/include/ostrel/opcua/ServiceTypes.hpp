/*
 * Defines the requests, responses and notifications that client and server exchange, and the
 * helpers that put them into bytes. A connection runs through them in order: OpenSecureChannel,
 * CreateSession, ActivateSession, then the read, write, browse and subscription services, and last
 * the two closes. Requests carry a RequestHeader and responses a ResponseHeader, whose
 * requestHandle and serviceResult link an answer to its question and tell whether the call worked.
 * encodeMessage puts the type's id before a body, while makeExtensionObject uses the same kind of
 * id to wrap identity tokens and other nested structures. The encode and decode overloads declared
 * near the end let the codec's array templates handle these structures like scalars.
 */
#pragma once

#include "ostrel/opcua/BinaryCodec.hpp"
#include "ostrel/opcua/BuiltinTypes.hpp"

#include <cstdint>
#include <string>
#include <vector>

// The structures of the services the client uses, field by field as they go
// on the wire. Each message type carries the numeric id of its binary
// encoding node (namespace 0), which precedes the body in a message.
namespace OstrelIot::OpcUa {

namespace AttributeId {
// Attribute ids say which part of a node a read, write or monitored item is about; Value is the
// default in ReadValueId and WriteValue.
inline constexpr std::uint32_t Value = 13;
// A variable's data type: the NodeId of a type node.
inline constexpr std::uint32_t DataType = 14;
}  // namespace AttributeId

// OPC UA encodes an enumeration as four bytes, hence the 32-bit underlying type of this and the
// following enums. Zero is Invalid here, so a mode that was never filled in cannot pass for None.
enum class MessageSecurityMode : std::uint32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
enum class UserTokenType : std::uint32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };
enum class ApplicationType : std::uint32_t { Server = 0, Client = 1, ClientAndServer = 2, DiscoveryServer = 3 };
enum class TimestampsToReturn : std::uint32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };
// Issue opens a new channel; Renew asks for a fresh token on a channel that is already open.
enum class SecurityTokenRequestType : std::uint32_t { Issue = 0, Renew = 1 };

struct RequestHeader {
    // The authenticationToken from CreateSessionResponse, not its sessionId. It stays null for
    // calls made before a session exists.
    NodeId authenticationToken;
    DateTime timestamp = 0;
    // Chosen by the client and returned in the ResponseHeader, so that an answer can be matched to
    // its request.
    std::uint32_t requestHandle = 0;
    std::uint32_t returnDiagnostics = 0;
    std::string auditEntryId;
    // In milliseconds, like the other timeouts of the protocol; 0 gives the server no hint.
    std::uint32_t timeoutHint = 0;
    // Left at its default this has a null type id and no body, but it is still a field of the
    // header and takes up bytes there.
    ExtensionObject additionalHeader;
    bool operator==(RequestHeader const&) const = default;
};

struct ResponseHeader {
    DateTime timestamp = 0;
    std::uint32_t requestHandle = 0;
    // Starts as Good, so code that builds a response for a failed call has to set it; the result
    // lists of a response mean something only after this has been checked.
    StatusCode serviceResult = StatusCodes::Good;
    DiagnosticInfo serviceDiagnostics;
    // The texts that the integer fields of DiagnosticInfo point into, held once per response.
    std::vector<std::string> stringTable;
    ExtensionObject additionalHeader;
    bool operator==(ResponseHeader const&) const = default;
};

// Can arrive in place of the response a request expects. The receiver therefore has to look at the
// encoding id before it picks the structure to decode.
struct ServiceFault {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 397;
    ResponseHeader responseHeader;
    bool operator==(ServiceFault const&) const = default;
};

// Serves both sides: the client describes itself with it in CreateSessionRequest, and a server is
// described by it in EndpointDescription. The default type Client fits the first use.
struct ApplicationDescription {
    std::string applicationUri;
    std::string productUri;
    LocalizedText applicationName;
    ApplicationType applicationType = ApplicationType::Client;
    std::string gatewayServerUri;
    std::string discoveryProfileUri;
    std::vector<std::string> discoveryUrls;
    bool operator==(ApplicationDescription const&) const = default;
};

struct UserTokenPolicy {
    // Chosen by the server. The identity token sent in ActivateSession repeats it to say which of
    // the offered policies it follows.
    std::string policyId;
    UserTokenType tokenType = UserTokenType::Anonymous;
    std::string issuedTokenType;
    std::string issuerEndpointUrl;
    // Empty means that the policy of the endpoint applies to the token as well.
    std::string securityPolicyUri;
    bool operator==(UserTokenPolicy const&) const = default;
};

struct EndpointDescription {
    std::string endpointUrl;
    ApplicationDescription server;
    ByteString serverCertificate;
    // Invalid until decoded or set, so an unfilled endpoint does not match a search for None, Sign
    // or SignAndEncrypt.
    MessageSecurityMode securityMode = MessageSecurityMode::Invalid;
    std::string securityPolicyUri;
    std::vector<UserTokenPolicy> userIdentityTokens;
    std::string transportProfileUri;
    // The server's own ranking of its endpoints, higher being stronger; it has no meaning across
    // servers.
    std::uint8_t securityLevel = 0;
    bool operator==(EndpointDescription const&) const = default;
};

struct GetEndpointsRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 428;
    RequestHeader requestHeader;
    std::string endpointUrl;
    std::vector<std::string> localeIds;
    std::vector<std::string> profileUris;
    bool operator==(GetEndpointsRequest const&) const = default;
};

struct GetEndpointsResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 431;
    ResponseHeader responseHeader;
    std::vector<EndpointDescription> endpoints;
    bool operator==(GetEndpointsResponse const&) const = default;
};

// Identifies the channel and the keys in force. A renewal keeps channelId and brings a new
// tokenId.
struct ChannelSecurityToken {
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;
    DateTime createdAt = 0;
    // In milliseconds, and possibly different from the lifetime requested. Renewal has to be timed
    // from this value: with 600000 granted, the client's 75 % mark is at 450000.
    std::uint32_t revisedLifetime = 0;
    bool operator==(ChannelSecurityToken const&) const = default;
};

struct OpenSecureChannelRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 446;
    RequestHeader requestHeader;
    std::uint32_t clientProtocolVersion = 0;
    SecurityTokenRequestType requestType = SecurityTokenRequestType::Issue;
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    // Random bytes that, together with the serverNonce of the response, go into the keys of a
    // secured channel. A renewal needs new ones, since the keys are derived afresh.
    ByteString clientNonce;
    std::uint32_t requestedLifetime = 0;
    bool operator==(OpenSecureChannelRequest const&) const = default;
};

struct OpenSecureChannelResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 449;
    ResponseHeader responseHeader;
    std::uint32_t serverProtocolVersion = 0;
    ChannelSecurityToken securityToken;
    ByteString serverNonce;
    bool operator==(OpenSecureChannelResponse const&) const = default;
};

// Has no matching response: the server answers by closing the connection, so there is nothing to
// wait for.
struct CloseSecureChannelRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 452;
    RequestHeader requestHeader;
    bool operator==(CloseSecureChannelRequest const&) const = default;
};

// Both fields stay empty where nothing is signed, yet they are written all the same, because the
// position of later fields depends on them.
struct SignatureData {
    std::string algorithm;
    ByteString signature;
    bool operator==(SignatureData const&) const = default;
};

// Needed to get past the lists that hold it: in CreateSessionResponse such a list stands before
// serverSignature, which could not be found without decoding it.
struct SignedSoftwareCertificate {
    ByteString certificateData;
    ByteString signature;
    bool operator==(SignedSoftwareCertificate const&) const = default;
};

struct CreateSessionRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 461;
    RequestHeader requestHeader;
    ApplicationDescription clientDescription;
    std::string serverUri;
    std::string endpointUrl;
    std::string sessionName;
    ByteString clientNonce;
    ByteString clientCertificate;
    // A double in milliseconds, as the protocol defines durations; the server answers with the
    // value it settled on in revisedSessionTimeout.
    double requestedSessionTimeout = 0;
    // The largest response body the client accepts, 0 standing for no limit.
    std::uint32_t maxResponseMessageSize = 0;
    bool operator==(CreateSessionRequest const&) const = default;
};

struct CreateSessionResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 464;
    ResponseHeader responseHeader;
    // The public name of the session. The secret that requests have to carry is
    // authenticationToken, and the two must not be swapped.
    NodeId sessionId;
    NodeId authenticationToken;
    double revisedSessionTimeout = 0;
    // The client signs this together with the server's certificate in ActivateSession, which
    // proves that it holds its private key for this very session.
    ByteString serverNonce;
    ByteString serverCertificate;
    std::vector<EndpointDescription> serverEndpoints;
    std::vector<SignedSoftwareCertificate> serverSoftwareCertificates;
    SignatureData serverSignature;
    std::uint32_t maxRequestMessageSize = 0;
    bool operator==(CreateSessionResponse const&) const = default;
};

// Not a message of its own: the encoding id is there so that makeExtensionObject can wrap the
// token for ActivateSessionRequest::userIdentityToken.
struct AnonymousIdentityToken {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 321;
    std::string policyId;
    bool operator==(AnonymousIdentityToken const&) const = default;
};

struct UserNameIdentityToken {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 324;
    std::string policyId;
    std::string userName;
    // Bytes rather than text, because it holds ciphertext when encryptionAlgorithm names an
    // algorithm. With that field empty it is the UTF-8 password itself.
    ByteString password;
    std::string encryptionAlgorithm;
    bool operator==(UserNameIdentityToken const&) const = default;
};

struct ActivateSessionRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 467;
    RequestHeader requestHeader;
    SignatureData clientSignature;
    std::vector<SignedSoftwareCertificate> clientSoftwareCertificates;
    std::vector<std::string> localeIds;
    // Holds a wrapped identity token, such as AnonymousIdentityToken or UserNameIdentityToken; the
    // type id inside tells the server which.
    ExtensionObject userIdentityToken;
    SignatureData userTokenSignature;
    bool operator==(ActivateSessionRequest const&) const = default;
};

struct ActivateSessionResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 470;
    ResponseHeader responseHeader;
    // Replaces the nonce from CreateSession, and the next activation of the session has to sign
    // this one.
    ByteString serverNonce;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    bool operator==(ActivateSessionResponse const&) const = default;
};

struct CloseSessionRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 473;
    RequestHeader requestHeader;
    // With true the subscriptions end together with the session; false would leave them running at
    // the server until their lifetime expires.
    bool deleteSubscriptions = true;
    bool operator==(CloseSessionRequest const&) const = default;
};

struct CloseSessionResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 476;
    ResponseHeader responseHeader;
    bool operator==(CloseSessionResponse const&) const = default;
};

// Names what to read. ReadRequest uses it for a single reading and MonitoredItemCreateRequest for
// a lasting one.
struct ReadValueId {
    NodeId nodeId;
    std::uint32_t attributeId = AttributeId::Value;
    // Selects part of an array, both ends included: 1:3 gives the elements 1, 2 and 3. Empty means
    // the whole value.
    std::string indexRange;
    QualifiedName dataEncoding;
    bool operator==(ReadValueId const&) const = default;
};

struct ReadRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 631;
    RequestHeader requestHeader;
    // In milliseconds: how old a cached value may be. The default 0 asks the server to fetch a new
    // one from the source.
    double maxAge = 0;
    TimestampsToReturn timestampsToReturn = TimestampsToReturn::Source;
    std::vector<ReadValueId> nodesToRead;
    bool operator==(ReadRequest const&) const = default;
};

struct ReadResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 634;
    ResponseHeader responseHeader;
    // One entry per nodesToRead entry in the same order, so the position is the link between them.
    // A single node can fail through its DataValue status while serviceResult is Good.
    std::vector<DataValue> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    bool operator==(ReadResponse const&) const = default;
};

struct WriteValue {
    NodeId nodeId;
    std::uint32_t attributeId = AttributeId::Value;
    std::string indexRange;
    // A full DataValue, so status and timestamps can travel with the value. Members left unset are
    // not sent, which matters because servers may refuse to write those they do not support.
    DataValue value;
    bool operator==(WriteValue const&) const = default;
};

struct WriteRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 673;
    RequestHeader requestHeader;
    std::vector<WriteValue> nodesToWrite;
    bool operator==(WriteRequest const&) const = default;
};

struct WriteResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 676;
    ResponseHeader responseHeader;
    // One status per nodesToWrite entry, in order; a Good serviceResult alone does not mean that a
    // value was written.
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    bool operator==(WriteResponse const&) const = default;
};

// The View service set's Browse: the references of nodes, one result per
// node asked, in the order asked.
enum class BrowseDirection : std::uint32_t { Forward = 0, Inverse = 1, Both = 2 };

namespace ReferenceTypeId {
// From a type to each of its subtypes.
inline constexpr std::uint32_t HasSubtype = 45;
}  // namespace ReferenceTypeId

struct ViewDescription {
    // Null stands for the whole address space, so a default ViewDescription sets no restriction.
    NodeId viewId;
    DateTime timestamp = 0;
    std::uint32_t viewVersion = 0;
    bool operator==(ViewDescription const&) const = default;
};

struct BrowseDescription {
    NodeId nodeId;
    BrowseDirection browseDirection = BrowseDirection::Forward;
    // Null follows references of any type. With a type set, includeSubtypes has to be true for its
    // subtypes to count as well.
    NodeId referenceTypeId;
    bool includeSubtypes = false;
    // A bit mask of node classes in which 0 means no filter.
    std::uint32_t nodeClassMask = 0;
    // A bit mask of the optional ReferenceDescription fields to return. Here 0 means none of them,
    // the reverse of nodeClassMask, so a caller that needs browseName, say, must ask for it.
    std::uint32_t resultMask = 0;
    bool operator==(BrowseDescription const&) const = default;
};

struct ReferenceDescription {
    NodeId referenceTypeId;
    bool isForward = true;
    // An expanded id because the target of a reference may lie on another server, which
    // serverIndex then tells.
    ExpandedNodeId nodeId;
    QualifiedName browseName;
    LocalizedText displayName;
    std::uint32_t nodeClass = 0;
    ExpandedNodeId typeDefinition;
    bool operator==(ReferenceDescription const&) const = default;
};

struct BrowseResult {
    StatusCode statusCode = StatusCodes::Good;
    // Not empty when the server holds back more references than it returned, in which case the
    // list below is incomplete.
    ByteString continuationPoint;
    std::vector<ReferenceDescription> references;
    bool operator==(BrowseResult const&) const = default;
};

struct BrowseRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 527;
    RequestHeader requestHeader;
    ViewDescription view;
    // 0 sets no limit on the client's side, though the server may still apply its own.
    std::uint32_t requestedMaxReferencesPerNode = 0;
    std::vector<BrowseDescription> nodesToBrowse;
    bool operator==(BrowseRequest const&) const = default;
};

struct BrowseResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 530;
    ResponseHeader responseHeader;
    std::vector<BrowseResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    bool operator==(BrowseResponse const&) const = default;
};

enum class MonitoringMode : std::uint32_t { Disabled = 0, Sampling = 1, Reporting = 2 };

struct CreateSubscriptionRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 787;
    RequestHeader requestHeader;
    // In milliseconds. The two counts below are multiples of this interval: with 500 ms and a
    // keep-alive count of 10, an idle subscription reports about every 5 seconds. The lifetime
    // count has to be at least three times the keep-alive count.
    double requestedPublishingInterval = 0;
    std::uint32_t requestedLifetimeCount = 0;
    std::uint32_t requestedMaxKeepAliveCount = 0;
    std::uint32_t maxNotificationsPerPublish = 0;
    bool publishingEnabled = true;
    std::uint8_t priority = 0;
    bool operator==(CreateSubscriptionRequest const&) const = default;
};

struct CreateSubscriptionResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 790;
    ResponseHeader responseHeader;
    std::uint32_t subscriptionId = 0;
    // The server may change the requested interval and counts, so timing such as the wait for a
    // keep-alive has to use the revised values.
    double revisedPublishingInterval = 0;
    std::uint32_t revisedLifetimeCount = 0;
    std::uint32_t revisedMaxKeepAliveCount = 0;
    bool operator==(CreateSubscriptionResponse const&) const = default;
};

struct MonitoringParameters {
    // Chosen by the client and sent back in MonitoredItemNotification, which does not carry the
    // server's monitoredItemId. Two items of a subscription with the same handle could not be told
    // apart.
    std::uint32_t clientHandle = 0;
    double samplingInterval = 0;
    ExtensionObject filter;
    std::uint32_t queueSize = 1;
    // Decides what is lost when the queue is full: true drops the oldest value, so a queue of 1
    // holds the latest one.
    bool discardOldest = true;
    bool operator==(MonitoringParameters const&) const = default;
};

struct MonitoredItemCreateRequest {
    ReadValueId itemToMonitor;
    MonitoringMode monitoringMode = MonitoringMode::Reporting;
    MonitoringParameters requestedParameters;
    bool operator==(MonitoredItemCreateRequest const&) const = default;
};

struct MonitoredItemCreateResult {
    StatusCode statusCode = StatusCodes::Good;
    // Assigned by the server and meaningful only when statusCode is good; each item succeeds or
    // fails on its own.
    std::uint32_t monitoredItemId = 0;
    double revisedSamplingInterval = 0;
    std::uint32_t revisedQueueSize = 0;
    ExtensionObject filterResult;
    bool operator==(MonitoredItemCreateResult const&) const = default;
};

struct CreateMonitoredItemsRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 751;
    RequestHeader requestHeader;
    std::uint32_t subscriptionId = 0;
    // Both here but Source in ReadRequest, so the same node may come with a server timestamp when
    // monitored and without one when read.
    TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
    std::vector<MonitoredItemCreateRequest> itemsToCreate;
    bool operator==(CreateMonitoredItemsRequest const&) const = default;
};

struct CreateMonitoredItemsResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 754;
    ResponseHeader responseHeader;
    std::vector<MonitoredItemCreateResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    bool operator==(CreateMonitoredItemsResponse const&) const = default;
};

struct DeleteSubscriptionsRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 847;
    RequestHeader requestHeader;
    std::vector<std::uint32_t> subscriptionIds;
    bool operator==(DeleteSubscriptionsRequest const&) const = default;
};

struct DeleteSubscriptionsResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 850;
    ResponseHeader responseHeader;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    bool operator==(DeleteSubscriptionsResponse const&) const = default;
};

// Tells the server that one notification message has arrived and need not be kept for resending.
// Sequence numbers count per subscription, hence the pair.
struct SubscriptionAcknowledgement {
    std::uint32_t subscriptionId = 0;
    std::uint32_t sequenceNumber = 0;
    bool operator==(SubscriptionAcknowledgement const&) const = default;
};

// Names no subscription to report on: the server holds the request until one of the session's
// subscriptions has something to send, and the response says which.
struct PublishRequest {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 826;
    RequestHeader requestHeader;
    std::vector<SubscriptionAcknowledgement> subscriptionAcknowledgements;
    bool operator==(PublishRequest const&) const = default;
};

struct NotificationMessage {
    std::uint32_t sequenceNumber = 0;
    DateTime publishTime = 0;
    // DataChangeNotification, StatusChangeNotification or EventNotificationList.
    std::vector<ExtensionObject> notificationData;
    bool operator==(NotificationMessage const&) const = default;
};

struct PublishResponse {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 829;
    ResponseHeader responseHeader;
    std::uint32_t subscriptionId = 0;
    // Messages the server still keeps for this subscription because they have not been
    // acknowledged.
    std::vector<std::uint32_t> availableSequenceNumbers;
    bool moreNotifications = false;
    NotificationMessage notificationMessage;
    // These belong to the acknowledgements in the matching PublishRequest, one each and in order,
    // not to the notifications in this response.
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
    bool operator==(PublishResponse const&) const = default;
};

struct MonitoredItemNotification {
    std::uint32_t clientHandle = 0;
    DataValue value;
    bool operator==(MonitoredItemNotification const&) const = default;
};

// Arrives as an extension object in NotificationMessage::notificationData. Comparing the object's
// type id with BINARY_ENCODING_ID tells it from a StatusChangeNotification, which uses 820.
struct DataChangeNotification {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 811;
    std::vector<MonitoredItemNotification> monitoredItems;
    std::vector<DiagnosticInfo> diagnosticInfos;
    bool operator==(DataChangeNotification const&) const = default;
};

struct StatusChangeNotification {
    static constexpr std::uint32_t BINARY_ENCODING_ID = 820;
    StatusCode status = StatusCodes::Good;
    DiagnosticInfo diagnosticInfo;
    bool operator==(StatusChangeNotification const&) const = default;
};

// Declares the two overloads for one structure in this namespace, where encodeArray and
// decodeArray find them by argument-dependent lookup. A new structure needs a line in the list
// below before it can be used in an array, a message or an extension object.
#define OSTREL_OPCUA_CODEC(TYPE)                      \
    void encode(BinaryEncoder& e, TYPE const& value); \
    void decode(BinaryDecoder& d, TYPE& value);
OSTREL_OPCUA_CODEC(RequestHeader)
OSTREL_OPCUA_CODEC(ResponseHeader)
OSTREL_OPCUA_CODEC(ServiceFault)
OSTREL_OPCUA_CODEC(ApplicationDescription)
OSTREL_OPCUA_CODEC(UserTokenPolicy)
OSTREL_OPCUA_CODEC(EndpointDescription)
OSTREL_OPCUA_CODEC(GetEndpointsRequest)
OSTREL_OPCUA_CODEC(GetEndpointsResponse)
OSTREL_OPCUA_CODEC(ChannelSecurityToken)
OSTREL_OPCUA_CODEC(OpenSecureChannelRequest)
OSTREL_OPCUA_CODEC(OpenSecureChannelResponse)
OSTREL_OPCUA_CODEC(CloseSecureChannelRequest)
OSTREL_OPCUA_CODEC(SignatureData)
OSTREL_OPCUA_CODEC(SignedSoftwareCertificate)
OSTREL_OPCUA_CODEC(CreateSessionRequest)
OSTREL_OPCUA_CODEC(CreateSessionResponse)
OSTREL_OPCUA_CODEC(AnonymousIdentityToken)
OSTREL_OPCUA_CODEC(UserNameIdentityToken)
OSTREL_OPCUA_CODEC(ActivateSessionRequest)
OSTREL_OPCUA_CODEC(ActivateSessionResponse)
OSTREL_OPCUA_CODEC(CloseSessionRequest)
OSTREL_OPCUA_CODEC(CloseSessionResponse)
OSTREL_OPCUA_CODEC(ReadValueId)
OSTREL_OPCUA_CODEC(ReadRequest)
OSTREL_OPCUA_CODEC(ReadResponse)
OSTREL_OPCUA_CODEC(WriteValue)
OSTREL_OPCUA_CODEC(WriteRequest)
OSTREL_OPCUA_CODEC(WriteResponse)
OSTREL_OPCUA_CODEC(ViewDescription)
OSTREL_OPCUA_CODEC(BrowseDescription)
OSTREL_OPCUA_CODEC(ReferenceDescription)
OSTREL_OPCUA_CODEC(BrowseResult)
OSTREL_OPCUA_CODEC(BrowseRequest)
OSTREL_OPCUA_CODEC(BrowseResponse)
OSTREL_OPCUA_CODEC(CreateSubscriptionRequest)
OSTREL_OPCUA_CODEC(CreateSubscriptionResponse)
OSTREL_OPCUA_CODEC(MonitoringParameters)
OSTREL_OPCUA_CODEC(MonitoredItemCreateRequest)
OSTREL_OPCUA_CODEC(MonitoredItemCreateResult)
OSTREL_OPCUA_CODEC(CreateMonitoredItemsRequest)
OSTREL_OPCUA_CODEC(CreateMonitoredItemsResponse)
OSTREL_OPCUA_CODEC(DeleteSubscriptionsRequest)
OSTREL_OPCUA_CODEC(DeleteSubscriptionsResponse)
OSTREL_OPCUA_CODEC(SubscriptionAcknowledgement)
OSTREL_OPCUA_CODEC(PublishRequest)
OSTREL_OPCUA_CODEC(NotificationMessage)
OSTREL_OPCUA_CODEC(PublishResponse)
OSTREL_OPCUA_CODEC(MonitoredItemNotification)
OSTREL_OPCUA_CODEC(DataChangeNotification)
OSTREL_OPCUA_CODEC(StatusChangeNotification)
#undef OSTREL_OPCUA_CODEC

// A message body: the encoding node id of the type, then the structure.
template <typename Message>
void encodeMessage(BinaryEncoder& e, Message const& message) {
    // The id has to come first, since the receiver learns from it which structure to decode. For a
    // ReadRequest this writes node id 631 in namespace 0.
    encode(e, NodeId(0, Message::BINARY_ENCODING_ID));
    encode(e, message);
}

// Wraps a structure into an extension object with a binary body.
template <typename Structure>
ExtensionObject makeExtensionObject(Structure const& value) {
    ExtensionObject object;
    object.typeId = NodeId(0, Structure::BINARY_ENCODING_ID);
    object.encoding = ExtensionObject::Encoding::ByteString;
    // The encoder keeps a reference to object.body and appends to it directly, so the bytes need
    // no second buffer. The body holds the bare structure: its type is given by typeId and not
    // repeated inside.
    BinaryEncoder e(object.body);
    encode(e, value);
    return object;
}

}  // namespace OstrelIot::OpcUa
