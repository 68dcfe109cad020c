#pragma once

#include "ostrel/system-state/Reply.hpp"
#include "ostrel/web/Router.hpp"
#include "ostrel/system-state/SystemPassword.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace OstrelIot::SystemService {

// Login, token renewal, logout and password change: the routes that need no
// access token. Each server instance has its own refresh tokens; the
// password is shared.
class AuthenticationHandling {
public:
    static constexpr std::int32_t ACCESS_TOKEN_VALID_TIME_MINUTES = 20;
    static constexpr std::int32_t REFRESH_TOKEN_VALID_TIME_MINUTES = 30;

    explicit AuthenticationHandling(std::shared_ptr<SystemPassword> password);

    // Takes the digest the host read at start and installs the four routes
    // (POST, no token test).
    void registerHandlers(Web::Router& router, std::string const& passwordHash);

    std::string createAccessToken();
    std::string createRefreshToken();

    Reply onAuth(std::string const& body);
    Reply onToken(std::string const& body);
    Reply onLogout(std::string const& body);
    Reply onChangePassword(std::string const& body);

    SystemPassword& getPassword() { return *password; }

private:
    Reply issueTokenPair();

    std::shared_ptr<SystemPassword> password;
    // Issued refresh tokens with their expiry second; each buys one renewal.
    std::unordered_map<std::string, std::int64_t> refreshTokens;
};

}  // namespace OstrelIot::SystemService
