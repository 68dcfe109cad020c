// The field lists of the session, channel, discovery and attribute service
// structures (FieldCodec.hpp). Byte strings (nonces, certificates,
// signatures) and optional texts are nullable: "absent" when empty.
#include "FieldCodec.hpp"

#include "ostrel/opcua/ServiceTypes.hpp"

namespace OstrelIot::OpcUa {

// The order within a list is the wire order: OPC UA binary carries no field names, tags or counts
// of fields, so a swapped, added or dropped entry shifts everything after it. Exchanging
// requestHandle and returnDiagnostics, both 32-bit numbers in the standard, would still compile
// and encode, and the peer would read the handle as diagnostics flags. The encoding's type id is
// not listed, because decodeResponse reads it before the structure and picks the type by it. It
// also decodes a fault straight into the response's responseHeader, which works as long as
// ServiceFault lists the header alone.
OSTREL_OPCUA_FIELDS(RequestHeader, v.authenticationToken, v.timestamp, v.requestHandle, v.returnDiagnostics,
                    v.auditEntryId, v.timeoutHint, v.additionalHeader)
OSTREL_OPCUA_FIELDS(ResponseHeader, v.timestamp, v.requestHandle, v.serviceResult, v.serviceDiagnostics, v.stringTable,
                    v.additionalHeader)
OSTREL_OPCUA_FIELDS(ServiceFault, v.responseHeader)
OSTREL_OPCUA_FIELDS(ApplicationDescription, v.applicationUri, v.productUri, v.applicationName, v.applicationType,
                    v.gatewayServerUri, v.discoveryProfileUri, v.discoveryUrls)
OSTREL_OPCUA_FIELDS(UserTokenPolicy, v.policyId, v.tokenType, v.issuedTokenType, v.issuerEndpointUrl,
                    v.securityPolicyUri)
OSTREL_OPCUA_FIELDS(EndpointDescription, v.endpointUrl, v.server, nullable(v.serverCertificate), v.securityMode,
                    v.securityPolicyUri, v.userIdentityTokens, v.transportProfileUri, v.securityLevel)
OSTREL_OPCUA_FIELDS(GetEndpointsRequest, v.requestHeader, v.endpointUrl, v.localeIds, v.profileUris)
OSTREL_OPCUA_FIELDS(GetEndpointsResponse, v.responseHeader, v.endpoints)
OSTREL_OPCUA_FIELDS(ChannelSecurityToken, v.channelId, v.tokenId, v.createdAt, v.revisedLifetime)
OSTREL_OPCUA_FIELDS(OpenSecureChannelRequest, v.requestHeader, v.clientProtocolVersion, v.requestType, v.securityMode,
                    nullable(v.clientNonce), v.requestedLifetime)
OSTREL_OPCUA_FIELDS(OpenSecureChannelResponse, v.responseHeader, v.serverProtocolVersion, v.securityToken,
                    nullable(v.serverNonce))
OSTREL_OPCUA_FIELDS(CloseSecureChannelRequest, v.requestHeader)
OSTREL_OPCUA_FIELDS(SignatureData, nullable(v.algorithm), nullable(v.signature))
OSTREL_OPCUA_FIELDS(SignedSoftwareCertificate, nullable(v.certificateData), nullable(v.signature))
OSTREL_OPCUA_FIELDS(CreateSessionRequest, v.requestHeader, v.clientDescription, v.serverUri, v.endpointUrl,
                    v.sessionName, nullable(v.clientNonce), nullable(v.clientCertificate), v.requestedSessionTimeout,
                    v.maxResponseMessageSize)
OSTREL_OPCUA_FIELDS(CreateSessionResponse, v.responseHeader, v.sessionId, v.authenticationToken,
                    v.revisedSessionTimeout, nullable(v.serverNonce), nullable(v.serverCertificate), v.serverEndpoints,
                    v.serverSoftwareCertificates, v.serverSignature, v.maxRequestMessageSize)
OSTREL_OPCUA_FIELDS(AnonymousIdentityToken, v.policyId)
OSTREL_OPCUA_FIELDS(UserNameIdentityToken, v.policyId, v.userName, nullable(v.password),
                    nullable(v.encryptionAlgorithm))
OSTREL_OPCUA_FIELDS(ActivateSessionRequest, v.requestHeader, v.clientSignature, v.clientSoftwareCertificates,
                    v.localeIds, v.userIdentityToken, v.userTokenSignature)
OSTREL_OPCUA_FIELDS(ActivateSessionResponse, v.responseHeader, nullable(v.serverNonce), v.results, v.diagnosticInfos)
OSTREL_OPCUA_FIELDS(CloseSessionRequest, v.requestHeader, v.deleteSubscriptions)
OSTREL_OPCUA_FIELDS(CloseSessionResponse, v.responseHeader)
OSTREL_OPCUA_FIELDS(ReadValueId, v.nodeId, v.attributeId, nullable(v.indexRange), v.dataEncoding)
OSTREL_OPCUA_FIELDS(ReadRequest, v.requestHeader, v.maxAge, v.timestampsToReturn, v.nodesToRead)
OSTREL_OPCUA_FIELDS(ReadResponse, v.responseHeader, v.results, v.diagnosticInfos)
OSTREL_OPCUA_FIELDS(WriteValue, v.nodeId, v.attributeId, nullable(v.indexRange), v.value)
OSTREL_OPCUA_FIELDS(WriteRequest, v.requestHeader, v.nodesToWrite)
OSTREL_OPCUA_FIELDS(WriteResponse, v.responseHeader, v.results, v.diagnosticInfos)
OSTREL_OPCUA_FIELDS(ViewDescription, v.viewId, v.timestamp, v.viewVersion)
OSTREL_OPCUA_FIELDS(BrowseDescription, v.nodeId, v.browseDirection, v.referenceTypeId, v.includeSubtypes,
                    v.nodeClassMask, v.resultMask)
OSTREL_OPCUA_FIELDS(ReferenceDescription, v.referenceTypeId, v.isForward, v.nodeId, v.browseName, v.displayName,
                    v.nodeClass, v.typeDefinition)
OSTREL_OPCUA_FIELDS(BrowseResult, v.statusCode, nullable(v.continuationPoint), v.references)
OSTREL_OPCUA_FIELDS(BrowseRequest, v.requestHeader, v.view, v.requestedMaxReferencesPerNode, v.nodesToBrowse)
OSTREL_OPCUA_FIELDS(BrowseResponse, v.responseHeader, v.results, v.diagnosticInfos)

}  // namespace OstrelIot::OpcUa
