#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "SessionManagement.hpp"
#include "ostrel/web/Router.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace OstrelIot::TessalWebserver {

// Base of the route handlers of one server: registers their routes and
// refuses every request that names no open session before the handler runs.
class HandlingBase {
public:
    using SessionCheckedHandler =
        std::function<void(Web::Request const&, Web::Response&, std::shared_ptr<Session> const&)>;

    HandlingBase(std::shared_ptr<IBroker> broker, std::shared_ptr<SessionManagement> sessionManagement);
    virtual ~HandlingBase() = default;
    HandlingBase(HandlingBase const&) = delete;
    HandlingBase& operator=(HandlingBase const&) = delete;

    // The session named by the header "sessionid" (any case), or when that
    // holds no number, by the query parameter "sessionId"; null when none is
    // open.
    std::shared_ptr<Session> findSession(Web::Request const& request) const;

    // The first non-empty value of name=value in the raw query (not decoded;
    // the name may end a longer parameter name, as the front ends expect).
    static std::optional<std::string> extractParameterFromQuery(std::string_view query, std::string_view name);
    // A number read the way the front ends' ids have always been read:
    // leading blanks, an optional sign (minus wraps modulo 2^64), the digits
    // up to the first other character. Nothing without digits or beyond 64 bits.
    static std::optional<std::uint64_t> parseUnsigned(std::string_view text);

    static constexpr std::string_view ILLEGAL_SESSION = "Illegal Session!";

protected:
    void addHandler(Web::Router& router, std::string const& path, std::string const& method, Web::Handler handler);
    void addSessionCheckedHandler(Web::Router& router, std::string const& path, std::string const& method,
                                  SessionCheckedHandler handler);
    void checkSession(Web::Request const& request, Web::Response& response, SessionCheckedHandler const& handler) const;

    // Reply forms of the JSON routes: 200 with the compact {"d": ...} text
    // and no content type; 400 without body for a failure the route caught.
    static void answerJson(Web::Response& response, std::string body);
    static void answerFailure(Web::Response& response);
    // 429 with "Retry-After": the address must wait before it is heard again.
    static void answerThrottled(Web::Response& response, std::chrono::milliseconds wait);

    std::shared_ptr<IBroker> const broker;
    std::shared_ptr<SessionManagement> const sessionManagement;
};

}  // namespace OstrelIot::TessalWebserver
