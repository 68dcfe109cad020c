#pragma once

#include "ostrel/opcua/ClientConfig.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"

#include <vector>

namespace OstrelIot::OpcUa {

struct EndpointChoice {
    EndpointDescription endpoint;
    UserTokenPolicy tokenPolicy;
};

// The first endpoint of the server's list with the configured security mode
// and policy over UA TCP binary that has a token policy for the configured
// identity. For a user name, a policy that lets the password travel
// encrypted is preferred to one that sends it as it is.
// BadSecurityPolicyRejected when no endpoint has the security wanted,
// BadIdentityTokenInvalid when none of those takes the identity.
StatusCode selectEndpoint(std::vector<EndpointDescription> const& endpoints, ClientConfig const& config,
                          EndpointChoice& choice);

// The security policy a token policy's secrets are protected with: its own,
// or the endpoint's when it names none.
std::string const& tokenSecurityPolicy(EndpointDescription const& endpoint, UserTokenPolicy const& policy);

}  // namespace OstrelIot::OpcUa
