#pragma once

// The session on an open channel: the endpoint chosen among the server's,
// CreateSession and ActivateSession with the configured identity (the
// server's and the client's proof of their keys on a secured channel), and
// its close.
#include "ServiceChannel.hpp"

#include <string>

namespace OstrelIot::OpcUa {

class Session {
public:
    Session(ServiceChannel& channel, ClientConfig const& config) : channel(channel), clientConfig(config) {}

    StatusCode open(std::string const& endpointUrl);
    // CloseSession, whatever the server answers.
    void closeQuietly();
    // The endpoint the session was opened on (empty before the first open).
    EndpointDescription const& endpoint() const { return sessionEndpoint; }

private:
    ExtensionObject identityToken(EndpointDescription const& endpoint, UserTokenPolicy const& policy,
                                  ByteString const& serverNonce, ByteString const& serverCertificate,
                                  StatusCode& status) const;
    // The server as a line names it: the URL connected to, and the one its
    // endpoint gives when that is another (a server may name any address).
    std::string serverForLog(EndpointDescription const& endpoint) const;

    ServiceChannel& channel;
    ClientConfig const& clientConfig;
    EndpointDescription sessionEndpoint;
    // The URL of the last open().
    std::string connectedUrl;
};

}  // namespace OstrelIot::OpcUa
