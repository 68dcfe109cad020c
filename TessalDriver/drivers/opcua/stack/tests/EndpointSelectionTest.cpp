// Which endpoint and token policy a connect takes from GetEndpoints.
#include "EndpointSelection.hpp"

#include <gtest/gtest.h>

namespace OstrelIot::OpcUa {
namespace {

// Checks which endpoint and user token policy selectEndpoint takes, or which status it refuses
// with, from endpoint lists written by hand, so no server takes part. endpoint() and userConfig()
// build the inputs, and the tests read the EndpointChoice that the call fills in. The first two
// tests leave the security mode of ClientConfig at its default, which leads to the None endpoint;
// the last one asks for a secured mode and a policy.
constexpr char const* BASIC256_SHA256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
constexpr char const* BASIC128_RSA15 = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";

// Mode, policy and tokens vary; URL and transport profile are the same throughout, so no test here
// tells endpoints apart by them. In the braces of a UserTokenPolicy the first value is the
// policyId the tests compare, the last the token's own security policy.
EndpointDescription endpoint(MessageSecurityMode mode, std::string policy, std::vector<UserTokenPolicy> tokens) {
    EndpointDescription e;
    e.endpointUrl = "opc.tcp://h:1";
    e.securityMode = mode;
    e.securityPolicyUri = std::move(policy);
    e.userIdentityTokens = std::move(tokens);
    e.transportProfileUri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
    return e;
}

// Differs from a default ClientConfig in the identity alone, so a different result comes from
// needing a user name token.
ClientConfig userConfig() {
    ClientConfig config;
    config.userIdentity = UserIdentity{UserIdentity::Kind::UserName, "u", "p"};
    return config;
}

TEST(OpcUaEndpointSelection, TakesTheNoneEndpointAndTheBestTokenPolicy) {
    std::vector<EndpointDescription> const endpoints{
        endpoint(MessageSecurityMode::SignAndEncrypt, BASIC256_SHA256,
                 {{"anon-secure", UserTokenType::Anonymous, "", "", ""}}),
        endpoint(MessageSecurityMode::None, SECURITY_POLICY_NONE,
                 {{"plain", UserTokenType::UserName, "", "", ""},
                  {"rsa15", UserTokenType::UserName, "", "", BASIC128_RSA15},
                  {"encrypted", UserTokenType::UserName, "", "", BASIC256_SHA256},
                  {"anonymous", UserTokenType::Anonymous, "", "", ""}}),
    };
    // One choice serves both calls, so the second has to overwrite the first result. The policyId
    // goes from "anonymous", listed last, to "encrypted", listed after "plain" and "rsa15": list
    // order does not decide.
    EndpointChoice choice;
    ASSERT_EQ(selectEndpoint(endpoints, ClientConfig{}, choice), StatusCodes::Good);
    EXPECT_EQ(choice.tokenPolicy.policyId, "anonymous");
    EXPECT_EQ(choice.endpoint.securityMode, MessageSecurityMode::None);
    // A password goes encrypted when the server offers a way to.
    ASSERT_EQ(selectEndpoint(endpoints, userConfig(), choice), StatusCodes::Good);
    EXPECT_EQ(choice.tokenPolicy.policyId, "encrypted");
}

TEST(OpcUaEndpointSelection, RefusalsNameWhatIsMissing) {
    EndpointChoice choice;
    std::vector<EndpointDescription> const secureOnly{
        endpoint(MessageSecurityMode::Sign, BASIC256_SHA256, {{"a", UserTokenType::Anonymous, "", "", ""}})};
    // With no None endpoint on offer the default config is refused, not moved to the Sign
    // endpoint.
    EXPECT_EQ(selectEndpoint(secureOnly, ClientConfig{}, choice), StatusCodes::BadSecurityPolicyRejected);
    std::vector<EndpointDescription> const anonymousOnly{
        endpoint(MessageSecurityMode::None, SECURITY_POLICY_NONE, {{"a", UserTokenType::Anonymous, "", "", ""}})};
    // The endpoint itself fits but has no user name token, so the status blames the identity and
    // not the security policy.
    EXPECT_EQ(selectEndpoint(anonymousOnly, userConfig(), choice), StatusCodes::BadIdentityTokenInvalid);
    // A password the client cannot protect as asked is not sent at all.
    std::vector<EndpointDescription> const rsa15Only{endpoint(
        MessageSecurityMode::None, SECURITY_POLICY_NONE, {{"r", UserTokenType::UserName, "", "", BASIC128_RSA15}})};
    EXPECT_EQ(selectEndpoint(rsa15Only, userConfig(), choice), StatusCodes::BadIdentityTokenInvalid);
}

TEST(OpcUaEndpointSelection, SecuredConnectionsTakeTheStrongestPolicyOfTheirMode) {
    constexpr char const* AES128 = "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
    constexpr char const* basic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
    constexpr char const* rsaPss = "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
    std::vector<UserTokenPolicy> const anonymous{{"a", UserTokenType::Anonymous, "", "", ""}};
    using M = MessageSecurityMode;
    // BASIC256_SHA256 stands between AES128 and rsaPss, so the expected entry is neither the first
    // nor the last of its mode.
    std::vector<EndpointDescription> const endpoints{
        endpoint(M::None, SECURITY_POLICY_NONE, anonymous),
        endpoint(M::SignAndEncrypt, BASIC128_RSA15, anonymous),
        endpoint(M::SignAndEncrypt, basic256, anonymous),
        endpoint(M::SignAndEncrypt, AES128, anonymous),
        endpoint(M::SignAndEncrypt, BASIC256_SHA256, anonymous),
        endpoint(M::SignAndEncrypt, rsaPss, anonymous),
        endpoint(M::Sign, AES128, anonymous),
        endpoint(M::Sign, BASIC128_RSA15, anonymous),
    };
    struct Case {
        M mode;
        std::string policy;
        StatusCode status;
        std::string chosen;
    };
    // SECURITY_POLICY_NONE with a secured mode does not lead to the None endpoint. The last case
    // names a policy offered for SignAndEncrypt but not for Sign: the mode is not switched to
    // satisfy it.
    std::vector<Case> const cases{
        {M::SignAndEncrypt, "", StatusCodes::Good, BASIC256_SHA256},
        {M::SignAndEncrypt, SECURITY_POLICY_NONE, StatusCodes::Good, BASIC256_SHA256},
        {M::SignAndEncrypt, AES128, StatusCodes::Good, AES128},
        {M::Sign, "", StatusCodes::Good, AES128},
        // Policies the client does not speak are never taken.
        {M::SignAndEncrypt, basic256, StatusCodes::BadSecurityPolicyRejected, ""},
        {M::Sign, BASIC128_RSA15, StatusCodes::BadSecurityPolicyRejected, ""},
        {M::Sign, BASIC256_SHA256, StatusCodes::BadSecurityPolicyRejected, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.policy + " mode " + std::to_string(static_cast<int>(c.mode)));
        ClientConfig config;
        config.securityMode = c.mode;
        config.securityPolicyUri = c.policy;
        // A fresh choice per case, so a result left from the case before cannot pass.
        EndpointChoice choice;
        ASSERT_EQ(selectEndpoint(endpoints, config, choice), c.status);
        if (c.status == StatusCodes::Good) {
            EXPECT_EQ(choice.endpoint.securityPolicyUri, c.chosen);
            EXPECT_EQ(choice.endpoint.securityMode, c.mode);
        }
    }
}

}  // namespace
}  // namespace OstrelIot::OpcUa
