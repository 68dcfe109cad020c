#include "EndpointSelection.hpp"

#include "UserTokenEncryption.hpp"

namespace OstrelIot::OpcUa {

namespace {

constexpr std::string_view kBinaryTransport = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// 2 for an encrypted password, 1 for a plain one, 0 when unusable.
int userNameRank(EndpointDescription const& endpoint, UserTokenPolicy const& policy) {
    auto const& security = tokenSecurityPolicy(endpoint, policy);
    if (security.empty() || security == kSecurityPolicyNone) {
        return 1;
    }
    return canEncryptUserToken(security) ? 2 : 0;
}

}  // namespace

std::string const& tokenSecurityPolicy(EndpointDescription const& endpoint, UserTokenPolicy const& policy) {
    return policy.securityPolicyUri.empty() ? endpoint.securityPolicyUri : policy.securityPolicyUri;
}

StatusCode selectEndpoint(std::vector<EndpointDescription> const& endpoints, ClientConfig const& config,
                          EndpointChoice& choice) {
    bool securityFound = false;
    for (auto const& endpoint : endpoints) {
        if (endpoint.securityMode != config.securityMode || endpoint.securityPolicyUri != config.securityPolicyUri ||
            (!endpoint.transportProfileUri.empty() && endpoint.transportProfileUri != kBinaryTransport)) {
            continue;
        }
        securityFound = true;
        UserTokenPolicy const* best = nullptr;
        int bestRank = 0;
        for (auto const& policy : endpoint.userIdentityTokens) {
            if (config.userIdentity.kind == UserIdentity::Kind::Anonymous) {
                if (policy.tokenType == UserTokenType::Anonymous) {
                    best = &policy;
                    break;
                }
            } else if (policy.tokenType == UserTokenType::UserName) {
                int const rank = userNameRank(endpoint, policy);
                if (rank > bestRank) {
                    best = &policy;
                    bestRank = rank;
                }
            }
        }
        if (best != nullptr) {
            choice.endpoint = endpoint;
            choice.tokenPolicy = *best;
            return StatusCodes::Good;
        }
    }
    return securityFound ? StatusCodes::BadIdentityTokenInvalid : StatusCodes::BadSecurityPolicyRejected;
}

}  // namespace OstrelIot::OpcUa
