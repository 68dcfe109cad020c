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

}  // namespace
}  // namespace OstrelIot::OpcUa
