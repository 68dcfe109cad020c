#include "ostrel/system-state/AuthenticationHandling.hpp"

#include "ostrel/system-state/JWTData.hpp"
#include "ostrel/system-state/JsonWebToken.hpp"
#include "ostrel/system-state/RequestBody.hpp"
#include "ostrel/system-state/Routes.hpp"
#include "ostrel/web/LoginCookie.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace OstrelIot::SystemService {

namespace {

constexpr std::int64_t ACCESS_TOKEN_SECONDS = AuthenticationHandling::ACCESS_TOKEN_VALID_TIME_MINUTES * 60;
constexpr std::int64_t REFRESH_TOKEN_SECONDS = AuthenticationHandling::REFRESH_TOKEN_VALID_TIME_MINUTES * 60;

// Refresh tokens that expire unused would otherwise stay for the life of the
// process. Expired ones are swept only above this many, so that a renewal
// with an expired token is still told apart (401) from an unknown one (403)
// in ordinary use.
constexpr std::size_t REFRESH_TOKENS_KEPT_WITHOUT_SWEEP = 100;

constexpr std::string_view LOGIN_COOKIE = Web::SYSTEM_LOGIN_COOKIE;

std::string_view deviceToken(Web::Request const& request) { return Web::cookieValue(request.headers, LOGIN_COOKIE); }

}  // namespace

AuthenticationHandling::AuthenticationHandling(std::shared_ptr<SystemPassword> password,
                                               std::shared_ptr<TokenSigningKeys> keys,
                                               std::shared_ptr<LoginThrottle> throttle, std::size_t refreshTokensKept)
    : password(std::move(password)),
      keys(std::move(keys)),
      throttle(std::move(throttle)),
      refreshTokensKept(std::max<std::size_t>(refreshTokensKept, 1)),
      passwordWriter(std::make_unique<Web::AnswerWorker>(ServiceName{"system-password"})) {}

void AuthenticationHandling::registerHandlers(Web::Router& router) {
    auto add = [&](char const* pattern, Reply (AuthenticationHandling::*handler)(Web::Request const&)) {
        router.add(pattern, "POST", answering(pattern, [this, handler](Web::Request const& request) {
                       return (this->*handler)(request);
                   }));
    };
    add("^/api/auth/?$", &AuthenticationHandling::onAuth);
    add("^/api/logout/?$", &AuthenticationHandling::onLogout);
    add("^/api/token/?$", &AuthenticationHandling::onToken);
    char const* const changePassword = "^/api/changePassword/?$";
    router.add(changePassword, "POST", [this, changePassword](Web::Request const& request, Web::Response& response) {
        try {
            onChangePassword(request, response);
        } catch (std::exception const& error) {
            spdlog::error("system: Request {} {} failed: {}", request.method, changePassword, error.what());
            writeReply(Reply::empty(500), response);
        }
    });
}

std::string AuthenticationHandling::createAccessToken() {
    return JsonWebToken::create(keys->accessKey(), JsonWebToken::nowSeconds() + ACCESS_TOKEN_SECONDS);
}

std::string AuthenticationHandling::createRefreshToken() {
    return JsonWebToken::create(keys->refreshKey(), JsonWebToken::nowSeconds() + REFRESH_TOKEN_SECONDS);
}

std::optional<Reply> AuthenticationHandling::refusedWhileThrottled(Web::Request const& request) const {
    // Admitted, the check counts as failed until its success clears it, or
    // until it turns out that no password could be looked at.
    auto const wait = throttle->admit(request.remoteAddress, {}, deviceToken(request));
    if (wait.count() == 0) return std::nullopt;
    auto reply = Reply::empty(429);
    reply.headers.emplace_back("Retry-After", std::to_string(LoginThrottle::retryAfterSeconds(wait)));
    return reply;
}

Reply AuthenticationHandling::wrongPassword(Web::Request const& request) const {
    return wrongPassword(*throttle, request.remoteAddress);
}

Reply AuthenticationHandling::wrongPassword(LoginThrottle& throttle, std::string const& address) {
    auto const shutOut = throttle.shutOutFor(address);
    if (shutOut.count() > 0) {
        if (auto const note = throttle.admitLine("too many wrong passwords")) {
            spdlog::warn("system: Too many wrong passwords from {}; its next password check waits {} s{}", address,
                         LoginThrottle::retryAfterSeconds(shutOut), *note);
        }
    }
    return Reply::empty(401);
}

Reply AuthenticationHandling::issueTokenPair(std::vector<AccessToken> earlier) {
    auto const now = JsonWebToken::nowSeconds();
    if (refreshTokens.size() >= REFRESH_TOKENS_KEPT_WITHOUT_SWEEP) {
        std::erase_if(refreshTokens, [now](auto const& entry) { return entry.second.expiry < now; });
    }
    if (refreshTokens.size() >= refreshTokensKept) {
        refreshTokens.erase(
            std::min_element(refreshTokens.begin(), refreshTokens.end(),
                             [](auto const& a, auto const& b) { return a.second.serial < b.second.serial; }));
    }
    std::erase_if(earlier, [now](auto const& token) { return token.expiry < now; });
    while (earlier.size() >= ACCESS_TOKENS_PER_LOGIN) {
        keys->endAccessToken(earlier.front().subject, earlier.front().expiry);
        earlier.erase(earlier.begin());
    }
    AccessToken access{JWTData::randomUuidText(), now + ACCESS_TOKEN_SECONDS};
    auto accessToken = JsonWebToken::create(keys->accessKey(), access.expiry, access.subject);
    earlier.push_back(std::move(access));
    auto refreshToken = createRefreshToken();
    refreshTokens.emplace(refreshToken, Issued{now + REFRESH_TOKEN_SECONDS, issued++, std::move(earlier)});
    return Reply::json({{"accessToken", std::move(accessToken)}, {"refreshToken", std::move(refreshToken)}});
}

void AuthenticationHandling::endLogin(std::vector<AccessToken> const& accessTokens) {
    for (auto const& token : accessTokens) keys->endAccessToken(token.subject, token.expiry);
}

// A client that is shut out gets 429 before its body is read: the password
// is not even checked, so guessing gains nothing during the wait.
Reply AuthenticationHandling::onAuth(Web::Request const& request) {
    if (auto refused = refusedWhileThrottled(request)) return std::move(*refused);
    auto const body = parseJsonObject(request.body);
    auto const given = body ? textMember(*body, "password") : std::nullopt;
    if (!given) {
        throttle->notChecked(request.remoteAddress, {}, deviceToken(request));
        return Reply::empty(400);
    }
    if (!password->matches(*given)) return wrongPassword(request);
    auto const token = throttle->succeeded(request.remoteAddress, {}, deviceToken(request));
    auto reply = issueTokenPair();
    if (!token.empty()) {
        reply.headers.emplace_back("Set-Cookie",
                                   Web::loginCookie(request, LOGIN_COOKIE, token, throttle->deviceTokenLifetime()));
    }
    return reply;
}

Reply AuthenticationHandling::onToken(Web::Request const& request) {
    auto const body = parseJsonObject(request.body);
    auto const token = body ? textMember(*body, "refreshToken") : std::nullopt;
    if (!token) return Reply::empty(400);
    // Usable once, whatever the check below finds.
    auto const entry = refreshTokens.find(*token);
    if (entry == refreshTokens.end()) return Reply::empty(403);
    auto accessTokens = std::move(entry->second.accessTokens);
    refreshTokens.erase(entry);
    switch (JsonWebToken::check(*token, keys->refreshKey())) {
        // The login goes on: its access tokens stay known to its logout.
        case TokenCheck::Valid: return issueTokenPair(std::move(accessTokens));
        case TokenCheck::Refused: return Reply::empty(401);
        case TokenCheck::Malformed: break;
    }
    return Reply::empty(400);
}

// Ends the login the token belongs to: named by its refresh token or by one
// of its access tokens, the refresh token is forgotten and every access
// token of the login is refused until its expiry, on both servers. A token
// of no login of this server still answers 200; a valid access token of the
// other server's login is ended by itself.
Reply AuthenticationHandling::onLogout(Web::Request const& request) {
    auto const body = parseJsonObject(request.body);
    auto const token = body ? textMember(*body, "token") : std::nullopt;
    if (!token) return Reply::empty(400);
    if (auto const entry = refreshTokens.find(*token); entry != refreshTokens.end()) {
        endLogin(entry->second.accessTokens);
        refreshTokens.erase(entry);
        return Reply::empty(200);
    }
    std::string subject;
    if (JsonWebToken::check(*token, keys->accessKey(), subject) != TokenCheck::Valid || subject.empty())
        return Reply::empty(200);
    auto const login = std::find_if(refreshTokens.begin(), refreshTokens.end(), [&subject](auto const& entry) {
        auto const& tokens = entry.second.accessTokens;
        return std::any_of(tokens.begin(), tokens.end(), [&subject](auto const& t) { return t.subject == subject; });
    });
    if (login != refreshTokens.end()) {
        endLogin(login->second.accessTokens);
        refreshTokens.erase(login);
    } else {
        keys->endAccessToken(subject, JsonWebToken::nowSeconds() + ACCESS_TOKEN_SECONDS);
    }
    return Reply::empty(200);
}

void AuthenticationHandling::onChangePassword(Web::Request const& request, Web::Response& response) {
    if (auto refused = refusedWhileThrottled(request)) return writeReply(std::move(*refused), response);
    auto const body = parseJsonObject(request.body);
    auto oldPassword = body ? textMember(*body, "oldPassword") : std::nullopt;
    auto newPassword = body ? textMember(*body, "newPassword") : std::nullopt;
    // An empty password would open the device to anyone who tries it.
    if (!oldPassword || !newPassword || newPassword->empty()) {
        throttle->notChecked(request.remoteAddress, {}, deviceToken(request));
        return writeReply(Reply::empty(400), response);
    }
    // Everything the change touches is shared by both servers and locked
    // where it lives; this handler's own state (the refresh tokens) is not
    // touched.
    passwordWriter->queue(response, [password = password, keys = keys, throttle = throttle,
                                     address = request.remoteAddress, token = std::string(deviceToken(request)),
                                     oldPassword = std::move(*oldPassword), newPassword = std::move(*newPassword)](
                                        Web::Response::Later const& later, Web::AnswerWorker::Stopping const&) {
        Web::Response written;
        writeReply(
            [&] {
                try {
                    if (!password->change(oldPassword, newPassword)) return wrongPassword(*throttle, address);
                } catch (std::exception const& error) {
                    spdlog::error("system: Couldn't store the new system password: {}", error.what());
                    return Reply::empty(400);
                }
                throttle->succeeded(address, {}, token);
                // Whoever held a token under the old password must log in again.
                keys->endEarlierTokens();
                return Reply::empty(200);
            }(),
            written);
        later(std::move(written));
    });
}

}  // namespace OstrelIot::SystemService
