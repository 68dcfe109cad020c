#pragma once

#include "ostrel/opcua/ClientConfig.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"

#include <vector>

namespace OstrelIot::OpcUa {

struct EndpointChoice {
    EndpointDescription endpoint;
    UserTokenPolicy tokenPolicy;
};

// The endpoint of the server's list with the configured security mode over
// UA TCP binary that has a token policy for the configured identity: with
// security, of the strongest policy the client speaks (or of the policy
// configured), the first of the list among equals. For a user name, a policy that lets the password travel
// encrypted is preferred to one that sends it as it is.
// BadSecurityPolicyRejected when no endpoint has the security wanted,
// BadIdentityTokenInvalid when none of those takes the identity.
StatusCode selectEndpoint(std::vector<EndpointDescription> const& endpoints, ClientConfig const& config,
                          EndpointChoice& choice);

// The security policy a token policy's secrets are protected with: its own,
// or the endpoint's when it names none.
std::string const& tokenSecurityPolicy(EndpointDescription const& endpoint, UserTokenPolicy const& policy);

}  // namespace OstrelIot::OpcUa
