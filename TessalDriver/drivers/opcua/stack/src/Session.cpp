#include "Session.hpp"

#include "EndpointSelection.hpp"
#include "UserTokenEncryption.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace OstrelIot::OpcUa {

namespace {

// The least a server's session nonce may hold: what the client signs and
// what an encrypted password is bound to must not be guessable or replayed.
constexpr std::size_t MIN_SERVER_NONCE_LENGTH = 32;

ByteString randomNonce() {
    ByteString nonce(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
        nonce.clear();
    }
    return nonce;
}

}  // namespace

StatusCode Session::open(std::string const& endpointUrl) {
    connectedUrl = endpointUrl;
    GetEndpointsRequest getEndpoints;
    getEndpoints.endpointUrl = endpointUrl;
    auto const endpoints = channel.call<GetEndpointsResponse>(getEndpoints);
    if (isBad(endpoints.responseHeader.serviceResult)) {
        return endpoints.responseHeader.serviceResult;
    }
    EndpointChoice choice;
    if (auto status = selectEndpoint(endpoints.endpoints, clientConfig, choice); status != StatusCodes::Good) {
        return status;
    }
    sessionEndpoint = choice.endpoint;

    ChannelSecurity const* security = channel.security();
    if (security != nullptr && leadingCertificate(choice.endpoint.serverCertificate) != security->serverCertificate()) {
        // The endpoints of the secured channel must be those trusted before.
        return StatusCodes::BadCertificateInvalid;
    }

    CreateSessionRequest create;
    create.clientDescription = clientConfig.clientDescription;
    if (security != nullptr) {
        create.clientCertificate = security->clientCertificate();
        // The server holds the client to the URI its certificate names.
        if (auto uri = certificateApplicationUri(create.clientCertificate); !uri.empty()) {
            create.clientDescription.applicationUri = std::move(uri);
        }
    }
    create.serverUri = choice.endpoint.server.applicationUri;
    create.endpointUrl = endpointUrl;
    create.sessionName = clientConfig.sessionName;
    create.clientNonce = randomNonce();
    create.requestedSessionTimeout = clientConfig.requestedSessionTimeoutMs;
    create.maxResponseMessageSize = clientConfig.limits.maxMessageSize;
    channel.setStates(SecureChannelState::Open, SessionState::CreateRequested, StatusCodes::Good);
    // The server may create the session whatever happens to this call: from
    // here on a stop waits a little for its token, so as to close it.
    channel.guardSession(true);
    bool const sent = channel.isOpen() && !channel.interrupted();
    auto const created = channel.call<CreateSessionResponse>(create);
    if (isBad(created.responseHeader.serviceResult)) {
        // Without the server's answer, the session may be there, and
        // without its token it cannot be closed.
        if (sent && created.responseHeader.serviceResult == StatusCodes::BadConnectionClosed && channel.interrupted()) {
            channel.logSessionLeftOnServer("it had not answered the session's creation");
        }
        return created.responseHeader.serviceResult;
    }
    channel.setAuthenticationToken(created.authenticationToken);
    channel.setStates(SecureChannelState::Open, SessionState::Created, StatusCodes::Good);
    if (channel.interrupted()) {
        return StatusCodes::BadConnectionClosed;
    }

    ActivateSessionRequest activate;
    bool const sendsSecret = clientConfig.userIdentity.kind != UserIdentity::Kind::Anonymous;
    if ((security != nullptr || sendsSecret) && created.serverNonce.size() < MIN_SERVER_NONCE_LENGTH) {
        channel.log(LogLevel::Error, fmt::format("The server at {} sent a session nonce of {} bytes (at least {} "
                                                 "needed): not logging in",
                                                 endpointUrl, created.serverNonce.size(), MIN_SERVER_NONCE_LENGTH));
        return StatusCodes::BadNonceInvalid;
    }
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
        activate.clientSignature.algorithm = RSA_SHA256_SIGNATURE_URI;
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
    channel.setStates(SecureChannelState::Open, SessionState::ActivateRequested, StatusCodes::Good);
    auto const activated = channel.call<ActivateSessionResponse>(activate);
    if (isBad(activated.responseHeader.serviceResult)) {
        return activated.responseHeader.serviceResult;
    }
    if (channel.interrupted()) {
        return StatusCodes::BadConnectionClosed;
    }
    channel.setStates(SecureChannelState::Open, SessionState::Activated, StatusCodes::Good);
    return StatusCodes::Good;
}

ExtensionObject Session::identityToken(EndpointDescription const& endpoint, UserTokenPolicy const& policy,
                                       ByteString const& serverNonce, ByteString const& serverCertificate,
                                       StatusCode& status) const {
    status = StatusCodes::Good;
    if (clientConfig.userIdentity.kind == UserIdentity::Kind::Anonymous) {
        return makeExtensionObject(AnonymousIdentityToken{policy.policyId});
    }
    UserNameIdentityToken token;
    token.policyId = policy.policyId;
    token.userName = clientConfig.userIdentity.userName;
    auto const& security = tokenSecurityPolicy(endpoint, policy);
    if (security.empty() || security == SECURITY_POLICY_NONE) {
        if (endpoint.securityMode != MessageSecurityMode::SignAndEncrypt) {
            if (!clientConfig.allowUnencryptedPassword) {
                // Refused on purpose: anyone on the network path could read
                // the password. The line says how to make the login work.
                channel.log(
                    LogLevel::Error,
                    fmt::format("Login of user {} at {} refused: the password would travel unencrypted and is not "
                                "sent. Use a SignAndEncrypt connection or a server whose user-name login encrypts "
                                "the password",
                                token.userName, serverForLog(endpoint)));
                status = StatusCodes::BadSecurityModeRejected;
                return {};
            }
            channel.log(LogLevel::Warning, fmt::format("The password of user {} travels unencrypted to {}",
                                                       token.userName, serverForLog(endpoint)));
        }
        token.password = clientConfig.userIdentity.password;
        return makeExtensionObject(token);
    }
    // Encrypted for a certificate nobody checked, the password would go to
    // whoever answers at the address: the certificate must pass the checks
    // of a secured channel, against the same trust list.
    std::string description;
    if (auto const trust = checkServerCertificate(serverCertificate, clientConfig.security.trustedServers,
                                                  endpoint.server.applicationUri, description);
        trust != StatusCodes::Good) {
        channel.log(LogLevel::Error,
                    fmt::format("Login of user {} at {} refused: the server's certificate ({}) is not trusted for "
                                "its password: {}",
                                token.userName, serverForLog(endpoint), description, statusCodeName(trust)));
        status = trust;
        return {};
    }
    EncryptedSecret secret;
    status =
        encryptUserTokenSecret(security, serverCertificate, clientConfig.userIdentity.password, serverNonce, secret);
    token.password = std::move(secret.cipherText);
    token.encryptionAlgorithm = std::move(secret.algorithmUri);
    return makeExtensionObject(token);
}

std::string Session::serverForLog(EndpointDescription const& endpoint) const {
    if (endpoint.endpointUrl.empty() || endpoint.endpointUrl == connectedUrl) return connectedUrl;
    return fmt::format("{} (its endpoint names {})", connectedUrl, endpoint.endpointUrl);
}

void Session::closeQuietly() {
    CloseSessionRequest close;
    close.deleteSubscriptions = true;
    (void)channel.call<CloseSessionResponse>(close);
    channel.setAuthenticationToken(NodeId());
    channel.guardSession(false);
}

}  // namespace OstrelIot::OpcUa
