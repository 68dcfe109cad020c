#pragma once

#include "ostrel/web/Request.hpp"
#include "ostrel/web/Response.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <regex>
#include <string>

namespace OstrelIot::Web {

// Paths longer than this match no route and no websocket endpoint. std::regex
// recurses once per character a pattern like "(.*)" takes, about 300 bytes of
// stack each, so a path as long as the header limit allows (64 KiB by
// default) could overflow a thread's stack; no path of ours comes near it.
inline constexpr std::size_t MAX_ROUTED_PATH_LENGTH = 8 * 1024;

// A route handler. It runs on the server's event loop; an exception that
// leaves it means "no answer": the server closes the connection.
using Handler = std::function<void(Request const&, Response&)>;

// The route table of one server. Routes are keyed by the text of their
// regular expression (ECMAScript) and tried in ascending order of that text;
// the first route that has a handler for the method and whose expression
// matches the whole raw path wins. Without one (also for a path longer than
// MAX_ROUTED_PATH_LENGTH), the default answer of the method applies; a method
// without a default answer gets no answer at all.
class Router {
public:
    // Registers the handler; the same expression and method again replaces it.
    void add(std::string const& pattern, std::string const& method, Handler handler);
    void setDefault(std::string const& method, Handler handler);
    void removeDefault(std::string const& method);

    // The handler for the request, with request.pathMatch filled in for a
    // route; nullptr when the request gets no answer.
    Handler const* find(Request& request) const;

private:
    struct Route {
        std::regex expression;
        std::map<std::string, Handler, std::less<>> byMethod;
    };
    std::map<std::string, Route, std::less<>> routes_;
    std::map<std::string, Handler, std::less<>> defaults_;
};

}  // namespace OstrelIot::Web
