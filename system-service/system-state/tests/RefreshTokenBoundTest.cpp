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

// Logouts in a loop keep what they end within a bound of bytes: past it the
// access key moves, which ends every access token at once (their clients
// renew: the refresh key stays), and the list starts empty again. Ended
// tokens stay refused throughout.
TEST(RefreshTokenBound, LogoutsInALoopKeepTheEndedAccessTokensWithinTheirBytes) {
    TempDirectory folder;
    auto const file = folder / "global-configuration.json";
    writeTextFile(file, json{{"passwordHash", Base64Hasher::saltAndHashPassword("admin")}}.dump());
    constexpr std::size_t bound = 4096;
    auto const keys = std::make_shared<TokenSigningKeys>(bound);
    AuthenticationHandling handling(
        std::make_shared<SystemPassword>(std::make_unique<SystemService::Testing::GlobalConfigurationFile>(file)),
        keys, std::make_shared<LoginThrottle>());
    auto const live = handling.onAuth(post(R"({"password":"admin"})"));
    ASSERT_EQ(live.status, 200u);
    auto const livePair = json::parse(live.body);
    auto const liveAccess = livePair.at("accessToken").get<std::string>();
    ASSERT_TRUE(keys->acceptsAccessToken(liveAccess));

    bool moved = false;
    std::size_t most = 0;
    for (int i = 0; i < 200; ++i) {
        auto const pair = json::parse(handling.onAuth(post(R"({"password":"admin"})")).body);
        auto const access = pair.at("accessToken").get<std::string>();
        ASSERT_EQ(handling.onLogout(post(json{{"token", pair.at("refreshToken")}}.dump())).status, 200u);
        EXPECT_FALSE(keys->acceptsAccessToken(access)) << i;
        EXPECT_LE(keys->endedAccessTokenBytes(), bound) << i;
        most = std::max(most, keys->endedAccessTokens());
        moved = moved || !keys->acceptsAccessToken(liveAccess);
    }
    EXPECT_GT(most, 10u) << "the list holds ended tokens before it is full";
    EXPECT_TRUE(moved) << "the key moved once the list was full";
    auto const renewal = handling.onToken(post(json{{"refreshToken", livePair.at("refreshToken")}}.dump()));
    ASSERT_EQ(renewal.status, 200u) << "the other login renews";
    EXPECT_TRUE(keys->acceptsAccessToken(json::parse(renewal.body).at("accessToken").get<std::string>()));
}
