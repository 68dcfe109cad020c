/*
 * Reads one cookie out of a request's Cookie fields and builds the Set-Cookie value that hands a
 * login token to the browser. The view cookieValue returns points into the headers and must not
 * outlive them.
 */
#include "ostrel/web/LoginCookie.hpp"

#include <fmt/format.h>

namespace OstrelIot::Web {

// "name=value" pairs separated by ";" (RFC 6265, 4.2.1); a value may be
// quoted. Read by hand: the field comes from the client.
std::string_view cookieValue(Headers const& headers, std::string_view name) {
    for (auto const& [field, value] : headers) {
        if (!equalsIgnoringCase(field, "cookie")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            auto const end = rest.find(';');
            auto const pair = trimmedField(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            auto const equals = pair.find('=');
            // Cookie names, unlike field names, are compared with case.
            if (equals == std::string_view::npos || trimmedField(pair.substr(0, equals)) != name) continue;
            auto cookie = trimmedField(pair.substr(equals + 1));
            // The size test keeps a lone quote from counting as both ends.
            if (cookie.size() >= 2 && cookie.front() == '"' && cookie.back() == '"')
                cookie = cookie.substr(1, cookie.size() - 2);
            return cookie;
        }
    }
    // A cookie with an empty value gives the same result as none.
    return {};
}

std::string loginCookie(Request const& request, std::string_view name, std::string_view token,
                        std::chrono::seconds lifetime) {
    // Browsers keep a Secure cookie off plain HTTP, so the attribute depends on how this request
    // came.
    return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", name, token, lifetime.count(),
                       request.overTls ? "; Secure" : "");
}

}  // namespace OstrelIot::Web
