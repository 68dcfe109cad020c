// Which endpoint and token policy a connect takes from GetEndpoints.
#include "EndpointSelection.hpp"

#include <gtest/gtest.h>

namespace OstrelIot::OpcUa {
namespace {

constexpr char const* kBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
constexpr char const* kBasic128Rsa15 = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";

EndpointDescription endpoint(MessageSecurityMode mode, std::string policy, std::vector<UserTokenPolicy> tokens) {
    EndpointDescription e;
    e.endpointUrl = "opc.tcp://h:1";
    e.securityMode = mode;
    e.securityPolicyUri = std::move(policy);
    e.userIdentityTokens = std::move(tokens);
    e.transportProfileUri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
    return e;
}

ClientConfig userConfig() {
    ClientConfig config;
    config.userIdentity = UserIdentity{UserIdentity::Kind::UserName, "u", "p"};
    return config;
}

TEST(OpcUaEndpointSelection, TakesTheNoneEndpointAndTheBestTokenPolicy) {
    std::vector<EndpointDescription> const endpoints{
        endpoint(MessageSecurityMode::SignAndEncrypt, kBasic256Sha256,
                 {{"anon-secure", UserTokenType::Anonymous, "", "", ""}}),
        endpoint(MessageSecurityMode::None, kSecurityPolicyNone,
                 {{"plain", UserTokenType::UserName, "", "", ""},
                  {"rsa15", UserTokenType::UserName, "", "", kBasic128Rsa15},
                  {"encrypted", UserTokenType::UserName, "", "", kBasic256Sha256},
                  {"anonymous", UserTokenType::Anonymous, "", "", ""}}),
    };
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
        endpoint(MessageSecurityMode::Sign, kBasic256Sha256, {{"a", UserTokenType::Anonymous, "", "", ""}})};
    EXPECT_EQ(selectEndpoint(secureOnly, ClientConfig{}, choice), StatusCodes::BadSecurityPolicyRejected);
    std::vector<EndpointDescription> const anonymousOnly{
        endpoint(MessageSecurityMode::None, kSecurityPolicyNone, {{"a", UserTokenType::Anonymous, "", "", ""}})};
    EXPECT_EQ(selectEndpoint(anonymousOnly, userConfig(), choice), StatusCodes::BadIdentityTokenInvalid);
    // A password the client cannot protect as asked is not sent at all.
    std::vector<EndpointDescription> const rsa15Only{endpoint(
        MessageSecurityMode::None, kSecurityPolicyNone, {{"r", UserTokenType::UserName, "", "", kBasic128Rsa15}})};
    EXPECT_EQ(selectEndpoint(rsa15Only, userConfig(), choice), StatusCodes::BadIdentityTokenInvalid);
}

TEST(OpcUaEndpointSelection, SecuredConnectionsTakeTheStrongestPolicyOfTheirMode) {
    constexpr char const* kAes128 = "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
    constexpr char const* kBasic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
    constexpr char const* kRsaPss = "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
    std::vector<UserTokenPolicy> const anonymous{{"a", UserTokenType::Anonymous, "", "", ""}};
    using M = MessageSecurityMode;
    std::vector<EndpointDescription> const endpoints{
        endpoint(M::None, kSecurityPolicyNone, anonymous),
        endpoint(M::SignAndEncrypt, kBasic128Rsa15, anonymous),
        endpoint(M::SignAndEncrypt, kBasic256, anonymous),
        endpoint(M::SignAndEncrypt, kAes128, anonymous),
        endpoint(M::SignAndEncrypt, kBasic256Sha256, anonymous),
        endpoint(M::SignAndEncrypt, kRsaPss, anonymous),
        endpoint(M::Sign, kAes128, anonymous),
        endpoint(M::Sign, kBasic128Rsa15, anonymous),
    };
    struct Case {
        M mode;
        std::string policy;
        StatusCode status;
        std::string chosen;
    };
    std::vector<Case> const cases{
        {M::SignAndEncrypt, "", StatusCodes::Good, kBasic256Sha256},
        {M::SignAndEncrypt, kSecurityPolicyNone, StatusCodes::Good, kBasic256Sha256},
        {M::SignAndEncrypt, kAes128, StatusCodes::Good, kAes128},
        {M::Sign, "", StatusCodes::Good, kAes128},
        // Policies the client does not speak are never taken.
        {M::SignAndEncrypt, kBasic256, StatusCodes::BadSecurityPolicyRejected, ""},
        {M::Sign, kBasic128Rsa15, StatusCodes::BadSecurityPolicyRejected, ""},
        {M::Sign, kBasic256Sha256, StatusCodes::BadSecurityPolicyRejected, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.policy + " mode " + std::to_string(static_cast<int>(c.mode)));
        ClientConfig config;
        config.securityMode = c.mode;
        config.securityPolicyUri = c.policy;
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
