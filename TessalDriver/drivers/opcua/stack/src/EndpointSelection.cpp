/*
 * Narrows a server's endpoint list down to one endpoint and one of its token policies.
 * selectEndpoint goes through the list once, ranking message security first and the identity's
 * token policy second; userNameRank judges the latter by the policy that tokenSecurityPolicy
 * resolves. Rank 0 means unusable throughout.
 */
#include "EndpointSelection.hpp"

#include "ChannelSecurity.hpp"
#include "UserTokenEncryption.hpp"

namespace OstrelIot::OpcUa {

namespace {

constexpr std::string_view BINARY_TRANSPORT = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// 2 for an encrypted password, 1 for a plain one, 0 when unusable.
int userNameRank(EndpointDescription const& endpoint, UserTokenPolicy const& policy) {
    auto const& security = tokenSecurityPolicy(endpoint, policy);
    if (security.empty() || security == SECURITY_POLICY_NONE) {
        return 1;
    }
    return canEncryptUserToken(security) ? 2 : 0;
}

}  // namespace

std::string const& tokenSecurityPolicy(EndpointDescription const& endpoint, UserTokenPolicy const& policy) {
    // The result refers into one of the two arguments, so it must not outlive them.
    return policy.securityPolicyUri.empty() ? endpoint.securityPolicyUri : policy.securityPolicyUri;
}

StatusCode selectEndpoint(std::vector<EndpointDescription> const& endpoints, ClientConfig const& config,
                          EndpointChoice& choice) {
    bool const secured = config.securityMode != MessageSecurityMode::None;
    // With security, any policy the client speaks unless one is named.
    bool const anyPolicy =
        secured && (config.securityPolicyUri.empty() || config.securityPolicyUri == SECURITY_POLICY_NONE);
    auto policyRank = [&](std::string const& uri) {
        if (!secured) {
            return uri == SECURITY_POLICY_NONE ? 1 : 0;
        }
        int const rank = securityPolicyRank(uri);
        // A policy named in the configuration must still be one the client speaks: its rank stays
        // 0 otherwise.
        return anyPolicy || uri == config.securityPolicyUri ? rank : 0;
    };
    bool securityFound = false;
    int chosenRank = 0;
    for (auto const& endpoint : endpoints) {
        int const rank = policyRank(endpoint.securityPolicyUri);
        if (endpoint.securityMode != config.securityMode || rank == 0 ||
            (!endpoint.transportProfileUri.empty() && endpoint.transportProfileUri != BINARY_TRANSPORT)) {
            continue;
        }
        // Set before the identity is looked at, so that the final return can tell missing security
        // from a missing token policy.
        securityFound = true;
        // Ranks 1, 2, 2 choose the second endpoint, or the third if the second has no usable token
        // policy.
        if (rank <= chosenRank) {
            continue;
        }
        UserTokenPolicy const* best = nullptr;
        int bestRank = 0;
        for (auto const& policy : endpoint.userIdentityTokens) {
            if (config.userIdentity.kind == UserIdentity::Kind::Anonymous) {
                if (policy.tokenType == UserTokenType::Anonymous) {
                    best = &policy;
                    break;
                }
            } else if (policy.tokenType == UserTokenType::UserName) {
                int const tokenRank = userNameRank(endpoint, policy);
                if (tokenRank > bestRank) {
                    best = &policy;
                    bestRank = tokenRank;
                }
            }
        }
        if (best != nullptr) {
            // Only an endpoint that also fits the identity raises chosenRank, so a stronger one
            // without a token policy does not displace a weaker one. On failure choice keeps what
            // it held.
            choice.endpoint = endpoint;
            choice.tokenPolicy = *best;
            chosenRank = rank;
        }
    }
    if (chosenRank > 0) {
        return StatusCodes::Good;
    }
    return securityFound ? StatusCodes::BadIdentityTokenInvalid : StatusCodes::BadSecurityPolicyRejected;
}

}  // namespace OstrelIot::OpcUa
