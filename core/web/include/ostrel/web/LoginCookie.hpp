#pragma once

#include "ostrel/web/Headers.hpp"
#include "ostrel/web/Request.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace OstrelIot::Web {

// The device token a passed login hands out (LoginThrottle) travels as a
// cookie: the browser keeps it and shows it with every later request to the
// host, so no page has to know of it. "HttpOnly" keeps it from the pages'
// scripts, "SameSite=Strict" out of requests that other sites start, and
// without a "Domain" it goes to this host only. Cookies do not tell ports
// apart, so each throttle's tokens go by a name of their own.

// The operator logins' tokens (the operator servers' throttle).
inline constexpr std::string_view OPERATOR_LOGIN_COOKIE = "ostrel-login";
// The system password's tokens (the system-state servers and the project
// streamer share that password's throttle).
inline constexpr std::string_view SYSTEM_LOGIN_COOKIE = "ostrel-system-login";

// The value of the first cookie of that name in the request's "Cookie"
// fields; empty when there is none.
std::string_view cookieValue(Headers const& headers, std::string_view name);

// The "Set-Cookie" value that hands the token out for `lifetime`, in the
// answer to `request`. One handed out over TLS is "Secure": the same host
// serves plain HTTP beside HTTPS, and the browser would otherwise show it
// there in clear text too.
std::string loginCookie(Request const& request, std::string_view name, std::string_view token,
                        std::chrono::seconds lifetime);

}  // namespace OstrelIot::Web
