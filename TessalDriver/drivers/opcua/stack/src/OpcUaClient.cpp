#include "ostrel/opcua/OpcUaClient.hpp"

#include "ChannelSecurity.hpp"
#include "EndpointSelection.hpp"
#include "SecureChannel.hpp"
#include "UserTokenEncryption.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

namespace OstrelIot::OpcUa {

namespace {

Clock::time_point deadlineAfter(std::uint32_t milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

ByteString randomNonce() {
    ByteString nonce(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
        nonce.clear();
    }
    return nonce;
}

// Decodes a response body: the expected type, or the ServiceFault a server
// sends instead of any response.
template <typename Response>
Response decodeResponse(std::string const& body) {
    Response response;
    try {
        BinaryDecoder decoder(body);
        NodeId typeId;
        decode(decoder, typeId);
        if (typeId == NodeId(0, Response::kBinaryEncodingId)) {
            decode(decoder, response);
        } else if (typeId == NodeId(0, ServiceFault::kBinaryEncodingId)) {
            decode(decoder, response.responseHeader);
            if (isGood(response.responseHeader.serviceResult)) {
                response.responseHeader.serviceResult = StatusCodes::BadUnexpectedError;
            }
        } else {
            response = Response();
            response.responseHeader.serviceResult = StatusCodes::BadUnknownResponse;
        }
    } catch (CodecError const& error) {
        response = Response();
        response.responseHeader.serviceResult = error.code();
    }
    return response;
}

}  // namespace

struct OpcUaClient::Reply {
    std::string body;
};

bool OpcUaClient::sessionLost(StatusCode code) {
    return code == StatusCodes::BadSessionIdInvalid || code == StatusCodes::BadSessionClosed ||
           code == StatusCodes::BadSessionNotActivated;
}

ApplicationDescription ClientConfig::defaultClientDescription() {
    ApplicationDescription description;
    description.applicationUri = "urn:ostrel-iot:opcua-client";
    description.productUri = "urn:ostrel-iot";
    description.applicationName = LocalizedText{"en", "ostrel-iot OPC UA client"};
    description.applicationType = ApplicationType::Client;
    return description;
}

std::string_view secureChannelStateName(SecureChannelState state) {
    switch (state) {
        case SecureChannelState::Fresh: return "Fresh";
        case SecureChannelState::Connecting: return "Connecting";
        case SecureChannelState::HelSent: return "HelSent";
        case SecureChannelState::AckReceived: return "AckReceived";
        case SecureChannelState::OpnSent: return "OpnSent";
        case SecureChannelState::Open: return "Open";
        case SecureChannelState::Closing: return "Closing";
        case SecureChannelState::Closed: return "Closed";
    }
    return "Unknown";
}

std::string_view sessionStateName(SessionState state) {
    switch (state) {
        case SessionState::Closed: return "Closed";
        case SessionState::CreateRequested: return "CreateRequested";
        case SessionState::Created: return "Created";
        case SessionState::ActivateRequested: return "ActivateRequested";
        case SessionState::Activated: return "Activated";
        case SessionState::Closing: return "Closing";
    }
    return "Unknown";
}

OpcUaClient::OpcUaClient(ClientConfig config) : config_(std::move(config)) {}

OpcUaClient::~OpcUaClient() {
    // Going away is not news for whoever listens.
    config_.stateCallback = nullptr;
    disconnect();
}

void OpcUaClient::resetConfig() { config_ = ClientConfig(); }

ClientStatistics OpcUaClient::statistics() const { return statistics_; }

void OpcUaClient::setStates(SecureChannelState channel, SessionState session, StatusCode status) {
    if (channel == channelState_ && session == sessionState_ && status == connectStatus_) {
        return;
    }
    channelState_ = channel;
    sessionState_ = session;
    connectStatus_ = status;
    // A copy: the callback may replace itself through config().
    if (auto callback = config_.stateCallback) {
        callback(channel, session, status);
    }
}

void OpcUaClient::fail(StatusCode status) {
    if (channel_) {
        channel_->close();
    }
    forgetSubscriptions();
    authenticationToken_ = NodeId();
    renewAt_ = TimePoint::max();
    renewRequestId_ = 0;
    setStates(SecureChannelState::Closed, SessionState::Closed, status);
}

void OpcUaClient::fillHeader(RequestHeader& header) {
    header.authenticationToken = authenticationToken_;
    header.timestamp = dateTimeNow();
    header.requestHandle = ++requestHandle_;
    header.timeoutHint = config_.timeoutMs;
}

// --- Messages ---------------------------------------------------------------

StatusCode OpcUaClient::exchange(MessageType type, std::string const& body, Reply& reply) {
    if (!channel_ || !channel_->isOpen()) {
        return StatusCodes::BadConnectionClosed;
    }
    auto const deadline = deadlineAfter(config_.timeoutMs);
    std::uint32_t const requestId = channel_->nextRequestId();
    StatusCode const sent = channel_->send(type, requestId, body, deadline);
    if (sent == StatusCodes::BadRequestTooLarge) {
        return sent;  // nothing went out; the channel is fine
    }
    if (sent != StatusCodes::Good) {
        fail(sent);
        return StatusCodes::BadConnectionClosed;
    }
    return awaitReply(requestId, deadline, reply);
}

StatusCode OpcUaClient::awaitReply(std::uint32_t requestId, TimePoint deadline, Reply& reply) {
    for (;;) {
        ReceivedMessage message;
        StatusCode const status = channel_->receive(message, deadline);
        if (status != StatusCodes::Good) {
            // A call that runs out of time leaves the channel in an unknown
            // state (the reply may still come): it is closed, and the caller
            // learns that the connection is gone.
            fail(status);
            return StatusCodes::BadConnectionClosed;
        }
        if (message.requestId != requestId) {
            if (auto const taken = takeUnsolicited(message); taken != StatusCodes::Good) {
                return taken;
            }
            // Other messages (Publish responses, or a flood of anything)
            // never stretch the call past its deadline.
            if (Clock::now() >= deadline) {
                fail(StatusCodes::BadTimeout);
                return StatusCodes::BadConnectionClosed;
            }
            continue;
        }
        if (message.status != StatusCodes::Good) {
            return message.status;
        }
        reply.body = std::move(message.body);
        return StatusCodes::Good;
    }
}

template <typename Response, typename Request>
Response OpcUaClient::call(Request& request) {
    Response response;
    if (!channel_ || !channel_->isOpen()) {
        response.responseHeader.serviceResult = StatusCodes::BadConnectionClosed;
        return response;
    }
    if (auto status = renewIfDue(); status != StatusCodes::Good) {
        response.responseHeader.serviceResult = status;
        return response;
    }
    fillHeader(request.requestHeader);
    std::string body;
    BinaryEncoder encoder(body);
    try {
        encodeMessage(encoder, request);
    } catch (CodecError const& error) {
        response.responseHeader.serviceResult = error.code();
        return response;
    }
    Reply reply;
    if (auto status = exchange(MessageType::Message, body, reply); status != StatusCodes::Good) {
        response.responseHeader.serviceResult = status;
        return response;
    }
    response = decodeResponse<Response>(reply.body);
    if (sessionLost(response.responseHeader.serviceResult) && sessionState_ == SessionState::Activated) {
        authenticationToken_ = NodeId();
        forgetSubscriptions();
        setStates(channelState_, SessionState::Closed, response.responseHeader.serviceResult);
    }
    return response;
}

// The subscription services live in a file of their own.
template CreateSubscriptionResponse OpcUaClient::call<CreateSubscriptionResponse>(CreateSubscriptionRequest&);
template CreateMonitoredItemsResponse OpcUaClient::call<CreateMonitoredItemsResponse>(CreateMonitoredItemsRequest&);
template DeleteSubscriptionsResponse OpcUaClient::call<DeleteSubscriptionsResponse>(DeleteSubscriptionsRequest&);

// --- Channel ----------------------------------------------------------------

void OpcUaClient::takeOpenResponse(std::string const& body) {
    auto const response = decodeResponse<OpenSecureChannelResponse>(body);
    if (isBad(response.responseHeader.serviceResult)) {
        fail(response.responseHeader.serviceResult);
        return;
    }
    bool const renewal = channel_->tokenId() != 0;
    if (auto status = channel_->activateToken(response.securityToken, response.serverNonce);
        status != StatusCodes::Good) {
        fail(status);
        return;
    }
    // Renew after three quarters of the granted lifetime, leaving a quarter
    // for the request to get through.
    auto const lifetime = std::max<std::uint32_t>(response.securityToken.revisedLifetime, 1000);
    renewAt_ = Clock::now() + std::chrono::milliseconds(lifetime * 3ull / 4);
    if (renewal) {
        ++statistics_.tokenRenewals;
    }
}

std::string OpcUaClient::encodeOpenRequest(SecureChannel& channel, SecurityTokenRequestType type) {
    OpenSecureChannelRequest request;
    fillHeader(request.requestHeader);
    request.requestHeader.authenticationToken = NodeId();
    request.requestType = type;
    request.securityMode = channel.security() != nullptr ? config_.securityMode : MessageSecurityMode::None;
    request.clientNonce = channel.newClientNonce();
    request.requestedLifetime = config_.secureChannelLifetimeMs;
    std::string body;
    BinaryEncoder encoder(body);
    encodeMessage(encoder, request);
    return body;
}

StatusCode OpcUaClient::openChannel() {
    auto const body = encodeOpenRequest(*channel_, SecurityTokenRequestType::Issue);
    setStates(SecureChannelState::OpnSent, SessionState::Closed, StatusCodes::Good);
    Reply reply;
    if (auto status = exchange(MessageType::Open, body, reply); status != StatusCodes::Good) {
        return status;
    }
    takeOpenResponse(reply.body);
    if (!channel_->isOpen()) {
        return connectStatus_;
    }
    setStates(SecureChannelState::Open, SessionState::Closed, StatusCodes::Good);
    return StatusCodes::Good;
}

StatusCode OpcUaClient::sendTokenRenewal() {
    auto const body = encodeOpenRequest(*channel_, SecurityTokenRequestType::Renew);
    std::uint32_t const requestId = channel_->nextRequestId();
    if (auto status = channel_->send(MessageType::Open, requestId, body, deadlineAfter(config_.timeoutMs));
        status != StatusCodes::Good) {
        fail(status);
        return StatusCodes::BadConnectionClosed;
    }
    // The response is taken whenever it arrives, inside a later call.
    renewRequestId_ = requestId;
    renewAt_ = TimePoint::max();
    return StatusCodes::Good;
}

StatusCode OpcUaClient::takeRenewal(ReceivedMessage const& message) {
    renewRequestId_ = 0;
    if (message.status != StatusCodes::Good) {
        fail(message.status);
        return StatusCodes::BadConnectionClosed;
    }
    takeOpenResponse(message.body);
    return channel_->isOpen() ? StatusCodes::Good : StatusCodes::BadConnectionClosed;
}

StatusCode OpcUaClient::renewIfDue() {
    if (renewRequestId_ == 0 && Clock::now() >= renewAt_) {
        return sendTokenRenewal();
    }
    return StatusCodes::Good;
}

StatusCode OpcUaClient::runIterate(std::uint32_t timeoutMs) {
    if (!channel_ || !channel_->isOpen()) {
        return StatusCodes::BadConnectionClosed;
    }
    auto const deadline = deadlineAfter(timeoutMs);
    for (;;) {
        if (auto status = renewIfDue(); status != StatusCodes::Good) {
            return status;
        }
        if (auto status = sendPublishRequests(); status != StatusCodes::Good) {
            return status;
        }
        bool const publishing = !publishRequestIds_.empty();
        if (publishing && Clock::now() >= publishDeadline_) {
            // Connected but mute: a server that is stopped or hangs.
            fail(StatusCodes::BadTimeout);
            return StatusCodes::BadConnectionClosed;
        }
        // Wake up for a renewal that falls due while waiting.
        auto const until = std::min({deadline, renewAt_, publishing ? publishDeadline_ : TimePoint::max()});
        ReceivedMessage message;
        StatusCode const status = channel_->receive(message, until);
        if (status == StatusCodes::BadTimeout) {
            if (Clock::now() >= deadline) {
                return StatusCodes::Good;
            }
            continue;
        }
        if (status != StatusCodes::Good) {
            fail(status);
            return StatusCodes::BadConnectionClosed;
        }
        if (auto const taken = takeUnsolicited(message); taken != StatusCodes::Good) {
            return taken;
        }
        // A server that keeps sending ends the call at its deadline too.
        if (Clock::now() >= deadline) {
            return StatusCodes::Good;
        }
    }
}

StatusCode OpcUaClient::takeUnsolicited(ReceivedMessage& message) {
    if (message.type == MessageType::Open && renewRequestId_ != 0 && message.requestId == renewRequestId_) {
        return takeRenewal(message);
    }
    if (message.type != MessageType::Message) {
        return StatusCodes::Good;
    }
    auto const pending = std::find(publishRequestIds_.begin(), publishRequestIds_.end(), message.requestId);
    if (pending == publishRequestIds_.end()) {
        return StatusCodes::Good;  // the late reply of a request given up earlier
    }
    publishRequestIds_.erase(pending);
    takePublishResponse(message);
    return sendPublishRequests();
}

// --- Session ----------------------------------------------------------------

StatusCode OpcUaClient::connect(std::string const& endpointUrl) {
    if (channel_ && channel_->isOpen() && sessionState_ == SessionState::Activated) {
        return StatusCodes::Good;
    }
    auto const address = parseEndpointUrl(endpointUrl);
    if (!address) {
        fail(StatusCodes::BadTcpEndpointUrlInvalid);
        return StatusCodes::BadTcpEndpointUrlInvalid;
    }
    std::unique_ptr<ChannelSecurity> security;
    if (config_.securityMode != MessageSecurityMode::None) {
        setStates(SecureChannelState::Connecting, SessionState::Closed, StatusCodes::Good);
        if (auto status = prepareSecurity(*address, endpointUrl, security); status != StatusCodes::Good) {
            fail(status);
            return status;
        }
    }
    channel_ = std::make_unique<SecureChannel>(config_.limits, statistics_);
    channel_->secure(std::move(security));
    forgetSubscriptions();
    // A new session reads the server's limit again; the end of the last
    // subscription does not, as the session and its limit stay.
    itemsPerCall_ = 0;
    authenticationToken_ = NodeId();
    renewAt_ = TimePoint::max();
    renewRequestId_ = 0;
    setStates(SecureChannelState::Connecting, SessionState::Closed, StatusCodes::Good);

    auto const deadline = deadlineAfter(config_.timeoutMs);
    setStates(SecureChannelState::HelSent, SessionState::Closed, StatusCodes::Good);
    if (auto status = channel_->connect(*address, endpointUrl, deadline); status != StatusCodes::Good) {
        fail(status);
        return status;
    }
    setStates(SecureChannelState::AckReceived, SessionState::Closed, StatusCodes::Good);
    StatusCode status = openChannel();
    if (status == StatusCodes::Good) {
        status = openSession(endpointUrl);
        if (status != StatusCodes::Good && channel_->isOpen() && !authenticationToken_.isNull()) {
            closeSessionQuietly();
        }
    }
    if (status == StatusCodes::Good) {
        return status;
    }
    // A step that lost the connection has reported why already.
    if (status == StatusCodes::BadConnectionClosed && isBad(connectStatus_)) {
        status = connectStatus_;
    }
    fail(status);
    return status;
}

StatusCode OpcUaClient::connectUsername(std::string const& endpointUrl, std::string const& userName,
                                        std::string const& password) {
    config_.userIdentity = UserIdentity{UserIdentity::Kind::UserName, userName, password};
    return connect(endpointUrl);
}

StatusCode OpcUaClient::openSession(std::string const& endpointUrl) {
    GetEndpointsRequest getEndpoints;
    getEndpoints.endpointUrl = endpointUrl;
    auto const endpoints = call<GetEndpointsResponse>(getEndpoints);
    if (isBad(endpoints.responseHeader.serviceResult)) {
        return endpoints.responseHeader.serviceResult;
    }
    EndpointChoice choice;
    if (auto status = selectEndpoint(endpoints.endpoints, config_, choice); status != StatusCodes::Good) {
        return status;
    }
    endpoint_ = choice.endpoint;

    ChannelSecurity const* security = channel_->security();
    if (security != nullptr && leadingCertificate(choice.endpoint.serverCertificate) != security->serverCertificate()) {
        // The endpoints of the secured channel must be those trusted before.
        return StatusCodes::BadCertificateInvalid;
    }

    CreateSessionRequest create;
    create.clientDescription = config_.clientDescription;
    if (security != nullptr) {
        create.clientCertificate = security->clientCertificate();
        // The server holds the client to the URI its certificate names.
        if (auto uri = certificateApplicationUri(create.clientCertificate); !uri.empty()) {
            create.clientDescription.applicationUri = std::move(uri);
        }
    }
    create.serverUri = choice.endpoint.server.applicationUri;
    create.endpointUrl = endpointUrl;
    create.sessionName = config_.sessionName;
    create.clientNonce = randomNonce();
    create.requestedSessionTimeout = config_.requestedSessionTimeoutMs;
    create.maxResponseMessageSize = config_.limits.maxMessageSize;
    setStates(SecureChannelState::Open, SessionState::CreateRequested, StatusCodes::Good);
    auto const created = call<CreateSessionResponse>(create);
    if (isBad(created.responseHeader.serviceResult)) {
        return created.responseHeader.serviceResult;
    }
    authenticationToken_ = created.authenticationToken;
    setStates(SecureChannelState::Open, SessionState::Created, StatusCodes::Good);

    ActivateSessionRequest activate;
    if (security != nullptr) {
        // The server proves it holds its key by signing our certificate and
        // nonce; we prove ours by signing its certificate and nonce.
        if (leadingCertificate(created.serverCertificate) != security->serverCertificate()) {
            return StatusCodes::BadCertificateInvalid;
        }
        if (auto status = security->verifyServerSignature(create.clientCertificate + create.clientNonce,
                                                          created.serverSignature.signature);
            status != StatusCodes::Good) {
            return status;
        }
        activate.clientSignature.algorithm = kRsaSha256SignatureUri;
        if (auto status = security->signWithClientKey(created.serverCertificate + created.serverNonce,
                                                      activate.clientSignature.signature);
            status != StatusCodes::Good) {
            return status;
        }
    }
    StatusCode tokenStatus = StatusCodes::Good;
    // The server's own certificate comes with the session; the endpoint's
    // copy serves when it does not.
    ByteString const& certificate =
        created.serverCertificate.empty() ? choice.endpoint.serverCertificate : created.serverCertificate;
    activate.userIdentityToken =
        identityToken(choice.endpoint, choice.tokenPolicy, created.serverNonce, certificate, tokenStatus);
    if (tokenStatus != StatusCodes::Good) {
        return tokenStatus;
    }
    setStates(SecureChannelState::Open, SessionState::ActivateRequested, StatusCodes::Good);
    auto const activated = call<ActivateSessionResponse>(activate);
    if (isBad(activated.responseHeader.serviceResult)) {
        return activated.responseHeader.serviceResult;
    }
    setStates(SecureChannelState::Open, SessionState::Activated, StatusCodes::Good);
    return StatusCodes::Good;
}

ExtensionObject OpcUaClient::identityToken(EndpointDescription const& endpoint, UserTokenPolicy const& policy,
                                           ByteString const& serverNonce, ByteString const& serverCertificate,
                                           StatusCode& status) const {
    status = StatusCodes::Good;
    if (config_.userIdentity.kind == UserIdentity::Kind::Anonymous) {
        return makeExtensionObject(AnonymousIdentityToken{policy.policyId});
    }
    UserNameIdentityToken token;
    token.policyId = policy.policyId;
    token.userName = config_.userIdentity.userName;
    auto const& security = tokenSecurityPolicy(endpoint, policy);
    if (security.empty() || security == kSecurityPolicyNone) {
        if (endpoint.securityMode != MessageSecurityMode::SignAndEncrypt) {
            if (!config_.allowUnencryptedPassword) {
                // Refused on purpose: anyone on the network path could read
                // the password. The line says how to make the login work.
                log(LogLevel::Error,
                    fmt::format("Login of user {} at {} refused: the password would travel unencrypted and is not "
                                "sent. Use a SignAndEncrypt connection or a server whose user-name login encrypts "
                                "the password",
                                token.userName, endpoint.endpointUrl));
                status = StatusCodes::BadSecurityModeRejected;
                return {};
            }
            log(LogLevel::Warning,
                fmt::format("The password of user {} travels unencrypted to {}", token.userName, endpoint.endpointUrl));
        }
        token.password = config_.userIdentity.password;
        return makeExtensionObject(token);
    }
    EncryptedSecret secret;
    status = encryptUserTokenSecret(security, serverCertificate, config_.userIdentity.password, serverNonce, secret);
    token.password = std::move(secret.cipherText);
    token.encryptionAlgorithm = std::move(secret.algorithmUri);
    return makeExtensionObject(token);
}

void OpcUaClient::closeSessionQuietly() {
    CloseSessionRequest close;
    close.deleteSubscriptions = true;
    (void)call<CloseSessionResponse>(close);
    authenticationToken_ = NodeId();
}

StatusCode OpcUaClient::disconnect() {
    if (!channel_ || !channel_->isOpen()) {
        channel_.reset();
        if (channelState_ != SecureChannelState::Fresh) {
            setStates(SecureChannelState::Closed, SessionState::Closed, connectStatus_);
        }
        return StatusCodes::Good;
    }
    if (sessionState_ == SessionState::Activated || !authenticationToken_.isNull()) {
        setStates(SecureChannelState::Open, SessionState::Closing, connectStatus_);
        closeSessionQuietly();
    }
    if (channel_->isOpen()) {
        setStates(SecureChannelState::Closing, SessionState::Closed, connectStatus_);
        CloseSecureChannelRequest close;
        fillHeader(close.requestHeader);
        close.requestHeader.authenticationToken = NodeId();
        std::string body;
        BinaryEncoder encoder(body);
        encodeMessage(encoder, close);
        // No reply comes to a CLO: the server closes the connection.
        (void)channel_->send(MessageType::Close, channel_->nextRequestId(), body, deadlineAfter(config_.timeoutMs));
        channel_->close();
    }
    channel_.reset();
    authenticationToken_ = NodeId();
    renewAt_ = TimePoint::max();
    renewRequestId_ = 0;
    forgetSubscriptions();
    setStates(SecureChannelState::Closed, SessionState::Closed, StatusCodes::Good);
    return StatusCodes::Good;
}

// --- Security ---------------------------------------------------------------

void OpcUaClient::log(LogLevel level, std::string_view text) const {
    if (config_.log) {
        config_.log(level, text);
    }
}

StatusCode OpcUaClient::discoverEndpoints(EndpointAddress const& address, std::string const& endpointUrl,
                                          std::vector<EndpointDescription>& endpoints) {
    // A channel of its own without security, closed again at once: only
    // the server's endpoints and certificate are wanted from it.
    SecureChannel discovery(config_.limits, statistics_);
    auto const deadline = deadlineAfter(config_.timeoutMs);
    auto exchangeOn = [&](MessageType type, std::string const& body, std::string& reply) {
        std::uint32_t const requestId = discovery.nextRequestId();
        if (auto status = discovery.send(type, requestId, body, deadline); status != StatusCodes::Good) {
            return status;
        }
        for (;;) {
            ReceivedMessage message;
            if (auto status = discovery.receive(message, deadline); status != StatusCodes::Good) {
                return status;
            }
            if (message.requestId == requestId) {
                reply = std::move(message.body);
                return message.status;
            }
            if (Clock::now() >= deadline) {
                return StatusCodes::BadTimeout;
            }
        }
    };
    if (auto status = discovery.connect(address, endpointUrl, deadline); status != StatusCodes::Good) {
        return status;
    }
    std::string reply;
    if (auto status =
            exchangeOn(MessageType::Open, encodeOpenRequest(discovery, SecurityTokenRequestType::Issue), reply);
        status != StatusCodes::Good) {
        return status;
    }
    auto const opened = decodeResponse<OpenSecureChannelResponse>(reply);
    if (isBad(opened.responseHeader.serviceResult)) {
        return opened.responseHeader.serviceResult;
    }
    (void)discovery.activateToken(opened.securityToken, opened.serverNonce);
    GetEndpointsRequest request;
    fillHeader(request.requestHeader);
    request.requestHeader.authenticationToken = NodeId();
    request.endpointUrl = endpointUrl;
    std::string body;
    BinaryEncoder encoder(body);
    encodeMessage(encoder, request);
    if (auto status = exchangeOn(MessageType::Message, body, reply); status != StatusCodes::Good) {
        return status;
    }
    auto response = decodeResponse<GetEndpointsResponse>(reply);
    CloseSecureChannelRequest close;
    fillHeader(close.requestHeader);
    std::string closeBody;
    BinaryEncoder closeEncoder(closeBody);
    encodeMessage(closeEncoder, close);
    (void)discovery.send(MessageType::Close, discovery.nextRequestId(), closeBody, deadline);
    discovery.close();
    if (isBad(response.responseHeader.serviceResult)) {
        return response.responseHeader.serviceResult;
    }
    endpoints = std::move(response.endpoints);
    return StatusCodes::Good;
}

StatusCode OpcUaClient::prepareSecurity(EndpointAddress const& address, std::string const& endpointUrl,
                                        std::unique_ptr<ChannelSecurity>& security) {
    auto const& own = config_.security;
    if (own.certificate.empty() || own.privateKey.empty()) {
        log(LogLevel::Error, "No client certificate and key for a secured connection: not connecting");
        return StatusCodes::BadCertificateInvalid;
    }
    std::vector<EndpointDescription> endpoints;
    if (auto status = discoverEndpoints(address, endpointUrl, endpoints); status != StatusCodes::Good) {
        return status;
    }
    EndpointChoice choice;
    if (auto status = selectEndpoint(endpoints, config_, choice); status != StatusCodes::Good) {
        return status;
    }
    std::string description;
    StatusCode const trust = checkServerCertificate(choice.endpoint.serverCertificate, own.trustedServers,
                                                    choice.endpoint.server.applicationUri, description);
    if (trust != StatusCodes::Good) {
        log(LogLevel::Error, fmt::format("Refused the certificate of the server at {} ({}): {}", endpointUrl,
                                         description, statusCodeName(trust)));
        return trust;
    }
    if (auto status =
            ChannelSecurity::create(choice.endpoint.securityPolicyUri, choice.endpoint.securityMode, own.certificate,
                                    own.privateKey, choice.endpoint.serverCertificate, security);
        status != StatusCodes::Good) {
        log(LogLevel::Error,
            fmt::format("The client certificate or key for {} is unusable: {}", endpointUrl, statusCodeName(status)));
        return status;
    }
    return StatusCodes::Good;
}

// --- Attribute services -----------------------------------------------------

ReadResponse OpcUaClient::read(ReadRequest& request) {
    if (sessionState_ != SessionState::Activated) {
        ReadResponse response;
        response.responseHeader.serviceResult = StatusCodes::BadConnectionClosed;
        return response;
    }
    return call<ReadResponse>(request);
}

WriteResponse OpcUaClient::write(WriteRequest& request) {
    if (sessionState_ != SessionState::Activated) {
        WriteResponse response;
        response.responseHeader.serviceResult = StatusCodes::BadConnectionClosed;
        return response;
    }
    return call<WriteResponse>(request);
}

StatusCode OpcUaClient::readValueAttribute(NodeId const& nodeId, Variant& value) {
    ReadRequest request;
    request.nodesToRead.push_back(ReadValueId{nodeId, AttributeId::Value, {}, {}});
    auto response = read(request);
    if (isBad(response.responseHeader.serviceResult)) {
        return response.responseHeader.serviceResult;
    }
    if (response.results.size() != 1) {
        return StatusCodes::BadUnexpectedError;
    }
    auto& result = response.results.front();
    if (isBad(result.statusOrGood())) {
        return result.statusOrGood();
    }
    value = result.value ? std::move(*result.value) : Variant();
    return result.statusOrGood();
}

StatusCode OpcUaClient::writeValueAttribute(NodeId const& nodeId, Variant const& value) {
    WriteRequest request;
    WriteValue& item = request.nodesToWrite.emplace_back();
    item.nodeId = nodeId;
    item.attributeId = AttributeId::Value;
    item.value.value = value;
    auto const response = write(request);
    if (isBad(response.responseHeader.serviceResult)) {
        return response.responseHeader.serviceResult;
    }
    return response.results.size() == 1 ? response.results.front() : StatusCodes::BadUnexpectedError;
}

}  // namespace OstrelIot::OpcUa
