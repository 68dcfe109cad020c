#include "ostrel/opcua/ServiceTypes.hpp"

namespace OstrelIot::OpcUa {

namespace {

// Byte strings (nonces, certificates, signatures) are "absent" when empty.
void writeByteString(BinaryEncoder& e, ByteString const& value) { e.writeNullableString(value); }

template <typename Enum> void writeEnum(BinaryEncoder& e, Enum value) {
    e.writeUInt32(static_cast<std::uint32_t>(value));
}
template <typename Enum> Enum readEnum(BinaryDecoder& d) { return static_cast<Enum>(d.readUInt32()); }

}  // namespace

void encode(BinaryEncoder& e, RequestHeader const& v) {
    encode(e, v.authenticationToken);
    e.writeInt64(v.timestamp);
    e.writeUInt32(v.requestHandle);
    e.writeUInt32(v.returnDiagnostics);
    e.writeString(v.auditEntryId);
    e.writeUInt32(v.timeoutHint);
    encode(e, v.additionalHeader);
}

void decode(BinaryDecoder& d, RequestHeader& v) {
    decode(d, v.authenticationToken);
    v.timestamp = d.readInt64();
    v.requestHandle = d.readUInt32();
    v.returnDiagnostics = d.readUInt32();
    v.auditEntryId = d.readString();
    v.timeoutHint = d.readUInt32();
    decode(d, v.additionalHeader);
}

void encode(BinaryEncoder& e, ResponseHeader const& v) {
    e.writeInt64(v.timestamp);
    e.writeUInt32(v.requestHandle);
    e.writeUInt32(v.serviceResult);
    encode(e, v.serviceDiagnostics);
    encodeArray(e, v.stringTable);
    encode(e, v.additionalHeader);
}

void decode(BinaryDecoder& d, ResponseHeader& v) {
    v.timestamp = d.readInt64();
    v.requestHandle = d.readUInt32();
    v.serviceResult = d.readUInt32();
    decode(d, v.serviceDiagnostics);
    decodeArray(d, v.stringTable);
    decode(d, v.additionalHeader);
}

void encode(BinaryEncoder& e, ServiceFault const& v) { encode(e, v.responseHeader); }
void decode(BinaryDecoder& d, ServiceFault& v) { decode(d, v.responseHeader); }

void encode(BinaryEncoder& e, ApplicationDescription const& v) {
    e.writeString(v.applicationUri);
    e.writeString(v.productUri);
    encode(e, v.applicationName);
    writeEnum(e, v.applicationType);
    e.writeString(v.gatewayServerUri);
    e.writeString(v.discoveryProfileUri);
    encodeArray(e, v.discoveryUrls);
}

void decode(BinaryDecoder& d, ApplicationDescription& v) {
    v.applicationUri = d.readString();
    v.productUri = d.readString();
    decode(d, v.applicationName);
    v.applicationType = readEnum<ApplicationType>(d);
    v.gatewayServerUri = d.readString();
    v.discoveryProfileUri = d.readString();
    decodeArray(d, v.discoveryUrls);
}

void encode(BinaryEncoder& e, UserTokenPolicy const& v) {
    e.writeString(v.policyId);
    writeEnum(e, v.tokenType);
    e.writeString(v.issuedTokenType);
    e.writeString(v.issuerEndpointUrl);
    e.writeString(v.securityPolicyUri);
}

void decode(BinaryDecoder& d, UserTokenPolicy& v) {
    v.policyId = d.readString();
    v.tokenType = readEnum<UserTokenType>(d);
    v.issuedTokenType = d.readString();
    v.issuerEndpointUrl = d.readString();
    v.securityPolicyUri = d.readString();
}

void encode(BinaryEncoder& e, EndpointDescription const& v) {
    e.writeString(v.endpointUrl);
    encode(e, v.server);
    writeByteString(e, v.serverCertificate);
    writeEnum(e, v.securityMode);
    e.writeString(v.securityPolicyUri);
    encodeArray(e, v.userIdentityTokens);
    e.writeString(v.transportProfileUri);
    e.writeByte(v.securityLevel);
}

void decode(BinaryDecoder& d, EndpointDescription& v) {
    v.endpointUrl = d.readString();
    decode(d, v.server);
    v.serverCertificate = d.readString();
    v.securityMode = readEnum<MessageSecurityMode>(d);
    v.securityPolicyUri = d.readString();
    decodeArray(d, v.userIdentityTokens);
    v.transportProfileUri = d.readString();
    v.securityLevel = d.readByte();
}

void encode(BinaryEncoder& e, GetEndpointsRequest const& v) {
    encode(e, v.requestHeader);
    e.writeString(v.endpointUrl);
    encodeArray(e, v.localeIds);
    encodeArray(e, v.profileUris);
}

void decode(BinaryDecoder& d, GetEndpointsRequest& v) {
    decode(d, v.requestHeader);
    v.endpointUrl = d.readString();
    decodeArray(d, v.localeIds);
    decodeArray(d, v.profileUris);
}

void encode(BinaryEncoder& e, GetEndpointsResponse const& v) {
    encode(e, v.responseHeader);
    encodeArray(e, v.endpoints);
}

void decode(BinaryDecoder& d, GetEndpointsResponse& v) {
    decode(d, v.responseHeader);
    decodeArray(d, v.endpoints);
}

void encode(BinaryEncoder& e, ChannelSecurityToken const& v) {
    e.writeUInt32(v.channelId);
    e.writeUInt32(v.tokenId);
    e.writeInt64(v.createdAt);
    e.writeUInt32(v.revisedLifetime);
}

void decode(BinaryDecoder& d, ChannelSecurityToken& v) {
    v.channelId = d.readUInt32();
    v.tokenId = d.readUInt32();
    v.createdAt = d.readInt64();
    v.revisedLifetime = d.readUInt32();
}

void encode(BinaryEncoder& e, OpenSecureChannelRequest const& v) {
    encode(e, v.requestHeader);
    e.writeUInt32(v.clientProtocolVersion);
    writeEnum(e, v.requestType);
    writeEnum(e, v.securityMode);
    writeByteString(e, v.clientNonce);
    e.writeUInt32(v.requestedLifetime);
}

void decode(BinaryDecoder& d, OpenSecureChannelRequest& v) {
    decode(d, v.requestHeader);
    v.clientProtocolVersion = d.readUInt32();
    v.requestType = readEnum<SecurityTokenRequestType>(d);
    v.securityMode = readEnum<MessageSecurityMode>(d);
    v.clientNonce = d.readString();
    v.requestedLifetime = d.readUInt32();
}

void encode(BinaryEncoder& e, OpenSecureChannelResponse const& v) {
    encode(e, v.responseHeader);
    e.writeUInt32(v.serverProtocolVersion);
    encode(e, v.securityToken);
    writeByteString(e, v.serverNonce);
}

void decode(BinaryDecoder& d, OpenSecureChannelResponse& v) {
    decode(d, v.responseHeader);
    v.serverProtocolVersion = d.readUInt32();
    decode(d, v.securityToken);
    v.serverNonce = d.readString();
}

void encode(BinaryEncoder& e, CloseSecureChannelRequest const& v) { encode(e, v.requestHeader); }
void decode(BinaryDecoder& d, CloseSecureChannelRequest& v) { decode(d, v.requestHeader); }

void encode(BinaryEncoder& e, SignatureData const& v) {
    e.writeNullableString(v.algorithm);
    writeByteString(e, v.signature);
}

void decode(BinaryDecoder& d, SignatureData& v) {
    v.algorithm = d.readString();
    v.signature = d.readString();
}

void encode(BinaryEncoder& e, SignedSoftwareCertificate const& v) {
    writeByteString(e, v.certificateData);
    writeByteString(e, v.signature);
}

void decode(BinaryDecoder& d, SignedSoftwareCertificate& v) {
    v.certificateData = d.readString();
    v.signature = d.readString();
}

void encode(BinaryEncoder& e, CreateSessionRequest const& v) {
    encode(e, v.requestHeader);
    encode(e, v.clientDescription);
    e.writeString(v.serverUri);
    e.writeString(v.endpointUrl);
    e.writeString(v.sessionName);
    writeByteString(e, v.clientNonce);
    writeByteString(e, v.clientCertificate);
    e.writeDouble(v.requestedSessionTimeout);
    e.writeUInt32(v.maxResponseMessageSize);
}

void decode(BinaryDecoder& d, CreateSessionRequest& v) {
    decode(d, v.requestHeader);
    decode(d, v.clientDescription);
    v.serverUri = d.readString();
    v.endpointUrl = d.readString();
    v.sessionName = d.readString();
    v.clientNonce = d.readString();
    v.clientCertificate = d.readString();
    v.requestedSessionTimeout = d.readDouble();
    v.maxResponseMessageSize = d.readUInt32();
}

void encode(BinaryEncoder& e, CreateSessionResponse const& v) {
    encode(e, v.responseHeader);
    encode(e, v.sessionId);
    encode(e, v.authenticationToken);
    e.writeDouble(v.revisedSessionTimeout);
    writeByteString(e, v.serverNonce);
    writeByteString(e, v.serverCertificate);
    encodeArray(e, v.serverEndpoints);
    encodeArray(e, v.serverSoftwareCertificates);
    encode(e, v.serverSignature);
    e.writeUInt32(v.maxRequestMessageSize);
}

void decode(BinaryDecoder& d, CreateSessionResponse& v) {
    decode(d, v.responseHeader);
    decode(d, v.sessionId);
    decode(d, v.authenticationToken);
    v.revisedSessionTimeout = d.readDouble();
    v.serverNonce = d.readString();
    v.serverCertificate = d.readString();
    decodeArray(d, v.serverEndpoints);
    decodeArray(d, v.serverSoftwareCertificates);
    decode(d, v.serverSignature);
    v.maxRequestMessageSize = d.readUInt32();
}

void encode(BinaryEncoder& e, AnonymousIdentityToken const& v) { e.writeString(v.policyId); }
void decode(BinaryDecoder& d, AnonymousIdentityToken& v) { v.policyId = d.readString(); }

void encode(BinaryEncoder& e, UserNameIdentityToken const& v) {
    e.writeString(v.policyId);
    e.writeString(v.userName);
    writeByteString(e, v.password);
    e.writeNullableString(v.encryptionAlgorithm);
}

void decode(BinaryDecoder& d, UserNameIdentityToken& v) {
    v.policyId = d.readString();
    v.userName = d.readString();
    v.password = d.readString();
    v.encryptionAlgorithm = d.readString();
}

void encode(BinaryEncoder& e, ActivateSessionRequest const& v) {
    encode(e, v.requestHeader);
    encode(e, v.clientSignature);
    encodeArray(e, v.clientSoftwareCertificates);
    encodeArray(e, v.localeIds);
    encode(e, v.userIdentityToken);
    encode(e, v.userTokenSignature);
}

void decode(BinaryDecoder& d, ActivateSessionRequest& v) {
    decode(d, v.requestHeader);
    decode(d, v.clientSignature);
    decodeArray(d, v.clientSoftwareCertificates);
    decodeArray(d, v.localeIds);
    decode(d, v.userIdentityToken);
    decode(d, v.userTokenSignature);
}

void encode(BinaryEncoder& e, ActivateSessionResponse const& v) {
    encode(e, v.responseHeader);
    writeByteString(e, v.serverNonce);
    encodeArray(e, v.results);
    encodeArray(e, v.diagnosticInfos);
}

void decode(BinaryDecoder& d, ActivateSessionResponse& v) {
    decode(d, v.responseHeader);
    v.serverNonce = d.readString();
    decodeArray(d, v.results);
    decodeArray(d, v.diagnosticInfos);
}

void encode(BinaryEncoder& e, CloseSessionRequest const& v) {
    encode(e, v.requestHeader);
    e.writeBoolean(v.deleteSubscriptions);
}

void decode(BinaryDecoder& d, CloseSessionRequest& v) {
    decode(d, v.requestHeader);
    v.deleteSubscriptions = d.readBoolean();
}

void encode(BinaryEncoder& e, CloseSessionResponse const& v) { encode(e, v.responseHeader); }
void decode(BinaryDecoder& d, CloseSessionResponse& v) { decode(d, v.responseHeader); }

void encode(BinaryEncoder& e, ReadValueId const& v) {
    encode(e, v.nodeId);
    e.writeUInt32(v.attributeId);
    e.writeNullableString(v.indexRange);
    encode(e, v.dataEncoding);
}

void decode(BinaryDecoder& d, ReadValueId& v) {
    decode(d, v.nodeId);
    v.attributeId = d.readUInt32();
    v.indexRange = d.readString();
    decode(d, v.dataEncoding);
}

void encode(BinaryEncoder& e, ReadRequest const& v) {
    encode(e, v.requestHeader);
    e.writeDouble(v.maxAge);
    writeEnum(e, v.timestampsToReturn);
    encodeArray(e, v.nodesToRead);
}

void decode(BinaryDecoder& d, ReadRequest& v) {
    decode(d, v.requestHeader);
    v.maxAge = d.readDouble();
    v.timestampsToReturn = readEnum<TimestampsToReturn>(d);
    decodeArray(d, v.nodesToRead);
}

void encode(BinaryEncoder& e, ReadResponse const& v) {
    encode(e, v.responseHeader);
    encodeArray(e, v.results);
    encodeArray(e, v.diagnosticInfos);
}

void decode(BinaryDecoder& d, ReadResponse& v) {
    decode(d, v.responseHeader);
    decodeArray(d, v.results);
    decodeArray(d, v.diagnosticInfos);
}

void encode(BinaryEncoder& e, WriteValue const& v) {
    encode(e, v.nodeId);
    e.writeUInt32(v.attributeId);
    e.writeNullableString(v.indexRange);
    encode(e, v.value);
}

void decode(BinaryDecoder& d, WriteValue& v) {
    decode(d, v.nodeId);
    v.attributeId = d.readUInt32();
    v.indexRange = d.readString();
    decode(d, v.value);
}

void encode(BinaryEncoder& e, WriteRequest const& v) {
    encode(e, v.requestHeader);
    encodeArray(e, v.nodesToWrite);
}

void decode(BinaryDecoder& d, WriteRequest& v) {
    decode(d, v.requestHeader);
    decodeArray(d, v.nodesToWrite);
}

void encode(BinaryEncoder& e, WriteResponse const& v) {
    encode(e, v.responseHeader);
    encodeArray(e, v.results);
    encodeArray(e, v.diagnosticInfos);
}

void decode(BinaryDecoder& d, WriteResponse& v) {
    decode(d, v.responseHeader);
    decodeArray(d, v.results);
    decodeArray(d, v.diagnosticInfos);
}

}  // namespace OstrelIot::OpcUa
