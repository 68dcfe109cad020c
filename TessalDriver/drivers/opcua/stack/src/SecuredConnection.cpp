/*
 * Gets the server's endpoints over a short-lived channel without security and turns one of them
 * into the ChannelSecurity for the real connection. prepareChannelSecurity runs its steps in a
 * fixed order and stops at the first that fails: own certificate and key, discovery, endpoint
 * choice, certificate check, creation. What discovery returns is not authenticated, so the
 * certificate check has to stand between it and the security built from it.
 */
#include "SecuredConnection.hpp"

#include "EndpointSelection.hpp"

#include <fmt/format.h>

#include <vector>

namespace OstrelIot::OpcUa {

namespace {

StatusCode discoverEndpoints(ServiceChannel& channel, ClientConfig const& config, ClientStatistics& statistics,
                             EndpointAddress const& address, std::string const& endpointUrl,
                             std::vector<EndpointDescription>& endpoints) {
    // A channel of its own without security, closed again at once: only
    // the server's endpoints and certificate are wanted from it. A stop
    // ends its waits as it ends those of the connection it prepares.
    if (channel.interrupted()) return StatusCodes::BadConnectionClosed;
    SecureChannel discovery(config.limits, statistics, channel.interruptOfWaits());
    // One deadline covers connect, OPN, GetEndpoints and CLO together: with a timeout of 5000 ms
    // the whole discovery gets 5 seconds, not each step.
    auto const deadline = deadlineAfter(config.timeoutMs);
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
            // Messages with another id are dropped, as no other request is waiting on this
            // channel. An aborted or oversized reply comes back through message.status.
            if (message.requestId == requestId) {
                reply = std::move(message.body);
                return message.status;
            }
            // receive makes its first pass even after the deadline, so a server that keeps sending
            // other messages could hold this loop for good without the check.
            if (Clock::now() >= deadline) {
                return StatusCodes::BadTimeout;
            }
        }
    };
    if (auto status = discovery.connect(address, endpointUrl, deadline); status != StatusCodes::Good) {
        return status;
    }
    std::string reply;
    // The request is encoded for `discovery`, which has no security: it asks for mode None with an
    // empty nonce, whatever mode the configuration names.
    if (auto status =
            exchangeOn(MessageType::Open, channel.encodeOpenRequest(discovery, SecurityTokenRequestType::Issue), reply);
        status != StatusCodes::Good) {
        return status;
    }
    auto const opened = decodeResponse<OpenSecureChannelResponse>(reply);
    if (isBad(opened.responseHeader.serviceResult)) {
        return opened.responseHeader.serviceResult;
    }
    (void)discovery.activateToken(opened.securityToken, opened.serverNonce);
    // The token has to be active by now, because send writes the channel and token id into each
    // chunk; before the activation both are 0.
    GetEndpointsRequest request;
    channel.fillHeader(request.requestHeader);
    // fillHeader puts in the session token of `channel`, but this request belongs to no session.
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
    channel.fillHeader(close.requestHeader);
    std::string closeBody;
    BinaryEncoder closeEncoder(closeBody);
    encodeMessage(closeEncoder, close);
    (void)discovery.send(MessageType::Close, discovery.nextRequestId(), closeBody, deadline);
    discovery.close();
    // Looked at only after the close, so that a refused GetEndpoints also ends the discovery
    // channel properly. `endpoints` is changed only on success.
    if (isBad(response.responseHeader.serviceResult)) {
        return response.responseHeader.serviceResult;
    }
    endpoints = std::move(response.endpoints);
    return StatusCodes::Good;
}

}  // namespace

StatusCode prepareChannelSecurity(ServiceChannel& channel, ClientConfig const& config, ClientStatistics& statistics,
                                  EndpointAddress const& address, std::string const& endpointUrl,
                                  std::unique_ptr<ChannelSecurity>& security) {
    auto const& own = config.security;
    // Tested before anything is sent, so a missing certificate or key costs no connection to the
    // server.
    if (own.certificate.empty() || own.privateKey.empty()) {
        channel.log(LogLevel::Error, "No client certificate and key for a secured connection: not connecting");
        return StatusCodes::BadCertificateInvalid;
    }
    std::vector<EndpointDescription> endpoints;
    if (auto status = discoverEndpoints(channel, config, statistics, address, endpointUrl, endpoints);
        status != StatusCodes::Good) {
        return status;
    }
    EndpointChoice choice;
    if (auto status = selectEndpoint(endpoints, config, choice); status != StatusCodes::Good) {
        return status;
    }
    std::string description;
    StatusCode const trust = checkServerCertificate(choice.endpoint.serverCertificate, own.trustedServers,
                                                    choice.endpoint.server.applicationUri, description);
    // Returning here keeps a refused certificate from reaching create, and `security` stays as the
    // caller passed it.
    if (trust != StatusCodes::Good) {
        channel.log(LogLevel::Error, fmt::format("Refused the certificate of the server at {} ({}): {}", endpointUrl,
                                                 description, statusCodeName(trust)));
        return trust;
    }
    // Policy, mode and server certificate all come from the one chosen endpoint. The certificate
    // must be the very one checked above, or the check would say nothing about the channel.
    if (auto status =
            ChannelSecurity::create(choice.endpoint.securityPolicyUri, choice.endpoint.securityMode, own.certificate,
                                    own.privateKey, choice.endpoint.serverCertificate, security);
        status != StatusCodes::Good) {
        channel.log(LogLevel::Error, fmt::format("The client certificate or key for {} is unusable: {}", endpointUrl,
                                                 statusCodeName(status)));
        return status;
    }
    return StatusCodes::Good;
}

}  // namespace OstrelIot::OpcUa
