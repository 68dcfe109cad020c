#include "GlobalConfigurationFile.hpp"

#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/system-state/AuthenticationHandling.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::Testing;
using nlohmann::json;

namespace {

Web::Request post(std::string body) {
    Web::Request request;
    request.method = "POST";
    request.body = std::move(body);
    request.remoteAddress = "127.0.0.1";
    return request;
}

}  // namespace

// Each login leaves a refresh token for half an hour: logins in a loop keep
// a bounded number, the oldest forgotten first, and the newest still renew.
TEST(RefreshTokenBound, LoginsInALoopKeepABoundedNumberTheOldestGoingFirst) {
    TempDirectory folder;
    auto const file = folder / "global-configuration.json";
    writeTextFile(file, json{{"passwordHash", Base64Hasher::saltAndHashPassword("admin")}}.dump());
    AuthenticationHandling handling(
        std::make_shared<SystemPassword>(std::make_unique<SystemService::Testing::GlobalConfigurationFile>(file)),
        std::make_shared<TokenSigningKeys>(), std::make_shared<LoginThrottle>(), 3);
    std::vector<std::string> refreshTokens;
    for (int i = 0; i < 5; ++i) {
        auto const reply = handling.onAuth(post(R"({"password":"admin"})"));
        ASSERT_EQ(reply.status, 200u);
        refreshTokens.push_back(json::parse(reply.body).at("refreshToken").get<std::string>());
    }
    auto renew = [&](std::string const& token) {
        return handling.onToken(post(json{{"refreshToken", token}}.dump())).status;
    };
    EXPECT_EQ(renew(refreshTokens[0]), 403u) << "the oldest is forgotten";
    EXPECT_EQ(renew(refreshTokens[1]), 403u);
    EXPECT_EQ(renew(refreshTokens[2]), 200u);
    EXPECT_EQ(renew(refreshTokens[4]), 200u);
}
