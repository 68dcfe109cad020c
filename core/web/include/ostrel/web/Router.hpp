#pragma once

#include "ostrel/web/Request.hpp"
#include "ostrel/web/Response.hpp"
#include "ostrel/web/RoutePattern.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace OstrelIot::Web {

// Paths longer than this match no route and no websocket endpoint: matching
// takes time in proportion to the path, and no path of ours comes near it.
inline constexpr std::size_t MAX_ROUTED_PATH_LENGTH = 8 * 1024;

// A route handler. It runs on the server's event loop; an exception that
// leaves it means "no answer": the server closes the connection.
using Handler = std::function<void(Request const&, Response&)>;

// The route table of one server. Routes are keyed by the text of their
// pattern (RoutePattern.hpp, a part of ECMAScript regular expressions) and
// tried in ascending order of that text; the first route that has a handler
// for the method and whose pattern matches the whole raw path wins. Without one (also for a path longer than
// MAX_ROUTED_PATH_LENGTH), the default answer of the method applies; a method
// without a default answer gets no answer at all.
class Router {
public:
    // Registers the handler; the same pattern and method again replaces it.
    // A pattern RoutePattern does not understand throws std::invalid_argument.
    void add(std::string const& pattern, std::string const& method, Handler handler);
    void setDefault(std::string const& method, Handler handler);
    void removeDefault(std::string const& method);

    // The handler for the request, with request.pathMatch filled in for a
    // route; nullptr when the request gets no answer.
    Handler const* find(Request& request) const;

private:
    struct Route {
        RoutePattern pattern;
        std::map<std::string, Handler, std::less<>> byMethod;
    };
    std::map<std::string, Route, std::less<>> routes;
    std::map<std::string, Handler, std::less<>> defaults;
};

}  // namespace OstrelIot::Web
