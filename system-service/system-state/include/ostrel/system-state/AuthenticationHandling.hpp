#pragma once

#include "ostrel/core/LoginThrottle.hpp"
#include "ostrel/system-state/Reply.hpp"
#include "ostrel/system-state/SystemPassword.hpp"
#include "ostrel/system-state/TokenSigningKeys.hpp"
#include "ostrel/web/AnswerWorker.hpp"
#include "ostrel/web/Router.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::SystemService {

// Login, token renewal, logout and password change: the routes that need no
// access token. Each server instance has its own refresh tokens; the
// password, the signing keys and the throttle of failed password checks are
// shared by both.
class AuthenticationHandling {
public:
    static constexpr std::int32_t ACCESS_TOKEN_VALID_TIME_MINUTES = 20;
    static constexpr std::int32_t REFRESH_TOKEN_VALID_TIME_MINUTES = 30;
    // Live refresh tokens a server keeps (a few hundred bytes each): the
    // holder of the system password could otherwise make it keep one per
    // login for half an hour, millions in a loop. Past it the oldest is
    // forgotten; its client logs in again once its access token runs out.
    static constexpr std::size_t REFRESH_TOKENS_KEPT = 1024;
    // Access tokens of one login (its first and those its renewals bought)
    // that it remembers to end at its logout. A client renews once its
    // access token is near its end, so two are live at most; past this
    // many the oldest is ended at once.
    static constexpr std::size_t ACCESS_TOKENS_PER_LOGIN = 8;

    AuthenticationHandling(std::shared_ptr<SystemPassword> password, std::shared_ptr<TokenSigningKeys> keys,
                           std::shared_ptr<LoginThrottle> throttle,
                           std::size_t refreshTokensKept = REFRESH_TOKENS_KEPT);

    // Installs the four routes (POST, no token test).
    void registerHandlers(Web::Router& router);

    std::string createAccessToken();
    std::string createRefreshToken();

    Reply onAuth(Web::Request const& request);
    Reply onToken(Web::Request const& request);
    Reply onLogout(Web::Request const& request);
    // Answers later: the new digest is stored on the password writer.
    void onChangePassword(Web::Request const& request, Web::Response& response);

    SystemPassword& getPassword() { return *password; }

private:
    struct AccessToken {
        std::string subject;
        std::int64_t expiry;  // second
    };
    // A new pair for a login that holds `earlier` live access tokens (none
    // for a new login).
    Reply issueTokenPair(std::vector<AccessToken> earlier = {});
    // Ends the access tokens of the login that the refresh token stands for.
    void endLogin(std::vector<AccessToken> const& accessTokens);
    // 429 with "Retry-After" while the client's address is shut out.
    std::optional<Reply> refusedWhileThrottled(Web::Request const& request) const;
    // Counts the failure towards the client's shut-out; the answer is 401.
    Reply wrongPassword(Web::Request const& request) const;
    static Reply wrongPassword(LoginThrottle& throttle, std::string const& address);

    std::shared_ptr<SystemPassword> password;
    std::shared_ptr<TokenSigningKeys> keys;
    std::shared_ptr<LoginThrottle> throttle;
    struct Issued {
        std::int64_t expiry;   // second
        std::uint64_t serial;  // the order of issue, for the oldest
        // The login's access tokens that have not expired, the newest last:
        // its logout ends them.
        std::vector<AccessToken> accessTokens;
    };
    // Issued refresh tokens; each buys one renewal.
    std::unordered_map<std::string, Issued> refreshTokens;
    std::size_t refreshTokensKept;
    std::uint64_t issued = 0;
    // Stores a new password: the global configuration is written and synced
    // there, which takes tens of ms on a loaded card, while the system loop
    // serves other requests.
    std::unique_ptr<Web::AnswerWorker> passwordWriter;
};

}  // namespace OstrelIot::SystemService
