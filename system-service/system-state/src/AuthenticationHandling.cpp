#include "ostrel/system-state/AuthenticationHandling.hpp"

#include "ostrel/system-state/JWTData.hpp"
#include "ostrel/system-state/JsonWebToken.hpp"
#include "ostrel/system-state/RequestBody.hpp"
#include "ostrel/system-state/Routes.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::SystemService {

namespace {

constexpr std::int64_t ACCESS_TOKEN_SECONDS = AuthenticationHandling::ACCESS_TOKEN_VALID_TIME_MINUTES * 60;
constexpr std::int64_t REFRESH_TOKEN_SECONDS = AuthenticationHandling::REFRESH_TOKEN_VALID_TIME_MINUTES * 60;

// Refresh tokens that expire unused would otherwise stay for the life of the
// process. Expired ones are swept only above this many, so that a renewal
// with an expired token is still told apart (401) from an unknown one (403)
// in ordinary use.
constexpr std::size_t REFRESH_TOKENS_KEPT_WITHOUT_SWEEP = 100;

}  // namespace

AuthenticationHandling::AuthenticationHandling(std::shared_ptr<SystemPassword> password)
    : password(std::move(password)) {}

void AuthenticationHandling::registerHandlers(Web::Router& router, std::string const& passwordHash) {
    password->setDigest(passwordHash);
    auto add = [&](char const* pattern, Reply (AuthenticationHandling::*handler)(std::string const&)) {
        router.add(pattern, "POST", answering(pattern, [this, handler](Web::Request const& request) {
                       return (this->*handler)(request.body);
                   }));
    };
    add("^/api/auth/?$", &AuthenticationHandling::onAuth);
    add("^/api/logout/?$", &AuthenticationHandling::onLogout);
    add("^/api/token/?$", &AuthenticationHandling::onToken);
    add("^/api/changePassword/?$", &AuthenticationHandling::onChangePassword);
}

std::string AuthenticationHandling::createAccessToken() {
    return JsonWebToken::create(JWTData::ACCESS_TOKEN_SECRET, JsonWebToken::nowSeconds() + ACCESS_TOKEN_SECONDS);
}

std::string AuthenticationHandling::createRefreshToken() {
    return JsonWebToken::create(JWTData::REFRESH_TOKEN_SECRET, JsonWebToken::nowSeconds() + REFRESH_TOKEN_SECONDS);
}

Reply AuthenticationHandling::issueTokenPair() {
    auto const now = JsonWebToken::nowSeconds();
    if (refreshTokens.size() >= REFRESH_TOKENS_KEPT_WITHOUT_SWEEP) {
        std::erase_if(refreshTokens, [now](auto const& entry) { return entry.second < now; });
    }
    auto accessToken = createAccessToken();
    auto refreshToken = createRefreshToken();
    refreshTokens.emplace(refreshToken, now + REFRESH_TOKEN_SECONDS);
    return Reply::json({{"accessToken", std::move(accessToken)}, {"refreshToken", std::move(refreshToken)}});
}

Reply AuthenticationHandling::onAuth(std::string const& body) {
    auto const request = parseJsonObject(body);
    auto const given = request ? textMember(*request, "password") : std::nullopt;
    if (!given) return Reply::empty(400);
    if (!password->matches(*given)) return Reply::empty(401);
    return issueTokenPair();
}

Reply AuthenticationHandling::onToken(std::string const& body) {
    auto const request = parseJsonObject(body);
    auto const token = request ? textMember(*request, "refreshToken") : std::nullopt;
    if (!token) return Reply::empty(400);
    // Usable once, whatever the check below finds.
    if (refreshTokens.erase(*token) == 0) return Reply::empty(403);
    switch (JsonWebToken::check(*token, JWTData::REFRESH_TOKEN_SECRET)) {
    case TokenCheck::Valid:
        return issueTokenPair();
    case TokenCheck::Refused:
        return Reply::empty(401);
    case TokenCheck::Malformed:
        break;
    }
    return Reply::empty(400);
}

Reply AuthenticationHandling::onLogout(std::string const& body) {
    auto const request = parseJsonObject(body);
    auto const token = request ? textMember(*request, "token") : std::nullopt;
    if (!token) return Reply::empty(400);
    refreshTokens.erase(*token);
    return Reply::empty(200);
}

Reply AuthenticationHandling::onChangePassword(std::string const& body) {
    auto const request = parseJsonObject(body);
    auto const oldPassword = request ? textMember(*request, "oldPassword") : std::nullopt;
    auto const newPassword = request ? textMember(*request, "newPassword") : std::nullopt;
    if (!oldPassword || !newPassword) return Reply::empty(400);
    try {
        return Reply::empty(password->change(*oldPassword, *newPassword) ? 200 : 401);
    } catch (std::exception const& error) {
        spdlog::error("system: Couldn't store the new system password: {}", error.what());
        return Reply::empty(400);
    }
}

}  // namespace OstrelIot::SystemService
